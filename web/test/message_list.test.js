import { test } from "node:test";
import assert from "node:assert/strict";
import { installDom } from "./support/dom.mjs";
import { ChatStore } from "../src/chat/chat_store.js";
import { MessageList } from "../src/chat/message_view.js";

const text = (value) => [{ type: "text", text: value }];
const userMessage = (id, value) => ({
  id,
  role: "user",
  content: text(value),
  displayContent: null,
  hidden: false,
  modelName: null,
  createdAtMs: 1,
});
const session = (id, ...messages) => ({
  id,
  title: id,
  modelProfileId: "m",
  messages,
  variants: [],
  selectedVariantId: null,
  selectionContext: null,
});

test("the message list draws from the store: a change as its step ends, streamed pieces once a frame", async () => {
  const page = installDom();
  const frames = [];
  globalThis.requestAnimationFrame = (callback) => frames.push(callback);
  const runFrames = () => frames.splice(0).forEach((callback) => callback());
  try {
    const store = new ChatStore();
    const list = document.createElement("main");
    document.body.append(list);
    const elements = { messages: list, copyChat: document.createElement("button") };
    new MessageList({ store, commands: {}, elements, notices: {}, page: {} });
    const bubble = () => list.querySelector(":scope > .is-streaming");
    const delta = (kind, value) => store.dispatch({ type: "delta", requestId: "r1", kind, text: value });

    store.dispatch({ type: "load", session: session("s1", userMessage("u1", "question")) });
    store.dispatch({ type: "requestStarted", requestId: "r1", modelName: "Nova" });
    assert.equal(list.children.length, 0, "drawn once the step ends");
    await Promise.resolve();
    assert.equal(list.querySelector(":scope > .message-user .message-body").textContent, "question");
    assert.ok(bubble().querySelector(".typing-indicator"), "the bubble is drawn as the request starts");

    runFrames();
    delta("reasoning", "why");
    delta("content", "# Hel");
    delta("content", "lo");
    assert.ok(bubble().querySelector(".typing-indicator"), "nothing is drawn before the frame");
    assert.equal(frames.length, 1, "one frame for every piece before it");
    runFrames();
    assert.equal(bubble().querySelector(":scope > .message-body > h1").textContent, "Hello");

    // Pieces and the end in one task: the bubble, grown by them, becomes the
    // answer, with the reasoning panel opened while it streamed.
    const streamed = bubble();
    store.dispatch({ type: "reasoningToggled", key: "request:r1", open: true });
    delta("content", "\n\nworld");
    const answer = { ...userMessage("a1", "# Hello\n\nworld"), role: "assistant", modelName: "Nova" };
    const variant = { id: "v1", messageId: "a1", content: answer.content, reasoning: "why", createdAtMs: 1 };
    store.dispatch({ type: "completed", requestId: "r1", assistant: answer, variant });
    await Promise.resolve();
    const article = list.querySelector(':scope > [data-message-id="a1"]');
    assert.equal(bubble(), null);
    assert.equal(article, streamed, "the bubble's node stays");
    assert.equal(article.querySelector(":scope > .message-body > h1").textContent, "Hello");
    assert.equal(article.querySelector(":scope > .message-body > p").textContent, "world");
    assert.equal(article.querySelector(":scope > details.reasoning").open, true);
    const drawn = list.innerHTML;
    runFrames();
    assert.equal(list.innerHTML, drawn, "the frame left behind draws nothing");

    // Another conversation opened replaces every article.
    store.dispatch({ type: "load", session: session("s2", userMessage("u2", "other")) });
    await Promise.resolve();
    assert.deepEqual(
      [...list.children].map((node) => node.dataset.messageId),
      ["u2"],
    );
  } finally {
    page.restore();
  }
});
