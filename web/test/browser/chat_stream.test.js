import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { chatHost, mounted } from "./chat_support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Blocks that reach across one another: a reference defined after its use,
// a fence with blank lines, a loose list, a table, raw HTML around Markdown.
const ANSWER = [
  "# 标题 Title\n\nSee [the docs] and **bold _nested_** `code`.\n",
  "```js\nfunction f() {\n\n  return 1;\n}\n```\n",
  "- one\n- two\n\n- three, loose\n  continued\n",
  "| a | b |\n|---|---|\n| 1 | 2 |\n",
  "<details>\n\ninside **markdown**\n\n</details>\n",
  '[the docs]: https://example.com/docs "Docs"\n\nlast line\nwith a break',
]
  .join("\n")
  .repeat(3);

// Pieces of 1 to 9 characters, the same every run.
function pieces(text) {
  const out = [];
  for (let at = 0, i = 0; at < text.length; i += 1) {
    const size = 1 + ((i * 7) % 9);
    out.push(text.slice(at, at + size));
    at += size;
  }
  return out;
}

test("deltas between frames are drawn together, once per frame, and end as a whole render", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await page.fill("#composer-input", "stream");
  await page.press("#composer-input", "Enter");
  const stream = await host.nextStream();
  await page.waitForSelector("#messages .is-streaming .typing-indicator");
  const { requestId, sessionId } = stream.request;

  const parts = pieces(ANSWER);
  // The last pieces come in one task with the end, no frame between them.
  const last = parts.splice(-4);
  const seen = await page.evaluate(
    async ({ parts, requestId, sessionId }) => {
      const body = document.querySelector("#messages .is-streaming .message-body");
      const frames = [];
      let current = null;
      const observer = new MutationObserver(() => {
        current.updates += 1;
      });
      observer.observe(body, { childList: true, subtree: true, characterData: true });
      const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const fire = (text) =>
        globalThis.__velnaraMock.fire(
          "chat://delta",
          JSON.stringify({ type: "delta", requestId, sessionId, kind: "content", text }),
        );
      // Each task fires a burst of deltas; a frame may pass between tasks.
      let sent = 0;
      while (sent < parts.length) {
        current = { updates: 0, untouched: false };
        frames.push(current);
        const burst = sent === 0 ? Math.floor(parts.length / 2) : 5;
        const before = body.innerHTML;
        for (const part of parts.slice(sent, sent + burst)) fire(part);
        current.untouched = body.innerHTML === before;
        sent += burst;
        await frame();
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      await frame();
      observer.disconnect();
      return frames;
    },
    { parts, requestId, sessionId },
  );

  // Nothing is drawn while a burst arrives; the frame after it draws it in
  // one update (a burst inside a link definition changes nothing visible).
  assert.ok(seen.length > 10);
  for (const frame of seen) assert.ok(frame.untouched && frame.updates <= 1, JSON.stringify(frame));
  assert.ok(seen.filter((frame) => frame.updates === 1).length > seen.length / 2);

  await page.evaluate(
    ({ last, requestId, sessionId, answer }) => {
      const fire = (type, members) =>
        globalThis.__velnaraMock.fire(`chat://${type}`, JSON.stringify({ type, requestId, sessionId, ...members }));
      for (const text of last) fire("delta", { kind: "content", text });
      fire("completed", { content: answer, reasoning: "" });
    },
    { last, requestId, sessionId, answer: ANSWER },
  );
  await page.waitForSelector("#messages .is-streaming", { state: "detached" });
  const streamed = await page.innerHTML("#messages .message-assistant .message-body");
  const stored = host.calls.find((call) => call.cmd === "upsert_session").args.session;
  await page.close();

  // A fresh page rendering the stored answer whole shows the same markup.
  const reader = chatHost({
    replies: {
      list_history: [{ id: stored.id, title: stored.title, preview: "", updatedAtMs: 1, sourceApplication: null }],
      load_session: stored,
    },
  });
  const second = await openPage(browser, "/", { bridge: reader });
  await mounted(second.page);
  await reader.fire("navigation://requested", { target: "recent" });
  await second.page.waitForSelector("#messages .message-assistant .message-body");
  assert.equal(await second.page.innerHTML("#messages .message-assistant .message-body"), streamed);
  assert.match(streamed, /<a href="https:\/\/example.com\/docs" title="Docs">the docs<\/a>/);
  assert.match(streamed, /<details>\s*<p>inside <strong>markdown<\/strong><\/p>\s*<\/details>/);
  assert.deepEqual([...problems, ...second.problems], []);
  await second.page.close();
});

test("a stop between frames drops the queued deltas with the rest of the answer", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await page.fill("#composer-input", "stop");
  await page.press("#composer-input", "Enter");
  const stream = await host.nextStream();
  const { requestId, sessionId } = stream.request;
  await page.evaluate(
    ({ requestId, sessionId }) => {
      const fire = (name, payload) =>
        globalThis.__velnaraMock.fire(name, JSON.stringify({ requestId, sessionId, ...payload }));
      fire("chat://delta", { type: "delta", kind: "content", text: "partial answer" });
      fire("chat://cancelled", { type: "cancelled" });
    },
    { requestId, sessionId },
  );
  await page.waitForFunction(() => document.querySelector("#request-status").textContent === "已停止");
  await page.waitForTimeout(100);
  assert.equal(await page.$("#messages .is-streaming"), null);
  assert.doesNotMatch(await page.textContent("#messages"), /partial answer/);
  assert.deepEqual(problems, []);
  await page.close();
});
