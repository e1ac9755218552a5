import { test } from "node:test";
import assert from "node:assert/strict";
import {
  initialConversationState,
  reduceConversation,
  chooseSessionModel,
  cutForEdit,
  cutForRegenerate,
  streamedSince,
} from "../src/chat/conversation_state.js";

const text = (value) => [{ type: "text", text: value }];
const message = (id, role, value, createdAtMs = 10) => ({
  id,
  role,
  content: text(value),
  displayContent: null,
  hidden: false,
  modelName: null,
  createdAtMs,
});
const variant = (id, messageId, value, createdAtMs = 20) => ({
  id,
  messageId,
  content: text(value),
  reasoning: "",
  createdAtMs,
});

function sampleSession() {
  return {
    id: "s1",
    title: "t",
    modelProfileId: "m1",
    messages: [
      { ...message("sys", "system", "prompt"), hidden: true },
      message("u1", "user", "q1"),
      { ...message("a1", "assistant", "second"), modelName: "Old" },
      message("u2", "user", "q2"),
      message("a2", "assistant", "answer 2"),
    ],
    variants: [variant("v1", "a1", "first"), variant("v2", "a1", "second"), variant("v3", "a2", "answer 2")],
    selectedVariantId: "v3",
    selectionContext: null,
    sourceApplication: null,
    isPrivate: false,
    createdAtMs: 1,
    updatedAtMs: 1,
  };
}

const loaded = () => reduceConversation(initialConversationState(), { type: "load", session: sampleSession() });
const running = (variantMessageId) =>
  reduceConversation(loaded(), { type: "requestStarted", requestId: "r1", variantMessageId });

test("actions bound to another request, or arriving with none active, change nothing", () => {
  const stale = [
    { type: "delta", requestId: "r0", kind: "content", text: "x" },
    { type: "completed", requestId: "r0", assistant: message("n", "assistant", "x"), variant: variant("vn", "n", "x") },
    { type: "cancelled", requestId: "r0" },
    { type: "failed", requestId: "r0", message: "boom" },
  ];
  for (const action of stale) {
    const state = running();
    assert.equal(reduceConversation(state, action), state, `${action.type} of another request`);
    const idle = loaded();
    assert.equal(reduceConversation(idle, { ...action, requestId: null }), idle, `${action.type} with no request`);
  }
});

test("session-bound actions without a session change nothing; unknown actions neither", () => {
  const empty = initialConversationState();
  for (const action of [
    { type: "appendMessage", message: message("x", "user", "x") },
    { type: "removeMessage", messageId: "u1" },
    { type: "selectVariant", variantId: "v1" },
    { type: "bogus" },
  ]) {
    assert.equal(reduceConversation(empty, action), empty, action.type);
  }
});

test("a request runs from requestStarted through deltas to its end", () => {
  let state = running();
  assert.deepEqual(
    { status: state.status, requestId: state.requestId, variantMessageId: state.variantMessageId, error: state.error },
    { status: "sending", requestId: "r1", variantMessageId: null, error: null },
  );
  state = reduceConversation(state, { type: "delta", requestId: "r1", kind: "content", text: "Hel" });
  state = reduceConversation(state, { type: "delta", requestId: "r1", kind: "reasoning", text: "think" });
  state = reduceConversation(state, { type: "delta", requestId: "r1", kind: "content", text: "lo" });
  const other = reduceConversation(state, { type: "delta", requestId: "r1", kind: "other", text: "ignored" });
  assert.equal(state.status, "streaming");
  assert.equal(state.streamedContent, "Hello");
  assert.equal(state.streamedReasoning, "think");
  assert.deepEqual(other, state, "another kind only sets the status");

  const cancelled = reduceConversation(state, { type: "cancelled", requestId: "r1" });
  assert.equal(cancelled.status, "cancelled");
  assert.equal(cancelled.requestId, null);
  assert.equal(cancelled.streamedContent, "Hello", "streamed text stays until the next request");
  assert.equal(
    reduceConversation(cancelled, { type: "failed", requestId: "r1", message: "late" }),
    cancelled,
    "the second ending of a request is a no-op",
  );
  const restarted = reduceConversation(cancelled, { type: "requestStarted", requestId: "r2" });
  assert.equal(restarted.streamedContent, "");
  assert.equal(restarted.streamedReasoning, "");

  const failed = reduceConversation(state, { type: "failed", requestId: "r1", message: "boom" });
  assert.deepEqual([failed.status, failed.error, failed.requestId], ["error", "boom", null]);
  assert.equal(reduceConversation(failed, { type: "requestStarted", requestId: "r3" }).error, null);
});

