// A model set up as a user would: settings from the tray, a new profile
// pointing at the loopback server with a key, paste-back switched on, saved.
// The key goes to the keyring and nowhere else.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { clickTray, run as runTool, windowInfo, poll } from '../lib/desktop.mjs';
import { pageShot } from '../lib/steps.mjs';

export const title = 'model setup';
export const apiKey = 'sk-e2e-5f1c9a-loopback-only';

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const file = path.join(dir, name);
    const stat = statSync(file, { throwIfNoEntry: false });
    if (stat?.isDirectory()) out.push(...filesUnder(file));
    else if (stat?.isFile()) out.push(file);
  }
  return out;
}

export async function run(h, c) {
  await clickTray(h.tray, '设置');
  c.ok(await poll(async () => (await windowInfo(h.chatX)).mapped), 'the tray\'s settings entry shows the chat window');
  await h.page('chat');
  c.ok(await h.until('return document.querySelector("#settings-panel.is-open") !== null'), 'the settings panel opens');

  const wd = h.wd;
  await wd.click(await h.settled('#add-model'));
  const fill = async (css, text) => {
    const el = await wd.find(css);
    await wd.clear(el);
    await wd.type(el, text);
  };
  await fill('#model-name', 'Loopback');
  await fill('#model-endpoint', `${h.ai.origin}/v1`);
  await fill('#model-id', 'e2e-model');
  await fill('#model-credential', apiKey);
  await wd.click(await wd.find('label.toggle-row:has(#clipboard-replacement)'));
  await wd.click(await wd.find('#save-settings'));
  const toast = await h.until('const t = document.querySelector("#toast"); return t && /设置已保存|失败|无效/.test(t.textContent) && t.textContent');
  c.equal(toast, '设置已保存', 'saving shows "设置已保存"');

  const profile = h.settings()?.models?.[0];
  c.ok(profile && profile.endpoint === `${h.ai.origin}/v1/chat/completions` && profile.model === 'e2e-model',
    'settings.json holds the profile with the loopback endpoint', profile);
  c.equal(h.settings()?.capture?.clipboardReplacement, true, 'settings.json has paste-back switched on');

  // The keyring holds the key as UTF-8 text under the profile's credential name,
  // as other keyring tools show it.
  let stored = '';
  try {
    stored = await runTool('secret-tool', ['lookup', 'user', String(profile?.credentialId)], { encoding: 'buffer' });
  } catch (e) { stored = Buffer.alloc(0); }
  c.ok(Buffer.from(stored).toString('utf8').replace(/\n$/, '') === apiKey, 'secret-tool finds the key in the keyring',
    `got ${Buffer.from(stored).toString('hex').slice(0, 64)}`);

  const fresh = await h.invoke('get_settings');
  c.equal(fresh.ok?.models?.[0]?.hasCredential, true, 'get_settings reports hasCredential true');

  const leaks = filesUnder(process.env.HOME).filter((file) => {
    const bytes = readFileSync(file);
    return bytes.includes(apiKey) || bytes.includes(Buffer.from(apiKey, 'utf16le'));
  });
  c.equal(leaks, [], 'the key is in no file under the home directory');

  await h.wd.execute('document.querySelector("#settings-panel .settings-scroll").scrollTop = 0');
  await pageShot(h, 'settings-panel');
}
