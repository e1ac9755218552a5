import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { reject } from "../support/mock_bridge.js";
import { askFromComposer, chatHost, handOff, mounted, invokesAfter, EXPLAIN, MODEL_A, UUID } from "./chat_support.mjs";
import { FREE_CHAT_SYSTEM_PROMPT as FREE_CHAT } from "../../src/chat/chat_flow.js";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openWithStoredHandOff(host, payload) {
  const context = await browser.newContext({ viewport: { width: 420, height: 640 }, locale: "zh-CN" });
  await context.addInitScript(
    (text) => localStorage.setItem("velnara.pendingAction", text),
    JSON.stringify({ version: 1, payload }),
  );
  return openPage(browser, "/", { bridge: host, context });
}

test("a stored hand-off starts one session whose request carries the rendered prompt", async () => {
  const host = chatHost();
  const payload = handOff();
  const { page, problems } = await openWithStoredHandOff(host, payload);
  const stream = await host.nextStream();

  // The other triggers deliver the same hand-off again: nothing more starts.
  await host.fire("action://selected", payload);
  await page.evaluate(
    (text) => {
      window.dispatchEvent(new Event("focus"));
      window.dispatchEvent(new StorageEvent("storage", { key: "velnara.pendingAction", newValue: text }));
      document.dispatchEvent(new Event("visibilitychange"));
    },
    JSON.stringify({ version: 1, payload }),
  );
  await page.waitForTimeout(300);
  assert.equal(host.invokes("send_chat").length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("velnara.pendingAction")), null);

  const { request } = stream;
  assert.equal(request.stream, true);
  assert.equal(request.modelProfileId, MODEL_A);
  for (const id of [request.requestId, request.sessionId, ...request.messages.map((m) => m.id)]) assert.match(id, UUID);
  const [system, user] = request.messages;
  assert.equal(request.messages.length, 2);
  assert.deepEqual(
    { role: system.role, hidden: system.hidden, content: system.content, displayContent: system.displayContent },
    { role: "system", hidden: true, content: [{ type: "text", text: EXPLAIN.systemPrompt }], displayContent: null },
  );
  assert.deepEqual(
    {
      role: user.role,
      hidden: user.hidden,
      content: user.content,
      displayContent: user.displayContent,
      modelName: user.modelName,
    },
    {
      role: "user",
      hidden: false,
      content: [{ type: "text", text: "请解释以下文本：\n零信任\n（来自 Notepad）" }],
      displayContent: "零信任",
      modelName: null,
    },
  );
  // The list shows the selected text, not the prompt, and the title comes from it.
  await page.waitForSelector("#messages .message-user");
  assert.equal(await page.textContent("#messages .message-user .message-body"), "零信任");
  assert.equal(await page.textContent("#conversation-title"), "零信任");
  assert.equal(
    JSON.parse(await page.evaluate(() => localStorage.getItem("velnara.selection"))).context.id,
    payload.selection.context.id,
  );

  await stream.complete("好");
  assert.deepEqual(problems, []);
  await page.close();
});

test("streaming grows the answer, then the session is stored and the history read again", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await host.fire("action://selected", handOff());
  const stream = await host.nextStream();

  await page.waitForSelector("#messages .is-streaming .typing-indicator");
  assert.match(await page.textContent("#messages .is-streaming .message-meta"), /生成中/);
  assert.equal(await page.isVisible("#stop-button"), true);
  assert.equal(await page.isVisible("#send-button"), false);

  await stream.delta("reasoning", "先想**一下**");
  await stream.delta("content", "第一段");
  await page.waitForSelector("#messages .is-streaming details.reasoning");
  // A panel opened while streaming stays open on the finished answer.
  await page.click("#messages .is-streaming details.reasoning summary");
  await stream.delta("content", "，第二段");
  await stream.delta("content", "\n\n```js\nlet x = 1;\n```");
  await page.waitForFunction(() => document.querySelector("#messages .is-streaming pre code.language-js"));
  assert.equal(await page.textContent("#messages .is-streaming .message-body p"), "第一段，第二段");
  assert.equal(await page.textContent("#messages .is-streaming details.reasoning strong"), "一下");

  const mark = host.calls.length;
  await stream.complete("第一段，第二段", "先想一下");
  const stored = await host.waitFor((call, i) => i >= mark && call.cmd === "upsert_session");
  await host.waitFor((call, i) => i > host.calls.indexOf(stored) && call.cmd === "list_history");
  const answer = stored.args.session.messages.at(-1);
  assert.equal(answer.role, "assistant");
  assert.equal(answer.modelName, "Nova 3.5");
  assert.deepEqual(answer.content, [{ type: "text", text: "第一段，第二段" }]);
  assert.deepEqual(
    stored.args.session.variants.map((v) => [v.messageId, v.reasoning]),
    [[answer.id, "先想一下"]],
  );
  assert.equal(stored.args.session.selectedVariantId, stored.args.session.variants[0].id);

  await page.waitForSelector("#messages .is-streaming", { state: "detached" });
  assert.equal(await page.getAttribute("#messages .message-assistant details.reasoning", "open"), "");
  assert.equal(await page.isVisible("#send-button"), true);
  assert.deepEqual(problems, []);
  await page.close();
});