test("completed appends a new answer, or rewrites the regenerated one, and chooses its variant", () => {
  const assistant = { ...message("n1", "assistant", "fresh", 99), modelName: "Nova" };
  const fresh = variant("vn", "n1", "fresh", 99);
  const before = running();
  const appended = reduceConversation(before, { type: "completed", requestId: "r1", assistant, variant: fresh });
  assert.equal(appended.session.messages.at(-1), assistant);
  assert.equal(appended.session.variants.at(-1), fresh);
  assert.equal(appended.session.selectedVariantId, "vn");
  assert.equal(appended.session.updatedAtMs, 99);
  assert.deepEqual([appended.status, appended.requestId, appended.streamedContent], ["completed", null, ""]);
  assert.equal(before.session.messages.length, 5, "the earlier state value is untouched");
  assert.equal(before.session.variants.length, 3);

  const regenerated = reduceConversation(running("a1"), {
    type: "completed",
    requestId: "r1",
    assistant,
    variant: fresh,
  });
  const a1 = regenerated.session.messages.find((m) => m.id === "a1");
  assert.equal(regenerated.session.messages.length, 5);
  assert.deepEqual(
    { content: a1.content, modelName: a1.modelName, createdAtMs: a1.createdAtMs, role: a1.role },
    { content: assistant.content, modelName: "Nova", createdAtMs: 99, role: "assistant" },
  );
  assert.equal(regenerated.session.variants.at(-1).messageId, "a1");
  assert.equal(regenerated.session.selectedVariantId, "vn");

  // The regenerated message was deleted while the request ran.
  let gone = reduceConversation(running("a1"), { type: "removeMessage", messageId: "a1" }, 5);
  gone = reduceConversation(gone, { type: "completed", requestId: "r1", assistant, variant: fresh });
  assert.deepEqual(
    gone.session.messages.map((m) => m.id),
    ["sys", "u1", "u2", "a2"],
  );
  assert.equal(gone.session.variants.at(-1).messageId, "a1");
  assert.equal(gone.session.selectedVariantId, "vn");
});

test("appendMessage, removeMessage and selectVariant", () => {
  const appended = reduceConversation(loaded(), { type: "appendMessage", message: message("u3", "user", "q3", 77) });
  assert.equal(appended.session.messages.at(-1).id, "u3");
  assert.equal(appended.session.updatedAtMs, 77);

  const removedChosen = reduceConversation(loaded(), { type: "removeMessage", messageId: "a2" }, 500);
  assert.deepEqual(
    removedChosen.session.variants.map((v) => v.id),
    ["v1", "v2"],
  );
  assert.equal(removedChosen.session.selectedVariantId, null);
  assert.equal(removedChosen.session.updatedAtMs, 500);
  const removedOther = reduceConversation(loaded(), { type: "removeMessage", messageId: "a1" }, 500);
  assert.equal(removedOther.session.selectedVariantId, "v3");
  assert.deepEqual(
    removedOther.session.variants.map((v) => v.id),
    ["v3"],
  );

  const state = running();
  assert.equal(reduceConversation(state, { type: "selectVariant", variantId: "nope" }), state);
  const chosen = reduceConversation(state, { type: "selectVariant", variantId: "v1" }, 600);
  const a1 = chosen.session.messages.find((m) => m.id === "a1");
  assert.deepEqual([a1.content[0].text, a1.createdAtMs, a1.modelName], ["first", 20, "Old"]);
  assert.equal(chosen.session.selectedVariantId, "v1");
  assert.equal(chosen.session.updatedAtMs, 600);
  assert.equal(chosen.requestId, "r1", "the request goes on");
  assert.equal(
    chosen.session.messages.find((m) => m.id === "a2"),
    state.session.messages.find((m) => m.id === "a2"),
  );
});

test("load and reset drop the active request", () => {
  const other = { ...sampleSession(), id: "s2" };
  const reloaded = reduceConversation(running(), { type: "load", session: other });
  assert.deepEqual({ ...reloaded, session: null }, initialConversationState());
  assert.equal(reloaded.session, other);
  assert.deepEqual(reduceConversation(running(), { type: "reset" }), initialConversationState());
});

