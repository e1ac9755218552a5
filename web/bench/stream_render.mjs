// Streaming render benchmark for the chat page in Chromium, against the mock
// bridge: the workload of the WebKitGTK benchmark (bench/e2e_latency --stream,
// web/bench/stream_workload.mjs), 5,000 deltas building a 20 KB Markdown
// answer fired inside the page at 1,000 a second, into an empty conversation
// and after 50 earlier messages of 2 KB. The probe records what the answer
// shows and when: how far the text on screen is behind the stream, the time
// of the page's frame callbacks and how long the page could not answer.
// Beside it, as the WebKitGTK benchmark's "word" case: a 512 KB unbroken word
// in 16 KB deltas fired at once, from the last delta to the whole word
// painted, and how long the page could not answer meanwhile.
// Repeated and interleaved; medians printed.
//
//   node web/bench/stream_render.mjs [runs]   (builds web/dist first when missing)
import { existsSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage } from "../test/support/browser.mjs";
import { askFromComposer, chatHost, mounted } from "../test/browser/chat_support.mjs";
import {
  installStreamProbe,
  markedAnswer,
  markerPieces,
  pieces,
  quantile,
  streamLag,
  timeToLength,
} from "./stream_workload.mjs";

const RUNS = Number(process.argv[2] ?? 3);
const DELTAS = 5000;
const RATE = 1000;
const EARLIER = 50;

if (!existsSync(fileURLToPath(new URL("../dist/index.html", import.meta.url)))) {
  spawnSync(process.execPath, [fileURLToPath(new URL("../build.mjs", import.meta.url))], { stdio: "inherit" });
}

const answer = markedAnswer(20 * 1024);
const parts = pieces(answer.text, DELTAS);
const markerPiece = markerPieces(answer.text, DELTAS, answer.ends);

function earlierSession() {
  const now = Date.now();
  const text = markedAnswer(2 * 1024).text.replaceAll("q", "k");
  const messages = [
    {
      id: crypto.randomUUID(),
      role: "system",
      content: [{ type: "text", text: "system" }],
      displayContent: null,
      hidden: true,
      modelName: null,
      createdAtMs: now,
    },
  ];
  const variants = [];
  for (let i = 0; i < EARLIER; i += 1) {
    const role = i % 2 === 0 ? "user" : "assistant";
    const id = crypto.randomUUID();
    const content = [{ type: "text", text }];
    messages.push({
      id,
      role,
      content,
      displayContent: null,
      hidden: false,
      modelName: role === "assistant" ? "Nova 3.5" : null,
      createdAtMs: now,
    });
    if (role === "assistant")
      variants.push({ id: crypto.randomUUID(), messageId: id, content, reasoning: "", createdAtMs: now });
  }
  return {
    id: crypto.randomUUID(),
    title: "bench",
    modelProfileId: "11111111-1111-4111-8111-111111111111",
    messages,
    variants,
    selectedVariantId: null,
    selectionContext: null,
    sourceApplication: null,
    isPrivate: false,
    createdAtMs: now,
    updatedAtMs: now,
  };
}

// Runs in the page: installs `__untilDrawn(act)`, which calls `act` and
// resolves with the time from the call to the end of the next frame's
// callbacks and the task after them (a message-channel hop: the frame is
// drawn by then).
function installUntilDrawn() {
  globalThis.__untilDrawn = (act) =>
    new Promise((resolve) => {
      const start = performance.now();
      act();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now() - start);
        channel.port2.postMessage(null);
      });
    });
}

async function run(browser, withHistory) {
  const session = earlierSession();
  const host = chatHost({
    replies: {
      list_history: withHistory
        ? [{ id: session.id, title: "bench", preview: "", updatedAtMs: Date.now(), sourceApplication: null }]
        : [],
      load_session: session,
    },
  });
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  if (withHistory) {
    await host.fire("navigation://requested", { target: "recent" });
    await page.waitForFunction((count) => document.querySelectorAll("#messages .message").length === count, EARLIER);
  }
  await page.fill("#composer-input", "benchmark");
  // The send: from the click to the end of the frame that shows it.
  await page.evaluate(installUntilDrawn);
  const sendMs = await page.evaluate(() =>
    globalThis.__untilDrawn(() => document.querySelector("#send-button").click()),
  );
  const stream = await host.nextStream();
  const { requestId, sessionId } = stream.request;
  await page.evaluate(installStreamProbe);

  // The deltas are fired at their due times by a loop that yields between
  // them (a message-channel hop, finer than the timers' clamp).
  const sentAt = await page.evaluate(
    async ({ parts, requestId, sessionId, rate }) => {
      const channel = new MessageChannel();
      const yieldTurn = () =>
        new Promise((resolve) => {
          channel.port1.onmessage = () => resolve();
          channel.port2.postMessage(null);
        });
      const now = () => performance.timeOrigin + performance.now();
      const sent = [];
      const start = now();
      for (let i = 0; i < parts.length; i += 1) {
        while (now() < start + (i * 1000) / rate) await yieldTurn();
        globalThis.__velnaraMock.fire(
          "chat://delta",
          JSON.stringify({ type: "delta", requestId, sessionId, kind: "content", text: parts[i] }),
        );
        sent.push(now());
        await yieldTurn();
      }
      return sent;
    },
    { parts, requestId, sessionId, rate: RATE },
  );
  await page.waitForTimeout(300);
  const records = await page.evaluate(() => globalThis.__streamProbe.stop());
  // The completion: from the event to the end of the frame that shows the
  // finished message.
  const completeMs = await page.evaluate(
    ({ requestId, sessionId, content }) =>
      globalThis.__untilDrawn(() =>
        globalThis.__velnaraMock.fire(
          "chat://completed",
          JSON.stringify({ type: "completed", requestId, sessionId, content, reasoning: "" }),
        ),
      ),
    { requestId, sessionId, content: answer.text },
  );
  await page.close();
  const lag = streamLag({ records: records.changes, sentAt, markerPiece });
  const painted = streamLag({ records: records.painted, sentAt, markerPiece });
  return {
    p50: lag.p50,
    p95: lag.p95,
    max: lag.max,
    paintedP95: painted.p95,
    lastAfterEnd: records.changes.find((c) => c[1] >= answer.ends.length - 1)?.[0] - sentAt.at(-1),
    frames: records.frameWork.length,
    frameP95: quantile(records.frameWork, 0.95),
    frameMax: Math.max(0, ...records.frameWork),
    blockedMax: Math.max(0, ...records.lateness),
    sendMs,
    completeMs,
    problems,
  };
}