test("stop, an error event and a failed store end the request visibly", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await host.fire("action://selected", handOff());
  let stream = await host.nextStream();
  await stream.delta("content", "半截回答");
  await page.click("#stop-button");
  const cancel = await host.waitFor((call) => call.cmd === "cancel_request");
  assert.deepEqual(cancel.args, { requestId: stream.request.requestId });
  await stream.cancel();
  await page.waitForFunction(() => document.querySelector("#request-status").textContent === "已停止");
  assert.equal(await page.locator("#messages .message-assistant").count(), 0, "no partial answer");
  assert.equal(await page.getAttribute("#request-status", "class"), "request-status");

  // An error event marks the request failed; the later failure of the call changes nothing.
  await page.fill("#composer-input", "再试一次");
  await page.press("#composer-input", "Enter");
  stream = await host.nextStream();
  await stream.error("The AI service could not be reached.");
  await page.waitForSelector("#request-status.is-error");
  assert.equal(await page.textContent("#request-status"), "The AI service could not be reached.");

  // send_chat refused before any event: its text is the status.
  await page.fill("#composer-input", "第三次");
  await page.press("#composer-input", "Enter");
  stream = await host.nextStream();
  stream.fail({ code: "invalidInput", message: "The request is invalid." });
  await page.waitForFunction(() => document.querySelector("#request-status").textContent === "The request is invalid.");

  // A store that fails is shown, not passed over.
  host.replies.upsert_session = reject({ code: "historyUnavailable", message: "Conversation history is unavailable." });
  await page.fill("#composer-input", "第四次");
  await page.press("#composer-input", "Enter");
  stream = await host.nextStream();
  await stream.complete("答案");
  await page.waitForSelector("#toast.is-visible.is-error");
  assert.equal(await page.textContent("#toast"), "Conversation history is unavailable.");
  assert.deepEqual(problems, []);
  await page.close();
});