test("direct edits keep the request and cut the session as the edit asks", () => {
  const state = running();
  const chosen = chooseSessionModel(state, "m2");
  assert.equal(chosen.session.modelProfileId, "m2");
  assert.equal(chosen.requestId, "r1");

  const edited = cutForEdit(loaded(), 3, 900);
  assert.deepEqual(
    edited.session.messages.map((m) => m.id),
    ["sys", "u1", "a1"],
  );
  assert.deepEqual(
    edited.session.variants.map((v) => v.id),
    ["v1", "v2"],
  );
  assert.equal(edited.session.selectedVariantId, "v3", "may name a variant that is gone");
  assert.equal(edited.session.updatedAtMs, 900);

  const regen = cutForRegenerate(loaded(), 2, 900);
  assert.deepEqual(
    regen.session.messages.map((m) => m.id),
    ["sys", "u1", "a1"],
  );
  assert.equal(regen.session.selectedVariantId, "v2", "falls back to the last variant of the regenerated answer");
  const keep = cutForRegenerate(reduceConversation(loaded(), { type: "selectVariant", variantId: "v1" }), 4, 900);
  assert.equal(keep.session.selectedVariantId, "v1");
  const bare = loaded();
  bare.session = { ...bare.session, variants: bare.session.variants.filter((v) => v.messageId !== "a1") };
  const none = cutForRegenerate(bare, 2, 900);
  assert.equal(none.session.selectedVariantId, null);
});

test("a request's own state: the model it was sent with, its streamed pieces and its open reasoning panel", () => {
  const piecesAfter = (state, since) => {
    const pieces = streamedSince(state, since);
    return pieces && { content: pieces.content.join(""), reasoning: pieces.reasoning.join("") };
  };
  let state = reduceConversation(loaded(), { type: "requestStarted", requestId: "r1", modelName: "Nova" });
  assert.deepEqual([state.requestModelName, state.streamTail], ["Nova", null]);
  state = reduceConversation(state, { type: "delta", requestId: "r1", kind: "content", text: "He" });
  const drawn = state.streamTail;
  for (const [kind, text] of [
    ["reasoning", "th"],
    ["content", "l"],
    ["content", ""],
    ["other", "x"],
    ["reasoning", "ink"],
    ["content", "lo"],
  ]) {
    state = reduceConversation(state, { type: "delta", requestId: "r1", kind, text });
  }
  // The pieces after a drawn link are the rest of each text, in order.
  assert.deepEqual(piecesAfter(state, drawn), { content: "llo", reasoning: "think" });
  assert.deepEqual(piecesAfter(state, null), { content: state.streamedContent, reasoning: state.streamedReasoning });
  assert.deepEqual(piecesAfter(state, state.streamTail), { content: "", reasoning: "" });
  assert.equal(streamedSince(state, { kind: "content", text: "He", previous: null }), null, "a link of another chain");

  // The panel opened while the answer streams is the answer's once it completes.
  const toggle = (open) => ({ type: "reasoningToggled", key: "request:r1", open });
  state = reduceConversation(state, toggle(true));
  assert.deepEqual(state.expandedReasoning, ["request:r1"]);
  assert.equal(reduceConversation(state, toggle(true)), state, "a panel reopened by a redraw changes nothing");
  const assistant = message("n1", "assistant", "Hello");
  const completion = { type: "completed", requestId: "r1", assistant, variant: variant("vn", "n1", "Hello") };
  const completed = reduceConversation(state, completion);
  assert.deepEqual(completed.expandedReasoning, ["message:n1"]);
  assert.deepEqual([completed.requestModelName, completed.streamTail], [null, null]);
  const regenerated = reduceConversation(reduceConversation(running("a1"), toggle(true)), completion);
  assert.deepEqual(regenerated.expandedReasoning, ["message:a1"], "a regenerated answer's panel is its message's");

  // A request that ends without an answer takes its panel along; a load closes every panel.
  for (const end of [
    { type: "cancelled", requestId: "r1" },
    { type: "failed", requestId: "r1", message: "boom" },
  ]) {
    const other = { type: "reasoningToggled", key: "message:a1", open: true };
    const ended = reduceConversation(reduceConversation(state, other), end);
    assert.deepEqual([ended.expandedReasoning, ended.requestModelName], [["message:a1"], null], end.type);
    assert.deepEqual(reduceConversation(ended, { type: "load", session: sampleSession() }).expandedReasoning, []);
  }
});
