// Streaming as a user meets it, in WebKitGTK: the real program (tests/e2e
// harness) answering from the loopback server, its chat page watched by a
// probe (web/bench/stream_workload.mjs) that records what the answer shows and
// when. Programs given as label=path are measured in turn, interleaved, once
// per run.
//
//   Markdown:   5,000 deltas building a 20 KB answer, sent at 1,000 a second,
//               into an empty conversation and after 50 earlier messages: how
//               far the text on screen is behind the stream (p50, p95, max),
//               and the last piece's time from the end of the stream.
//   large:      512 KB of words and a 512 KB unbroken word in 16 KB deltas,
//               sent at once: from the last delta to the whole text in the
//               page and to the start of the frame after the one that drew it
//               (laid out and painted by then); the ratio is of the latter.
//   reopened:   each large answer opened again from history (drawn as a
//               large streamed batch is, over frames): from the click to the
//               whole text in the page and painted; a screenshot of each.
//   paced:      the same answers at 20 deltas a second, each drawn in a frame
//               of its own (BENCH_CASES=paced; not run by default).
//   BENCH_CASES=markdown, =large or =word (the unbroken word alone) runs only
//   those, =base64 a 512 KB run of base64 text (not run by default);
//   BENCH_LARGE_KB sets the large answers' size (512).
//   every run:  the longest time the page could not answer (a 5 ms timer's
//               worst lateness) and the program's peak memory (RSS of the
//               program and its web processes).
//
//     bench/e2e_latency --stream [build dir] [runs] [label=program ...]
import { readFileSync, writeFileSync } from 'node:fs';
import { Harness } from '../tests/e2e/lib/harness.mjs';
import { childrenOf, sleep } from '../tests/e2e/lib/desktop.mjs';
import { saveLoopbackProfile, waitMapped } from '../tests/e2e/lib/steps.mjs';
import {
  installStreamProbe, markedAnswer, markerPieces, pieceArrivals, pieces, quantile, streamLag, timeToLength,
} from '../web/bench/stream_workload.mjs';

const KB = process.env.BENCH_LARGE_KB ?? '512';
const [textApp, outDir, runsText, ...programArgs] = process.argv.slice(2);
const runs = Number(runsText ?? 3);
const programs = programArgs.map((arg) => {
  const at = arg.indexOf('=');
  return { label: arg.slice(0, at), path: arg.slice(at + 1) };
});
const DELTAS = 5000;
const RATE = 1000;
const EARLIER = 50;
const LARGE = Number(KB) * 1024;
const LARGE_PIECE = 16 * 1024;
const WAIT_MS = 90_000;

const markdown = markedAnswer(20 * 1024);
const markdownPieces = pieces(markdown.text, DELTAS);
const markerPiece = markerPieces(markdown.text, DELTAS, markdown.ends);
const words = (() => {
  const vocabulary = ['alpha', 'beta', 'gamma', 'delta', 'stream', 'render', 'frame', 'layout', 'paint', 'answer'];
  let text = '';
  for (let i = 0; text.length < LARGE; i += 1) text += `${vocabulary[(i * 7) % vocabulary.length]} `;
  return text.slice(0, LARGE - 1) + 'z';
})();
const unbroken = 'abcdefghijklmnoprstuvwxyz'.repeat(Math.ceil(LARGE / 25)).slice(0, LARGE);
// Base64 text: letters and digits with "+", "/" and "=".
const base64 = 'QUJDRGVmZ2hpams+bG1u/b3BxcnN0dXZ3eHl6MDEy='.repeat(Math.ceil(LARGE / 41)).slice(0, LARGE);