test("regenerate adds a variant; copy and replace act on the variant shown", async () => {
  const host = chatHost({
    replies: {
      copy_text: null,
      replace_selection: { method: "clipboardCopy", replaced: false, message: "已复制到剪贴板。" },
    },
  });
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await host.fire("action://selected", handOff());
  await (await host.nextStream()).complete("答案一");
  await page.waitForSelector("#messages .message-assistant");
  assert.equal(await page.locator(".variant-tabs").count(), 0, "one variant: no tabs");

  await page.click('#messages .message-assistant [data-message-action="retry"]');
  const retry = await host.nextStream();
  assert.deepEqual(
    retry.request.messages.map((m) => m.role),
    ["system", "user"],
    "up to the user message before the answer",
  );
  // The earlier answer stays in place while the new one streams at the end.
  await retry.delta("content", "答案");
  assert.equal(
    (await page.textContent("#messages .message-assistant:not(.is-streaming) .message-body")).trim(),
    "答案一",
  );
  await retry.complete("答案二");
  await page.waitForFunction(() => document.querySelectorAll(".variant-tab").length === 2);
  assert.deepEqual(
    await page.$$eval(".variant-tab", (tabs) =>
      tabs.map((t) => [t.textContent, t.getAttribute("aria-selected"), t.classList.contains("is-active")]),
    ),
    [
      ["1", "false", false],
      ["2", "true", true],
    ],
  );
  assert.equal((await page.textContent("#messages .message-assistant .message-body")).trim(), "答案二");

  let mark = host.calls.length;
  await page.click(".variant-tab >> text=1");
  await host.waitFor((call, i) => i >= mark && call.cmd === "upsert_session");
  assert.equal((await page.textContent("#messages .message-assistant .message-body")).trim(), "答案一");

  // A second answer takes the session-wide choice: the first shows its newest
  // variant again while its own content is still the one chosen before.
  await page.fill("#composer-input", "继续");
  await page.press("#composer-input", "Enter");
  await (await host.nextStream()).complete("答案三");
  await page.waitForFunction(() => document.querySelectorAll("#messages .message-assistant").length === 2);
  const first = page.locator("#messages .message-assistant").first();
  assert.equal((await first.locator(".message-body").textContent()).trim(), "答案二");
  mark = host.calls.length;
  await first.locator('[data-message-action="copy"]').click();
  await first.locator('[data-message-action="replace"]').click();
  const copy = await host.waitFor((call, i) => i >= mark && call.cmd === "copy_text");
  const replace = await host.waitFor((call, i) => i >= mark && call.cmd === "replace_selection");
  assert.deepEqual(copy.args, { text: "答案二" });
  assert.deepEqual(replace.args, { selectionId: "44444444-4444-4444-8444-444444444444", text: "答案二" });
  await page.waitForFunction(() => document.querySelector("#toast").textContent === "已复制到剪贴板。");

  // Copying the conversation uses the shown texts and the selected text as the user's entry.
  mark = host.calls.length;
  await page.click("#copy-chat");
  const whole = await host.waitFor((call, i) => i >= mark && call.cmd === "copy_text");
  assert.equal(whole.args.text, "你:\n零信任\n\nNova 3.5:\n答案二\n\n你:\n继续\n\nNova 3.5:\n答案三");

  // Deleting a message stores the session without it.
  mark = host.calls.length;
  await page.locator("#messages .message-user").nth(1).locator('[data-message-action="delete"]').click();
  const stored = await host.waitFor((call, i) => i >= mark && call.cmd === "upsert_session");
  assert.equal(stored.args.session.messages.filter((m) => m.role === "user").length, 1);
  assert.equal(invokesAfter(host, 0, "send_chat").length, 3);
  assert.deepEqual(problems, []);
  await page.close();
});

// What the user does right before or right after an answer completes, each
// done in one task with the answer's event: the answer's store waits for the
// next frame, and a hidden window draws none for up to 100 ms.
const OLD_SESSION = {
  id: "55555555-5555-4555-8555-555555555555",
  title: "旧对话",
  modelProfileId: MODEL_A,
  messages: [],
  variants: [],
  selectedVariantId: null,
  selectionContext: null,
  sourceApplication: null,
  isPrivate: false,
  createdAtMs: 1,
  updatedAtMs: 1,
};

const INTERVENTIONS = [
  // [name, what the page shows once it took effect, checked in the page]
  ["new chat", () => document.querySelector("#conversation-title").textContent === "新对话"],
  ["history row", () => document.querySelector("#conversation-title").textContent === "旧对话"],
  ["hand-off", () => document.querySelector("#conversation-title").textContent === "零信任"],
  ["send", () => true],
];

function inPage([steps, completed, handOffText]) {
  const act = {
    complete: () => globalThis.__velnaraMock.fire("chat://completed", completed),
    "new chat": () => document.querySelector("#new-chat").click(),
    "history row": () => document.querySelector("#history-list .history-open").click(),
    "hand-off": () => globalThis.__velnaraMock.fire("action://selected", handOffText),
    send: () => {
      const input = document.querySelector("#composer-input");
      input.value = "下一个问题";
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    },
  };
  // A hidden window draws no frame.
  window.requestAnimationFrame = () => 0;
  for (const step of steps) act[step]();
}

// The first question asked from the composer, with an older conversation in
// the history to go to.
async function askBesideOldSession() {
  const host = chatHost({
    replies: {
      list_history: [{ id: OLD_SESSION.id, title: "旧对话", preview: "", updatedAtMs: 1, sourceApplication: null }],
      load_session: OLD_SESSION,
    },
  });
  const asked = await askFromComposer(browser, "第一个问题", host);
  await asked.page.waitForSelector("#history-list .history-open", { state: "attached" });
  return asked;
}

