// Latency as a user meets it, on the real program (tests/e2e harness): from
// the shortcut's release to the toolbar mapped, and from the click on an
// action to the first piece of the answer drawn in the chat page, with the
// loopback server answering at once. Prints median and 95th percentile.
//
//     bench/e2e_latency [build dir]   (runs this inside tests/e2e/session.sh)
import { Harness } from '../tests/e2e/lib/harness.mjs';
import { poll, windowInfo } from '../tests/e2e/lib/desktop.mjs';
import { saveLoopbackProfile, selectPhrase, waitMapped } from '../tests/e2e/lib/steps.mjs';

const [program, textApp, outDir, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 20);
const h = new Harness({ program, textApp, outDir });
const phrase = 'Photosynthesis turns light into chemical energy';

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return `median ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms (n=${sorted.length})`;
};

try {
  await h.start();
  h.ai.answer(phrase, ['首段回答', '其余部分。'], 0);
  await h.page('chat');
  const id = '11111111-2222-4333-8444-555555555555';
  await saveLoopbackProfile(h, id);
  // Both pages read the settings when they load.
  await h.wd.execute('location.reload()');
  await h.until('return document.querySelector("#messages") !== null');
  await h.page('toolbar');
  await h.wd.execute('location.reload()');
  await h.until('return document.querySelector("button[data-action-id=aiExplain]") !== null');
  const rect = await h.wd.rect(await h.wd.find('button[data-action-id="aiExplain"]'));

  const toMap = [];
  const toDelta = [];
  for (let i = 0; i < runs; i += 1) {
    await h.page('toolbar');
    await h.invoke('hide_toolbar');
    await h.page('chat');
    await h.invoke('hide_chat_to_tray');
    await waitMapped(h.toolbarX, false);
    await selectPhrase(h, phrase);
    await h.wd.execute(`
      window.__benchFirst = null;
      const list = document.querySelector('#messages');
      const seen = new MutationObserver(() => {
        if (window.__benchFirst === null && list.textContent.includes('首段回答')) {
          window.__benchFirst = 0;
          seen.disconnect();
          requestAnimationFrame(() => { window.__benchFirst = performance.timeOrigin + performance.now(); });
        }
      });
      seen.observe(list, { childList: true, subtree: true, characterData: true });`);

    const micros = Number(await h.textApp.ask(`shortcut-to-map ${h.toolbarX}`));
    if (micros < 0) throw new Error('the toolbar did not map');
    toMap.push(micros / 1000);
    const bar = await windowInfo(h.toolbarX);
    const clicked = Number(await h.textApp.ask(
      `click ${Math.round(bar.x + rect.x + rect.width / 2)} ${Math.round(bar.y + rect.y + rect.height / 2)}`));
    const first = await poll(() => h.wd.execute('return window.__benchFirst'), { timeoutMs: 30000, everyMs: 50 });
    if (!first) throw new Error('no answer drawn');
    toDelta.push(first - clicked / 1000);
    await h.until('return document.querySelector("#messages").textContent.includes("其余部分")');
  }
  console.log(`shortcut release -> toolbar mapped:       ${stats(toMap)}`);
  console.log(`action click -> first delta drawn:        ${stats(toDelta)}`);
} finally {
  await h.stop();
}
