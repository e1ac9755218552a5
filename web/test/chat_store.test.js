import { test } from "node:test";
import assert from "node:assert/strict";
import { ChatStore, initialChatState, reduceChat } from "../src/chat/chat_store.js";

const profile = (id) => ({ id, name: id, model: id });
const settingsWith = (...ids) => ({
  theme: "light",
  capture: { applicationDenylist: [] },
  models: ids.map(profile),
  actions: [],
});
const session = (modelProfileId = "m1") => ({
  id: "s1",
  title: "t",
  modelProfileId,
  messages: [],
  variants: [],
  selectedVariantId: null,
  selectionContext: null,
  sourceApplication: null,
  isPrivate: false,
  createdAtMs: 1,
  updatedAtMs: 1,
});
const image = (n) => ({ type: "image_url", image_url: `data:image/png;base64,${n}`, detail: "auto" });

test("listeners see each change with the state before it; a change of nothing reaches none", () => {
  const store = new ChatStore();
  const seen = [];
  const unsubscribe = store.subscribe((state, previous) => seen.push([state, previous]));
  const first = store.state;
  store.dispatch({ type: "load", session: session() });
  store.dispatch({ type: "requestStarted", requestId: "r1" });
  const started = store.state;
  // Stream events of another request, and unknown actions, leave the state as it is.
  store.dispatch({ type: "delta", requestId: "r0", kind: "content", text: "late" });
  store.dispatch({ type: "cancelled", requestId: "r0" });
  store.dispatch({ type: "noSuchAction" });
  assert.equal(store.state, started);
  assert.equal(seen.length, 2);
  assert.equal(seen[0][1], first);
  assert.equal(seen[1][0], started);
  assert.equal(started.conversation.status, "sending");
  unsubscribe();
  store.dispatch({ type: "delta", requestId: "r1", kind: "content", text: "a" });
  assert.equal(seen.length, 2);
  assert.equal(store.state.conversation.streamedContent, "a");
});

test("the preferred model follows a settings load, not a stored save", () => {
  const cases = [
    ["unknown preferred falls back to the first profile", null, "settingsLoaded", settingsWith("m1", "m2"), "m1"],
    ["a known preferred stays", "m2", "settingsLoaded", settingsWith("m1", "m2"), "m2"],
    ["no profiles: none", "m2", "settingsLoaded", settingsWith(), null],
    ["a stored save keeps it as it was", "gone", "settingsChanged", settingsWith("m1"), "gone"],
  ];
  for (const [name, preferredModelId, type, settings, expected] of cases) {
    const state = reduceChat({ ...initialChatState(), preferredModelId }, { type, settings });
    assert.equal(state.preferredModelId, expected, name);
    assert.equal(state.settings, settings, name);
  }
});

test("a model choice is kept for the next conversation and set on the open one", () => {
  const none = reduceChat(initialChatState(), { type: "chooseModel", modelProfileId: "m2" });
  assert.equal(none.preferredModelId, "m2");
  assert.equal(none.conversation.session, null);
  const open = reduceChat(reduceChat(initialChatState(), { type: "load", session: session("m1") }), {
    type: "chooseModel",
    modelProfileId: "m3",
  });
  assert.equal(open.preferredModelId, "m3");
  assert.equal(open.conversation.session.modelProfileId, "m3");
});

test("edits of the settings copy replace it, never the object read before", () => {
  const before = { ...initialChatState(), settings: settingsWith("m1") };
  const actions = [{ id: "a" }];
  const edited = reduceChat(reduceChat(before, { type: "actionsChanged", actions }), {
    type: "denylistChanged",
    applicationDenylist: ["x.exe"],
  });
  assert.equal(edited.settings.actions, actions);
  assert.deepEqual(edited.settings.capture.applicationDenylist, ["x.exe"]);
  assert.equal(edited.settings.models, before.settings.models);
  assert.deepEqual(before.settings, settingsWith("m1"));
  // Without settings there is nothing to edit.
  assert.equal(reduceChat(initialChatState(), { type: "actionsChanged", actions }).settings, null);
});

test("sent images leave the list; images added while the answer streams stay", () => {
  let state = initialChatState();
  for (const n of [1, 2]) state = reduceChat(state, { type: "imageAdded", image: image(n) });
  const sent = state.pendingImages;
  state = reduceChat(state, { type: "imageAdded", image: image(3) });
  state = reduceChat(state, { type: "imagesSent", images: sent });
  assert.deepEqual(state.pendingImages, [image(3)]);
  state = reduceChat(state, { type: "imageRemoved", index: 0 });
  assert.deepEqual(state.pendingImages, []);
});