test("an answer is stored as it completed whatever the user does in the frame after it", async () => {
  for (const [name, shown] of INTERVENTIONS) {
    const { host, page, problems, stream } = await askBesideOldSession();
    const completed = JSON.stringify({
      type: "completed",
      requestId: stream.request.requestId,
      sessionId: stream.request.sessionId,
      content: "第一个答案",
      reasoning: "",
    });
    await page.evaluate(inPage, [["complete", name], completed, JSON.stringify(handOff())]);
    await page.waitForFunction(shown);

    const stored = host.invokes("upsert_session").map((call) => call.args.session);
    const first = (await host.waitFor((call) => call.cmd === "upsert_session")).args.session;
    assert.equal(first.id, stream.request.sessionId, name);
    assert.deepEqual(
      first.messages.map((m) => [m.role, m.content[0]?.text]),
      [
        ["system", FREE_CHAT],
        ["user", "第一个问题"],
        ["assistant", "第一个答案"],
      ],
      name,
    );
    assert.equal(stored.filter((s) => s.id !== first.id).length, 0, `${name}: nothing else stored`);
    if (name === "send") {
      // The next question goes with the answer, and is stored with its own answer only.
      const next = await host.nextStream();
      assert.deepEqual(next.request.messages.map((m) => m.content[0].text).slice(1), [
        "第一个问题",
        "第一个答案",
        "下一个问题",
      ]);
      const mark = host.calls.length;
      await next.complete("第二个答案");
      const again = await host.waitFor((call, i) => i >= mark && call.cmd === "upsert_session");
      assert.equal(again.args.session.messages.length, 5);
    }
    assert.deepEqual(problems, [], name);
    await page.close();
  }
});

test("an answer that completes after the user left its conversation is neither shown nor stored", async () => {
  for (const [name, shown] of INTERVENTIONS) {
    const { host, page, problems, stream } = await askBesideOldSession();
    await page.evaluate(inPage, [[name], "", JSON.stringify(handOff())]);
    await page.waitForFunction(shown);
    await stream.complete("第一个答案");
    await page.waitForTimeout(300);
    const stored = host.invokes("upsert_session").map((call) => call.args.session);
    if (name === "send") {
      // A send while the answer streams is not made: the answer is stored alone.
      assert.equal(host.invokes("send_chat").length, 1);
      assert.equal(await page.inputValue("#composer-input"), "下一个问题");
      assert.deepEqual(
        stored.map((s) => s.messages.map((m) => m.role)),
        [["system", "user", "assistant"]],
      );
    } else {
      assert.deepEqual(stored, [], name);
      assert.equal(await page.locator("#messages .message-assistant:not(.is-streaming)").count(), 0, name);
    }
    assert.deepEqual(problems, [], name);
    await page.close();
  }
});

test("while a request runs, retry and edit are disabled on every message and enabled when it ends", async () => {
  const { host, page, problems, stream } = await askFromComposer(browser, "第一个问题");
  await stream.complete("第一个答案");
  await page.waitForSelector("#messages .message-assistant:not(.is-streaming)");
  const held = () =>
    page.$$eval('#messages [data-message-action="retry"], #messages [data-message-action="edit"]', (buttons) =>
      buttons.map((b) => [b.dataset.messageAction, b.disabled, b.title]),
    );
  assert.deepEqual(await held(), [
    ["edit", false, "编辑并重新发送"],
    ["retry", false, "重新生成"],
  ]);

  await page.fill("#composer-input", "第二个问题");
  await page.press("#composer-input", "Enter");
  const next = await host.nextStream();
  await next.delta("content", "流");
  await page.waitForSelector("#messages .is-streaming .message-body p");
  assert.deepEqual(await held(), [
    ["edit", true, "编辑并重新发送"],
    ["retry", true, "重新生成"],
    ["edit", true, "编辑并重新发送"],
  ]);
  // The guard stays: a click that reaches the buttons anyway changes nothing.
  await page.evaluate(() =>
    document.querySelectorAll('#messages [data-message-action="retry"]').forEach((b) => {
      b.disabled = false;
      b.click();
    }),
  );
  await page.waitForTimeout(200);
  assert.equal(host.invokes("send_chat").length, 2);
  assert.equal(await page.locator("#messages .message").count(), 4);

  await next.complete("第二个答案");
  await page.waitForSelector("#messages .is-streaming", { state: "detached" });
  assert.ok((await held()).every(([, disabled]) => !disabled));
  assert.deepEqual(problems, []);
  await page.close();
});
