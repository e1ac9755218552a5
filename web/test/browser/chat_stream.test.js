import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { wholeRender } from "../support/whole_render.mjs";
import { askFromComposer, chatHost, mounted } from "./chat_support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Blocks that reach across one another: a reference defined after its use,
// a tag left open inside a paragraph, a fence with blank lines, a loose list,
// a table, raw HTML around Markdown.
const ANSWER = [
  "# 标题 Title\n\nSee [the docs] and **bold _nested_** `code`.\n",
  "a <b>bold\n\nnext paragraph\n",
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

// The session is stored once the finished answer is drawn.
async function storedSession(page, host) {
  for (let i = 0; i < 100; i += 1) {
    const call = host.calls.find((entry) => entry.cmd === "upsert_session");
    if (call) return call;
    await page.waitForTimeout(20);
  }
  throw new Error("no upsert_session");
}

// A stored conversation of `count` messages, answers with two variants.
function earlierSession(count) {
  const message = (role, text, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    role,
    content: [{ type: "text", text }],
    displayContent: null,
    hidden: role === "system",
    modelName: role === "assistant" ? "Nova" : null,
    createdAtMs: 1_700_000_000_000 + i,
  });
  const messages = [message("system", "system", 0)];
  const variants = [];
  for (let i = 1; i <= count; i += 1) {
    const role = i % 2 === 1 ? "user" : "assistant";
    const m = message(role, `**message ${i}**\n\n- item`, i);
    messages.push(m);
    if (role === "assistant") {
      for (const v of [1, 2]) {
        variants.push({
          id: `00000000-0000-4000-9000-${String(i * 10 + v).padStart(12, "0")}`,
          messageId: m.id,
          content: m.content,
          reasoning: v === 2 ? `thought ${i}` : "",
          createdAtMs: m.createdAtMs,
        });
      }
    }
  }
  return {
    id: "55555555-5555-4555-8555-555555555555",
    title: "earlier",
    modelProfileId: "11111111-1111-4111-8111-111111111111",
    messages,
    variants,
    selectedVariantId: null,
    selectionContext: null,
    sourceApplication: null,
    isPrivate: false,
    createdAtMs: 1_700_000_000_000,
    updatedAtMs: 1_700_000_000_000,
  };
}

async function openStored(session) {
  const host = chatHost({
    replies: {
      list_history: [{ id: session.id, title: session.title, preview: "", updatedAtMs: 1, sourceApplication: null }],
      load_session: session,
    },
  });
  const opened = await openPage(browser, "/", { bridge: host });
  await mounted(opened.page);
  await host.fire("navigation://requested", { target: "recent" });
  await opened.page.waitForFunction(
    (count) => document.querySelectorAll("#messages > .message").length === count,
    session.messages.filter((m) => !m.hidden).length,
  );
  return { host, ...opened };
}

test("a send adds its message and the bubble beside the drawn messages; the answer takes the bubble's place", async () => {
  const earlier = earlierSession(8);
  const { host, page, problems } = await openStored(earlier);
  // Each drawn article is marked; a redraw of it would lose the mark.
  await page.evaluate(() => {
    globalThis.__drawn = [...document.querySelectorAll("#messages > .message")];
  });
  const kept = () =>
    page.evaluate(() => {
      const now = [...document.querySelectorAll("#messages > .message")];
      return globalThis.__drawn.every((article, i) => now[i] === article);
    });

  await page.fill("#composer-input", "next question");
  await page.press("#composer-input", "Enter");
  const stream = await host.nextStream();
  await page.waitForSelector("#messages > .is-streaming");
  assert.ok(await kept(), "the send redrew earlier messages");
  const shape = await page.evaluate(() =>
    [...document.querySelectorAll("#messages > *")].slice(-2).map((node) => node.className),
  );
  assert.deepEqual(shape, ["message message-user", "message message-assistant is-streaming"]);
  assert.equal(await page.locator("#messages > .message-user").last().locator("svg").count(), 3);

  await stream.delta("reasoning", "因为 **why**");
  await stream.delta("content", "# Answer\n\nsome *text*\n\n- a\n- b");
  await page.waitForFunction(() => document.querySelector("#messages .is-streaming li"));
  await page.evaluate(() => {
    globalThis.__drawn = [...document.querySelectorAll("#messages > .message:not(.is-streaming)")];
    globalThis.__bubble = document.querySelector("#messages > .is-streaming");
    globalThis.__heading = globalThis.__bubble.querySelector(":scope > .message-body > h1");
  });
  await stream.complete("# Answer\n\nsome *text*\n\n- a\n- b", "因为 **why**");
  await page.waitForSelector("#messages > .is-streaming", { state: "detached" });
  assert.ok(await kept(), "the completion redrew earlier messages");
  const moved = await page.evaluate(() => {
    const last = document.querySelector("#messages > .message:last-child");
    return last === globalThis.__bubble && last.querySelector(":scope > .message-body > h1") === globalThis.__heading;
  });
  assert.ok(moved, "the bubble, with the streamed nodes, became the finished answer");

  // The list equals a whole render of the stored conversation.
  const stored = (await storedSession(page, host)).args.session;
  const drawn = await page.innerHTML("#messages");
  const fresh = await openStored(stored);
  assert.equal(drawn, await fresh.page.innerHTML("#messages"));
  assert.deepEqual([...problems, ...fresh.problems], []);
  await fresh.page.close();
  await page.close();
});

