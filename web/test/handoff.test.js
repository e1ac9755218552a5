import { test, describe, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { installDom } from "./support/dom.mjs";
import {
  PENDING_ACTION_KEY,
  PendingActionInbox,
  bindHandOffTriggers,
  consumeAction,
  consumeStoredAction,
  decodePendingAction,
  encodePendingAction,
  handOffKey,
  isFreshHandOff,
} from "../src/shared/index.js";

const NOW = 1_700_000_000_000;
const handOff = ({ selectionId = "sel-1", actionId = "aiExplain", capturedAtMs = NOW } = {}) => ({
  action: { id: actionId, label: "解释" },
  selection: {
    context: { id: selectionId, selection: "text", capturedAtMs },
    anchor: { left: 0, top: 0, right: 1, bottom: 1 },
  },
});

describe("envelope", () => {
  test("is one line, version first, payload members in order, and reads back", () => {
    const payload = handOff();
    const text = encodePendingAction(payload);
    assert.equal(text, `{"version":1,"payload":${JSON.stringify(payload)}}`);
    assert.ok(text.indexOf('"action"') < text.indexOf('"selection"'));
    assert.deepEqual(decodePendingAction(text), payload);
  });

  test("decoding accepts a bare payload and refuses everything that is not a hand-off", () => {
    const payload = handOff();
    assert.deepEqual(decodePendingAction(JSON.stringify(payload)), payload);
    // another version is read as a bare payload
    assert.equal(decodePendingAction(JSON.stringify({ version: 2, payload })), null);
    assert.deepEqual(decodePendingAction(JSON.stringify({ version: 2, ...payload })), { version: 2, ...payload });
    const refused = [
      null,
      "",
      "{",
      "null",
      "42",
      '"text"',
      JSON.stringify({ version: 1, payload: null }),
      JSON.stringify({ action: { id: 1 }, selection: payload.selection }),
      JSON.stringify({ action: payload.action, selection: { context: null } }),
      JSON.stringify({ action: payload.action, selection: { context: { id: "s", capturedAtMs: "1" } } }),
      JSON.stringify({ action: payload.action, selection: { context: { capturedAtMs: 1 } } }),
    ];
    for (const text of refused) assert.equal(decodePendingAction(text), null, String(text));
  });

  test("freshness covers 0 to 15,000 ms of age, both ends included", () => {
    const cases = [
      [NOW, true],
      [NOW - 15_000, true],
      [NOW - 15_001, false],
      [NOW + 1, false],
      [Number.NaN, false],
      [Number.POSITIVE_INFINITY, false],
    ];
    for (const [capturedAtMs, fresh] of cases)
      assert.equal(isFreshHandOff(handOff({ capturedAtMs }), NOW), fresh, String(capturedAtMs));
    assert.equal(isFreshHandOff({ action: { id: "a" } }, NOW), false);
    assert.equal(isFreshHandOff(null, NOW), false);
  });

  test("the delivery key is selection id and action id", () => {
    assert.equal(handOffKey(handOff({ selectionId: "s9", actionId: "aiAsk" })), "s9:aiAsk");
  });
});

describe("PendingActionInbox", () => {
  test("starts each hand-off once; another action or capture starts again; stale ones never", async () => {
    const inbox = new PendingActionInbox();
    const started = [];
    const start = async (payload) => started.push(handOffKey(payload));
    assert.equal(await inbox.deliver(handOff(), start, NOW + 15_000), true);
    assert.equal(await inbox.deliver(handOff(), start, NOW + 1), false);
    assert.equal(await inbox.deliver(handOff({ actionId: "aiTranslate" }), start, NOW), true);
    assert.equal(await inbox.deliver(handOff({ selectionId: "sel-2" }), start, NOW), true);
    assert.equal(await inbox.deliver(handOff({ selectionId: "sel-3" }), start, NOW + 15_001), false);
    assert.equal(await inbox.deliver(handOff({ selectionId: "sel-4" }), start, NOW - 1), false);
    assert.deepEqual(started, ["sel-1:aiExplain", "sel-1:aiTranslate", "sel-2:aiExplain"]);
  });

  test("a malformed payload is refused without a thrown error", async () => {
    const inbox = new PendingActionInbox();
    for (const payload of [
      null,
      {},
      { action: { id: "a" } },
      { action: null, selection: { context: { id: "s", capturedAtMs: NOW } } },
      "text",
    ]) {
      assert.equal(await inbox.deliver(payload, () => assert.fail("started"), NOW), false);
    }
    assert.equal(inbox.handledKeys.size, 0);
  });

  test("the 129th hand-off evicts the first", async () => {
    const inbox = new PendingActionInbox();
    const start = async () => {};
    for (let i = 0; i < 129; i += 1) await inbox.deliver(handOff({ selectionId: `sel-${i}` }), start, NOW);
    assert.equal(inbox.handledKeys.size, 128);
    assert.equal(inbox.handledKeys.has("sel-0:aiExplain"), false);
    assert.equal(inbox.handledKeys.has("sel-1:aiExplain"), true);
    assert.equal(await inbox.deliver(handOff({ selectionId: "sel-0" }), start, NOW), true);
    assert.equal(await inbox.deliver(handOff({ selectionId: "sel-2" }), start, NOW), false);

    const tiny = new PendingActionInbox(0);
    await tiny.deliver(handOff({ selectionId: "a" }), start, NOW);
    await tiny.deliver(handOff({ selectionId: "b" }), start, NOW);
    assert.deepEqual([...tiny.handledKeys], ["b:aiExplain"]);
  });

  test("the key is held during a slow start and freed when the start fails", async () => {
    const inbox = new PendingActionInbox();
    let finish;
    const slow = inbox.deliver(handOff(), () => new Promise((resolve) => (finish = resolve)), NOW);
    assert.equal(await inbox.deliver(handOff(), async () => assert.fail("second start"), NOW), false);
    finish();
    assert.equal(await slow, true);

    const failing = new PendingActionInbox();
    await assert.rejects(
      failing.deliver(
        handOff(),
        async () => {
          throw new Error("no model");
        },
        NOW,
      ),
      /no model/,
    );
    assert.equal(await failing.deliver(handOff(), async () => {}, NOW), true);
  });
});

describe("chat page triggers", () => {
  let page;
  beforeEach(() => {
    page = installDom();
  });
  afterEach(() => page.restore());

  // The chat page's consumeStoredAction / consumeAction, around a fresh inbox.
  function chatPage(start) {
    const inbox = new PendingActionInbox();
    const consumeStored = (text) => consumeStoredAction(inbox, start, text);
    const unbind = bindHandOffTriggers(page.window, consumeStored);
    return { inbox, unbind, onActionSelected: (payload) => consumeAction(inbox, start, payload) };
  }

  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  test("storage, focus and the event together start one conversation", async () => {
    const started = [];
    const chat = chatPage(async (payload) => {
      await settle();
      started.push(handOffKey(payload));
    });
    const payload = handOff({ capturedAtMs: Date.now() });
    const text = encodePendingAction(payload);
    localStorage.setItem(PENDING_ACTION_KEY, text);
    page.window.dispatchEvent(new page.window.StorageEvent("storage", { key: PENDING_ACTION_KEY, newValue: text }));
    page.window.dispatchEvent(new page.window.FocusEvent("focus"));
    const fromEvent = chat.onActionSelected(JSON.parse(JSON.stringify(payload)));
    await fromEvent;
    await settle();
    await settle();
    assert.deepEqual(started, ["sel-1:aiExplain"]);
    assert.equal(localStorage.getItem(PENDING_ACTION_KEY), null);
    chat.unbind();
  });

  test("an undecodable stored value stays and starts nothing; a removal does nothing", async () => {
    const chat = chatPage(async () => assert.fail("started"));
    localStorage.setItem(PENDING_ACTION_KEY, "{");
    page.window.dispatchEvent(new page.window.FocusEvent("focus"));
    page.window.dispatchEvent(new page.window.StorageEvent("storage", { key: PENDING_ACTION_KEY, newValue: null }));
    page.document.dispatchEvent(new page.window.Event("visibilitychange"));
    await settle();
    assert.equal(localStorage.getItem(PENDING_ACTION_KEY), "{");
    chat.unbind();
  });

  test("a stale stored hand-off is removed without a start", async () => {
    const chat = chatPage(async () => assert.fail("started"));
    localStorage.setItem(PENDING_ACTION_KEY, encodePendingAction(handOff({ capturedAtMs: Date.now() - 60_000 })));
    page.window.dispatchEvent(new page.window.FocusEvent("focus"));
    await settle();
    assert.equal(localStorage.getItem(PENDING_ACTION_KEY), null);
    chat.unbind();
  });

  test("a failed start is retried only by a later identical event", async () => {
    let attempts = 0;
    const chat = chatPage(async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("send failed");
    });
    const payload = handOff({ capturedAtMs: Date.now() });
    localStorage.setItem(PENDING_ACTION_KEY, encodePendingAction(payload));
    page.window.dispatchEvent(new page.window.FocusEvent("focus"));
    await settle();
    assert.equal(attempts, 1);
    assert.equal(localStorage.getItem(PENDING_ACTION_KEY), null);
    assert.equal(await chat.onActionSelected(payload), true);
    assert.equal(attempts, 2);
    chat.unbind();
  });
});
