// Streaming render benchmark for the chat page, in Chromium against the mock
// bridge: 5,000 deltas building a 20 KB Markdown answer, once after 50 earlier
// messages of 2 KB each and once into an empty conversation. For each delta it
// measures the page's main-thread time from the event's arrival to the end of
// the style and layout work it causes, and checks that the list still follows
// the end of the answer.
//
//   node web/bench/stream_render.mjs            (builds web/dist first when missing)
import { existsSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launchBrowser, openPage } from '../test/support/browser.mjs';
import { chatHost, mounted } from '../test/browser/chat_support.mjs';

const DELTAS = Number(process.env.VELNARA_BENCH_DELTAS ?? 5000);
const ANSWER_BYTES = 20 * 1024;
const EARLIER = 50;
const EARLIER_BYTES = 2 * 1024;

if (!existsSync(fileURLToPath(new URL('../dist/index.html', import.meta.url)))) {
  spawnSync(process.execPath, [fileURLToPath(new URL('../build.mjs', import.meta.url))], { stdio: 'inherit' });
}

// Markdown of about `bytes` UTF-8 bytes: headings, lists, code, tables, prose.
function markdown(bytes, seed) {
  const blocks = [
    (i) => `## 第 ${i} 节 Section ${seed}\n\n`,
    (i) => `Zero trust means **never trust, always verify**: every request is checked against identity, device posture and context (${i}). `
      + 'Access is granted per session with the least privilege that the task needs, and `policy` decisions are logged.\n\n',
    (i) => `- item ${i} with *emphasis*\n- another item with a [link](https://example.com/${i})\n- 第三项：最小权限\n\n`,
    (i) => `\`\`\`js\nfunction check${i}(request) {\n  return policy.allows(request.user, request.resource);\n}\n\`\`\`\n\n`,
    (i) => `| key | value |\n|---|---|\n| step | ${i} |\n| mode | verify |\n\n`,
    (i) => `> Note ${i}: segment the network and inspect all traffic.\n\n`,
  ];
  let text = '';
  for (let i = 0; Buffer.byteLength(text) < bytes; i += 1) text += blocks[i % blocks.length](i);
  return text.slice(0, bytes);
}

function chunks(text, count) {
  const size = Math.ceil(text.length / count);
  const parts = [];
  for (let i = 0; i < count; i += 1) parts.push(text.slice(i * size, (i + 1) * size));
  return parts;
}

function earlierSession() {
  const now = Date.now();
  const messages = [{ id: crypto.randomUUID(), role: 'system', content: [{ type: 'text', text: 'system' }], displayContent: null, hidden: true, modelName: null, createdAtMs: now }];
  const variants = [];
  for (let i = 0; i < EARLIER; i += 1) {
    const role = i % 2 === 0 ? 'user' : 'assistant';
    const id = crypto.randomUUID();
    const content = [{ type: 'text', text: markdown(EARLIER_BYTES, i) }];
    messages.push({ id, role, content, displayContent: null, hidden: false, modelName: role === 'assistant' ? 'Nova 3.5' : null, createdAtMs: now - (EARLIER - i) * 1000 });
    if (role === 'assistant') variants.push({ id: crypto.randomUUID(), messageId: id, content, reasoning: '', createdAtMs: now });
  }
  return {
    id: crypto.randomUUID(), title: 'bench', modelProfileId: '11111111-1111-4111-8111-111111111111', messages, variants,
    selectedVariantId: variants.at(-1).id, selectionContext: null, sourceApplication: null, isPrivate: false,
    createdAtMs: now, updatedAtMs: now,
  };
}

async function run(browser, withHistory) {
  const session = earlierSession();
  const host = chatHost({
    replies: {
      list_history: withHistory ? [{ id: session.id, title: 'bench', preview: '', updatedAtMs: Date.now(), sourceApplication: null }] : [],
      load_session: session,
    },
  });
  const { page, problems } = await openPage(browser, '/', { bridge: host });
  await mounted(page);
  if (withHistory) {
    await host.fire('navigation://requested', { target: 'recent' });
    await page.waitForFunction((count) => document.querySelectorAll('#messages .message').length === count, EARLIER);
  }
  await page.fill('#composer-input', 'benchmark');
  await page.press('#composer-input', 'Enter');
  const stream = await host.nextStream();
  const { requestId, sessionId } = stream.request;
  const parts = chunks(markdown(ANSWER_BYTES, 99), DELTAS);

  const result = await page.evaluate(async ({ parts, requestId, sessionId }) => {
    const list = document.querySelector('#messages');
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const nearEnd = () => list.scrollHeight - list.clientHeight - list.scrollTop <= 48;
    const times = [];
    let checks = 0;
    let followed = 0;
    for (let i = 0; i < parts.length; i += 1) {
      const payload = JSON.stringify({ type: 'delta', requestId, sessionId, kind: 'content', text: parts[i] });
      const start = performance.now();
      globalThis.__velnaraMock.fire('chat://delta', payload);
      void list.scrollHeight; // the style and layout the delta caused
      times.push(performance.now() - start);
      if (i % 250 === 249) {
        await frame();
        await frame();
        checks += 1;
        if (nearEnd()) followed += 1;
      } else {
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
    return { times, checks, followed, messages: list.querySelectorAll('.message').length };
  }, { parts, requestId, sessionId });

  await stream.complete(parts.join(''));
  await page.waitForSelector('#messages .is-streaming', { state: 'detached' });
  await page.waitForTimeout(100);
  const endFollowed = await page.evaluate(() => {
    const list = document.querySelector('#messages');
    return list.scrollHeight - list.clientHeight - list.scrollTop <= 48;
  });
  await page.close();
  return { ...result, endFollowed, problems };
}

function stats(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const mean = sorted.reduce((sum, t) => sum + t, 0) / sorted.length;
  return { median: at(0.5), p99: at(0.99), mean, max: sorted.at(-1) };
}

const browser = await launchBrowser();
try {
  const empty = await run(browser, false);
  const full = await run(browser, true);
  const a = stats(empty.times);
  const b = stats(full.times);
  const ms = (value) => `${value.toFixed(3)} ms`;
  console.log(`streaming render: ${DELTAS} deltas, ${ANSWER_BYTES} B answer`);
  for (const [name, s, r] of [['empty conversation', a, empty], [`after ${EARLIER} messages of ${EARLIER_BYTES} B`, b, full]]) {
    console.log(`  ${name.padEnd(28)} median ${ms(s.median)}  p99 ${ms(s.p99)}  mean ${ms(s.mean)}  max ${ms(s.max)}`
      + `  following ${r.followed}/${r.checks} during, ${r.endFollowed ? 'at the end' : 'NOT at the end'}`);
    if (r.problems.length) console.log(`    page problems: ${r.problems.join(' | ')}`);
  }
  console.log(`  median ratio (earlier messages / empty): ${(b.median / a.median).toFixed(2)}x`);
  console.log(`  goals: median < 4 ms ${b.median < 4 && a.median < 4 ? 'met' : 'NOT met'}; ratio within 1.2x ${b.median / a.median <= 1.2 ? 'met' : 'NOT met'}`);
} finally {
  await browser.close();
}