function rssOf(root) {
  const seen = [root];
  for (let i = 0; i < seen.length; i += 1) seen.push(...childrenOf(seen[i]));
  let kb = 0;
  for (const pid of seen) {
    try {
      kb += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch { /* gone */ }
  }
  return kb / 1024;
}

async function setUp(h) {
  const id = '11111111-2222-4333-8444-555555555555';
  await h.page('chat');
  // A user watches the answer: the chat window is on screen (a hidden page
  // gets no animation frames and slowed timers).
  await h.invoke('show_chat');
  if (!await waitMapped(h.chatX, true)) throw new Error('the chat window did not map');
  await saveLoopbackProfile(h, id);
  await h.wd.execute('location.reload()');
  await h.until('return document.querySelector("#messages") !== null && document.querySelector("#model-picker-label").textContent === "Loopback"');

  // A stored conversation of 50 messages of about 2 KB each.
  const now = Date.now();
  // Its own words, so that the probe cannot take them for the answer's.
  const earlier = markedAnswer(2 * 1024).text.replaceAll('q', 'k');
  const session = {
    id: crypto.randomUUID(), title: 'earlier', modelProfileId: id, variants: [], selectedVariantId: null,
    selectionContext: null, sourceApplication: null, isPrivate: false, createdAtMs: now, updatedAtMs: now,
    messages: [{ id: crypto.randomUUID(), role: 'system', content: [{ type: 'text', text: 'system' }], displayContent: null, hidden: true, modelName: null, createdAtMs: now }],
  };
  for (let i = 0; i < EARLIER; i += 1) {
    const role = i % 2 === 0 ? 'user' : 'assistant';
    const message = { id: crypto.randomUUID(), role, content: [{ type: 'text', text: earlier }], displayContent: null, hidden: false, modelName: role === 'assistant' ? 'Loopback' : null, createdAtMs: now };
    session.messages.push(message);
    if (role === 'assistant') session.variants.push({ id: crypto.randomUUID(), messageId: message.id, content: message.content, reasoning: '', createdAtMs: now });
  }
  const stored = await h.invoke('upsert_session', { session });
  if ('err' in stored) throw new Error(`upsert_session: ${JSON.stringify(stored.err)}`);
  return session.id;
}

async function openEarlier(h, sessionId) {
  await h.wd.click(await h.wd.find('#history-toggle'));
  await h.wd.click(await h.settled(`#history-list .history-row[data-session-id="${sessionId}"] .history-open`));
  await h.until('return document.querySelectorAll("#messages .message").length === arguments[0]', [EARLIER]);
  if (await h.wd.execute('return document.querySelector("#history-panel.is-open") !== null')) {
    await h.wd.click(await h.settled('#history-panel [data-close-panel]'));
  }
}

// Sends `marker` from the composer, the server answering with `pieces`; returns
// the probe's records, the send times and the peak memory.
async function stream(h, marker, answerPieces, perSecond, done) {
  const script = h.ai.answer(marker, answerPieces, 0, { perSecond });
  await h.wd.execute(`(${installStreamProbe})()`);
  const input = await h.wd.find('#composer-input');
  await h.wd.clear(input);
  let peak = rssOf(h.pid);
  const sampler = setInterval(() => { peak = Math.max(peak, rssOf(h.pid)); }, 100);
  await h.wd.type(input, `${marker}\uE007`);
  const started = Date.now();
  let finished = false;
  while (Date.now() - started < WAIT_MS) {
    await sleep(200);
    try {
      if (await h.wd.execute(done)) { finished = true; break; }
    } catch { /* the page is busy; asked again */ }
  }
  await sleep(300);
  clearInterval(sampler);
  const records = await h.wd.execute('return window.__streamProbe.stop()');
  h.ai.answers.splice(h.ai.answers.indexOf(script), 1);
  // A stream left unfinished is stopped so that the next one can start.
  if (!finished) {
    console.log(`# unfinished: ${JSON.stringify(await h.wd.execute('const l = document.querySelector("#messages"); return [document.querySelector("#request-status").textContent, l.children.length, [...l.children].map((c) => c.className + ":" + c.textContent.length)]'))}`);
    await h.wd.execute('document.querySelector("#stop-button").click()');
    await h.until('return document.querySelector("#messages .is-streaming") === null', [], WAIT_MS);
  }
  return { ...records, sentAt: script.sentAt, finished, peakMb: peak };
}

// Runs in the page: from the click that opens a session from history to the
// last answer's body holding `length` characters, and to the start of the
// frame after the one that drew it; and how late a 5 ms timer ran meanwhile.
function installReopenProbe(length) {
  const probe = { clicked: null, shown: null, painted: null, lateness: [], running: true };
  const list = document.querySelector('#messages');
  const onClick = (event) => {
    if (probe.clicked === null && event.target.closest?.('.history-open')) probe.clicked = performance.now();
  };
  document.addEventListener('click', onClick, true);
  const observer = new MutationObserver(() => {
    const body = [...list.querySelectorAll('.message-assistant > .message-body')].at(-1);
    if (probe.clicked === null || !body || body.textContent.length < length) return;
    probe.shown = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => { probe.painted = performance.now(); });
  });
  observer.observe(list, { childList: true, subtree: true });
  let due = performance.now() + 5;
  const tick = () => {
    if (!probe.running) return;
    const at = performance.now();
    probe.lateness.push(at - due);
    due = at + 5;
    setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  probe.stop = () => {
    probe.running = false;
    observer.disconnect();
    document.removeEventListener('click', onClick, true);
    return { onScreen: probe.shown - probe.clicked, painted: probe.painted - probe.clicked, lateness: probe.lateness };
  };
  globalThis.__reopenProbe = probe;
}

// Opens from history the session titled `title`, whose answer is `length`
// characters long.
async function reopen(h, title, length) {
  const listed = await h.invoke('list_history');
  const rows = Array.isArray(listed.ok) ? listed.ok : (listed.ok?.sessions ?? []);
  const id = rows.find((row) => row.title === title)?.id;
  if (!id) throw new Error(`no stored session titled ${title}`);
  await h.wd.execute(`(${installReopenProbe})(arguments[0])`, [length]);
  await h.wd.click(await h.wd.find('#history-toggle'));
  await h.wd.click(await h.settled(`#history-list .history-row[data-session-id="${id}"] .history-open`));
  const finished = await h.until('return window.__reopenProbe.painted !== null', [], WAIT_MS);
  await sleep(300);
  const r = await h.wd.execute('return window.__reopenProbe.stop()');
  if (await h.wd.execute('return document.querySelector("#history-panel.is-open") !== null')) {
    await h.wd.click(await h.settled('#history-panel [data-close-panel]'));
  }
  return { ...r, finished: Boolean(finished) };
}

const notStreaming = 'return document.querySelector("#messages .is-streaming") === null';

async function measure(program, results) {
  const h = new Harness({ program: program.path, textApp, outDir });
  try {
    await h.start();
    const earlierId = await setUp(h);
    // The engine's frame rate with nothing to do, for scale.
    const idleFrames = await h.wd.executeAsync(`const done = arguments[arguments.length - 1];
      let n = 0; const end = performance.now() + 1000;
      const step = () => { n += 1; if (performance.now() < end) requestAnimationFrame(step); else done(n); };
      requestAnimationFrame(step);`);
    console.log(`# ${program.label}: ${idleFrames} frames in an idle second`);
    const only = process.env.BENCH_CASES ?? 'markdown,large';
    for (const scenario of only.includes('markdown') ? ['empty', 'earlier'] : []) {
      if (scenario === 'empty') await h.wd.click(await h.wd.find('#new-chat'));
      else await openEarlier(h, earlierId);
      const r = await stream(h, `markdown-${scenario}-${Date.now()}`, markdownPieces, RATE,
        `return window.__streamProbe.best >= ${markdown.ends.length - 1} && ${notStreaming.slice(7)}`);
      const lag = streamLag({ records: r.changes, sentAt: r.sentAt, markerPiece });
      const painted = streamLag({ records: r.painted, sentAt: r.sentAt, markerPiece });
      results.push({
        frameP95: quantile(r.frameWork, 0.95), frameMax: Math.max(0, ...r.frameWork), frames: r.frameWork.length,
        arrivalP95: quantile(pieceArrivals({ arrivals: r.arrivals, pieceLengths: markdownPieces.map((p) => p.length) })
          .map((t, i) => t - r.sentAt[i]), 0.95),
        arrivalSpan: r.arrivals.length ? r.arrivals.at(-1)[0] - r.arrivals[0][0] : NaN,
        deliveries: r.arrivals.length,
        program: program.label, case: `markdown ${scenario}`, finished: r.finished,
        p50: lag.p50, p95: lag.p95, max: lag.max, paintedP95: painted.p95,
        lastAfterEnd: r.changes.find((c) => c[1] >= markdown.ends.length - 1)?.[0] - r.sentAt.at(-1),
        sendSpan: r.sentAt.at(-1) - r.sentAt[0], blockedMax: Math.max(0, ...r.lateness), blockedP99: quantile(r.lateness, 0.99),
        peakMb: r.peakMb,
      });
      // What the user saw at the end, kept beside the figures.
      writeFileSync(`${outDir}/stream-${program.label}-${scenario}.png`, await h.wd.screenshotPng());
      console.log(`# ${program.label} ${results.at(-1).case}: p95 ${lag.p95.toFixed(1)} ms; worst by fifth of the stream ${lag.fifths.map((v) => v.toFixed(0)).join(' ')} ms`);
    }
    await h.wd.click(await h.wd.find('#new-chat'));
    const large = [
      [`${KB} KB words`, words, 'large', 'words', 0], [`${KB} KB unbroken word`, unbroken, 'large,word', 'word', 0],
      [`${KB} KB base64`, base64, 'base64', 'base64', 0],
      [`${KB} KB words, paced`, words, 'paced', 'words-paced', 20], [`${KB} KB word, paced`, unbroken, 'paced', 'word-paced', 20],
    ].filter(([, , tags]) => only.split(',').some((c) => tags.split(',').includes(c)));
    const stored = [];
    for (const [name, text, , shot, rate] of large) {
      const marker = `large-${name.length}-${Date.now()}`;
      const r = await stream(h, marker, pieces(text, LARGE / LARGE_PIECE), rate,
        `const b = document.querySelector("#messages .message-assistant:last-of-type > .message-body"); return ${notStreaming.slice(7)} && b !== null && b.textContent.length >= ${text.length - 2}`);
      results.push({
        program: program.label, case: name, finished: r.finished,
        onScreen: timeToLength({ records: r.changes, sentAt: r.sentAt, length: text.length - 2 }),
        painted: timeToLength({ records: r.painted, sentAt: r.sentAt, length: text.length - 2 }),
        blockedMax: Math.max(0, ...r.lateness), blockedP99: quantile(r.lateness, 0.99), peakMb: r.peakMb,
      });
      const last = r.sentAt.at(-1);
      console.log(`# ${program.label} ${name}: ${results.at(-1).onScreen.toFixed(0)} ms, painted ${results.at(-1).painted.toFixed(0)} ms; stalls ending at (after the last delta)`
        + ` ${r.stalls.map(([at, ms]) => `${((at - last) / 1000).toFixed(1)} s: ${(ms / 1000).toFixed(1)} s`).join(', ')}`);
      writeFileSync(`${outDir}/stream-${program.label}-${shot}.png`, await h.wd.screenshotPng());
      await h.wd.click(await h.wd.find('#new-chat'));
      // A paced answer's text is one already reopened (its markup is cached).
      if (r.finished && !rate) stored.push([name, marker, text.length, shot]);
    }
    // The finished answers opened again from history.
    for (const [name, title, length, shot] of stored) {
      const r = await reopen(h, title, length - 2);
      writeFileSync(`${outDir}/reopened-${program.label}-${shot}.png`, await h.wd.screenshotPng());
      results.push({
        program: program.label, case: `${name} reopened`, finished: r.finished, onScreen: r.onScreen, painted: r.painted,
        blockedMax: Math.max(0, ...r.lateness), blockedP99: quantile(r.lateness, 0.99), peakMb: rssOf(h.pid),
      });
      console.log(`# ${program.label} ${name} reopened: painted ${r.painted.toFixed(0)} ms after the click, blocked max ${Math.max(0, ...r.lateness).toFixed(0)} ms`);
      await h.wd.click(await h.wd.find('#new-chat'));
    }
  } finally {
    await h.stop();
  }
}

const results = [];
for (let run = 0; run < runs; run += 1) {
  for (const program of run % 2 === 0 ? programs : [...programs].reverse()) {
    try {
      await measure(program, results);
    } catch (error) {
      console.log(`# ${program.label}, run ${run + 1}: ${error.message}`);
    }
  }
}

const median = (values) => quantile(values.filter((v) => Number.isFinite(v)), 0.5);
const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(1)} ms` : 'never');
console.log(`WebKitGTK, real program, loopback server; medians of ${runs} interleaved runs`);
const cases = [...new Set(results.map((r) => r.case))];
const table = {};
for (const c of cases) {
  for (const p of programs) {
    const rows = results.filter((r) => r.case === c && r.program === p.label);
    if (!rows.length) continue;
    const m = (key) => median(rows.map((r) => r[key]));
    const unfinished = rows.filter((r) => !r.finished).length;
    const row = c.startsWith('markdown')
      ? { p95: m('p95'), line: `lag p50 ${ms(m('p50'))}  p95 ${ms(m('p95'))} (painted ${ms(m('paintedP95'))})  max ${ms(m('max'))}`
          + `  last piece +${ms(m('lastAfterEnd'))} after the end  sent over ${ms(m('sendSpan'))}`
          + `  (deltas reach the page: p95 ${ms(m('arrivalP95'))} after sending, over ${ms(m('arrivalSpan'))} in ${m('deliveries')} calls;`
          + ` ${m('frames')} frames drawn, p95 ${ms(m('frameP95'))} max ${ms(m('frameMax'))} each)` }
      : { p95: m('painted'), line: `in the page ${ms(m('onScreen'))}, painted ${ms(m('painted'))} after ${c.endsWith('reopened') ? 'the click' : 'the last delta'}` };
    row.line += `  page blocked max ${ms(m('blockedMax'))} (p99 ${ms(m('blockedP99'))})  peak ${m('peakMb').toFixed(0)} MB`
      + (unfinished ? `  (${unfinished} of ${rows.length} unfinished within ${WAIT_MS / 1000} s)` : '');
    (table[c] ??= {})[p.label] = row;
    console.log(`  ${c.padEnd(22)} ${p.label.padEnd(8)} ${row.line}`);
  }
}
if (programs.length > 1) {
  const [mine, ...others] = programs;
  for (const c of cases) {
    for (const other of others) {
      const a = table[c]?.[mine.label]?.p95;
      const b = table[c]?.[other.label]?.p95;
      if (Number.isFinite(a) && Number.isFinite(b)) console.log(`  ${c.padEnd(22)} ${mine.label} / ${other.label} = ${(a / b).toFixed(3)}x`);
    }
  }
}