test("deltas between frames are drawn together, once per frame, and end as a whole render", async () => {
  const { host, page, problems, stream } = await askFromComposer(browser, "stream");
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
  const stored = (await storedSession(page, host)).args.session;
  await page.close();

  // A fresh page rendering the stored answer whole shows the same markup.
  const second = await openStored(stored);
  assert.equal(await second.page.innerHTML("#messages .message-assistant .message-body"), streamed);
  assert.match(streamed, /<a href="https:\/\/example.com\/docs" title="Docs">the docs<\/a>/);
  assert.match(streamed, /<details>\s*<p>inside <strong>markdown<\/strong><\/p>\s*<\/details>/);
  // The tag left open ends with its paragraph.
  assert.match(streamed, /<p>a <b>bold<\/b><\/p>\s*<p>next paragraph<\/p>/);
  assert.deepEqual([...problems, ...second.problems], []);
  await second.page.close();
});

test("an answer that ends while a large batch waits for later frames is whole as it ends", async () => {
  const { host, page, problems, stream } = await askFromComposer(browser, "long");
  await page.waitForSelector("#messages .is-streaming .typing-indicator");
  const { requestId, sessionId } = stream.request;
  const words = (n) => Array.from({ length: n }, (_, i) => `word${i}`).join(" ");
  const content = words(12000);
  const reasoning = `思考 ${words(9000)}`;
  const shown = await page.evaluate(
    ({ content, reasoning, requestId, sessionId }) => {
      // Every batch runs over its frame's budget: each frame draws one slice.
      const now = performance.now.bind(performance);
      let skew = 0;
      performance.now = () => now() + (skew += 40);
      const fire = (type, members) =>
        globalThis.__velnaraMock.fire(`chat://${type}`, JSON.stringify({ type, requestId, sessionId, ...members }));
      // Read as the finished answer takes the bubble's place, before any later frame.
      const list = document.querySelector("#messages");
      const taken = new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          const article = list.querySelector(":scope > .message-assistant:last-child");
          if (!article || article.classList.contains("is-streaming")) return;
          observer.disconnect();
          resolve({
            body: article.querySelector(":scope > .message-body").textContent.trim(),
            reasoning: article.querySelector(":scope > details.reasoning > .reasoning-body")?.textContent.trim(),
          });
        });
        observer.observe(list, { childList: true, subtree: true, attributes: true });
      });
      fire("delta", { kind: "reasoning", text: reasoning });
      fire("delta", { kind: "content", text: content });
      fire("completed", { content, reasoning });
      return taken;
    },
    { content, reasoning, requestId, sessionId },
  );
  assert.ok(shown.body === content, `the answer ends with ${JSON.stringify(shown.body.slice(-20))}`);
  assert.ok(shown.reasoning === reasoning, `the reasoning ends with ${JSON.stringify(shown.reasoning?.slice(-20))}`);
  // Frames later, nothing more was added.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const streamed = await page.innerHTML("#messages .message-assistant");
  const stored = (await storedSession(page, host)).args.session;
  await page.close();
  // Opened again, the long answer is drawn over frames as well; once whole,
  // it shows the same markup, and its body that of a whole render.
  const second = await openStored(stored);
  await second.page.waitForFunction(
    ({ content, reasoning }) =>
      document.querySelector("#messages .message-assistant > .message-body").textContent.length >= content &&
      document.querySelector("#messages .message-assistant .reasoning-body").textContent.length >= reasoning,
    { content: content.length, reasoning: reasoning.length },
  );
  assert.equal(await second.page.innerHTML("#messages .message-assistant"), streamed);
  assert.equal(await second.page.innerHTML("#messages .message-assistant > .message-body"), wholeRender(content));
  assert.deepEqual([...problems, ...second.problems], []);
  await second.page.close();
});