const WORD = 512 * 1024;
const unbroken = "abcdefghijklmnoprstuvwxyz".repeat(Math.ceil(WORD / 25)).slice(0, WORD);

async function runWord(browser) {
  const { page, problems, stream } = await askFromComposer(browser, "word");
  const { requestId, sessionId } = stream.request;
  await page.evaluate(installStreamProbe);
  const sentAt = await page.evaluate(
    ({ parts, requestId, sessionId }) =>
      parts.map((text) => {
        globalThis.__velnaraMock.fire(
          "chat://delta",
          JSON.stringify({ type: "delta", requestId, sessionId, kind: "content", text }),
        );
        return performance.timeOrigin + performance.now();
      }),
    { parts: pieces(unbroken, WORD / (16 * 1024)), requestId, sessionId },
  );
  await page.waitForFunction(
    (length) => (document.querySelector("#messages .is-streaming > .message-body")?.textContent.length ?? 0) >= length,
    WORD,
  );
  await page.waitForTimeout(300);
  const records = await page.evaluate(() => globalThis.__streamProbe.stop());
  await page.close();
  return {
    painted: timeToLength({ records: records.painted, sentAt, length: WORD }),
    blockedMax: Math.max(0, ...records.lateness),
    problems,
  };
}

const median = (values) =>
  quantile(
    values.filter((v) => Number.isFinite(v)),
    0.5,
  );
const ms = (v) => `${v.toFixed(1)} ms`;
const browser = await launchBrowser();
try {
  const results = { empty: [], earlier: [] };
  const words = [];
  for (let i = 0; i < RUNS; i += 1) {
    for (const name of i % 2 === 0 ? ["empty", "earlier", "word"] : ["word", "earlier", "empty"]) {
      if (name === "word") words.push(await runWord(browser));
      else results[name].push(await run(browser, name === "earlier"));
    }
  }
  console.log(
    `Chromium, mock bridge: ${DELTAS} deltas at ${RATE}/s building a ${answer.text.length} B answer; medians of ${RUNS} interleaved runs`,
  );
  const p95 = {};
  for (const [name, rows] of Object.entries(results)) {
    const m = (key) => median(rows.map((r) => r[key]));
    p95[name] = m("p95");
    console.log(
      `  markdown ${name.padEnd(8)} lag p50 ${ms(m("p50"))}  p95 ${ms(m("p95"))} (painted ${ms(m("paintedP95"))})  max ${ms(m("max"))}` +
        `  last piece +${ms(m("lastAfterEnd"))} after the end  ${m("frames")} frames drawn, p95 ${ms(m("frameP95"))} max ${ms(m("frameMax"))} each` +
        `  page blocked max ${ms(m("blockedMax"))}  send drawn in ${ms(m("sendMs"))}, completion in ${ms(m("completeMs"))}`,
    );
    for (const r of rows) if (r.problems.length) console.log(`    page problems: ${r.problems.join(" | ")}`);
  }
  console.log(
    `  512 KB unbroken word in 16 KB deltas at once: painted ${ms(median(words.map((r) => r.painted)))} after the last delta` +
      `  page blocked max ${ms(median(words.map((r) => r.blockedMax)))}`,
  );
  for (const r of words) if (r.problems.length) console.log(`    page problems: ${r.problems.join(" | ")}`);
  console.log(
    `  p95 lag, after ${EARLIER} messages / empty: ${(p95.earlier / p95.empty).toFixed(2)}x; goal p95 <= 50 ms: ${Math.max(p95.empty, p95.earlier) <= 50 ? "met" : "NOT met"}`,
  );
} finally {
  await browser.close();
}