test("a long answer and reasoning opened from history are drawn over several frames, end as whole renders, the list at its end", async () => {
  const words = (n, from) => Array.from({ length: n }, (_, i) => `word${from + i}`).join(" ");
  const content =
    `# Long\n\nintro **bold** and \`code\`\n\n- one\n- two\n\n${words(15000, 0)}\n\n` +
    `| a | b |\n|---|---|\n| 1 | 2 |\n\n${words(15000, 15000)} *end*`;
  const reasoning = `## Plan\n\n${words(12000, 0)}\n\n1. first\n2. second\n\n${words(12000, 12000)} **done**`;
  const session = earlierSession(4);
  const last = session.messages.at(-1);
  last.content = [{ type: "text", text: content }];
  for (const variant of session.variants) {
    if (variant.messageId !== last.id) continue;
    variant.content = last.content;
    variant.reasoning = reasoning;
  }
  const host = chatHost({
    replies: {
      list_history: [{ id: session.id, title: session.title, preview: "", updatedAtMs: 1, sourceApplication: null }],
      load_session: session,
    },
  });
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  // Every slice runs over its frame's budget: each frame draws one. The
  // length of the answer on screen is read in each frame until it is whole.
  const lengths = page.evaluate(
    () =>
      new Promise((resolve) => {
        const now = performance.now.bind(performance);
        let skew = 0;
        performance.now = () => now() + (skew += 40);
        const seen = [];
        const seenReasoning = [];
        const frame = () => {
          const answer = document.querySelectorAll("#messages > .message-assistant")[1];
          const body = answer?.querySelector(":scope > .message-body");
          const thought = answer?.querySelector(":scope > details.reasoning > .reasoning-body");
          if (body?.textContent) seen.push(body.textContent.length);
          if (thought?.textContent) seenReasoning.push(thought.textContent.length);
          // The answer's last word is emphasised, the reasoning's strong.
          if (
            body?.querySelector(":scope > p:last-child > em")?.textContent === "end" &&
            thought?.querySelector(":scope > p:last-child > strong")?.textContent === "done"
          )
            resolve({ seen, seenReasoning });
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
  await host.fire("navigation://requested", { target: "recent" });
  const { seen, seenReasoning } = await lengths;
  assert.ok(new Set(seen).size > 5, `drawn in ${new Set(seen).size} frames`);
  assert.ok(new Set(seenReasoning).size > 5, `reasoning drawn in ${new Set(seenReasoning).size} frames`);
  assert.equal(await page.innerHTML("#messages > .message-assistant:last-child > .message-body"), wholeRender(content));
  assert.equal(
    await page.innerHTML("#messages > .message-assistant:last-child > details.reasoning > .reasoning-body"),
    wholeRender(reasoning),
  );
  // The list followed the answer to its end.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const gap = await page.evaluate(() => {
    const list = document.querySelector("#messages");
    return list.scrollHeight - list.clientHeight - list.scrollTop;
  });
  assert.ok(gap <= 1, `the list ends ${gap} px above its end`);
  assert.deepEqual(problems, []);
  await page.close();
});

test("a stop between frames drops the queued deltas with the rest of the answer", async () => {
  const { page, problems, stream } = await askFromComposer(browser, "stop");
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
