import { test, describe, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { commandManifest, installMockHost, makeBridge, reject } from "./support/mock_bridge.js";
import {
  PREVIEW_FAILURE,
  backendCommands,
  currentWindow,
  emitActionSelected,
  invokeWithRetry,
  isInShell,
  onChatEvent,
  onNavigationRequested,
  onSelectionCaptured,
} from "../src/bridge/index.js";

const notManaged = (field) =>
  `state not managed for field \`${field}\` on command \`get_settings\`. You must call \`.manage()\` before using this command`;

// Runs the operation under a fake clock, one millisecond at a time, and
// reports how long it waited before settling.
async function settleOnFakeClock(operation) {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    let outcome = null;
    operation().then(
      (value) => (outcome = { value }),
      (error) => (outcome = { error }),
    );
    let waited = 0;
    for (;;) {
      for (let i = 0; i < 5; i += 1) await Promise.resolve();
      if (outcome) return { ...outcome, waited };
      if (waited > 10_000) throw new Error("never settled");
      mock.timers.tick(1);
      waited += 1;
    }
  } finally {
    mock.timers.reset();
  }
}

describe("invokeWithRetry", () => {
  test("six state refusals, then the reply after 3,150 ms of waiting", async () => {
    let calls = 0;
    const result = await settleOnFakeClock(() =>
      invokeWithRetry(async () => {
        calls += 1;
        if (calls <= 6) throw notManaged("state");
        return "settings";
      }),
    );
    assert.deepEqual(result, { value: "settings", waited: 3150 });
    assert.equal(calls, 7);
  });

  test("seven refusals reject with the seventh failure", async () => {
    let calls = 0;
    const result = await settleOnFakeClock(() =>
      invokeWithRetry(async () => {
        calls += 1;
        throw { code: "internal", message: `${notManaged("state")}`, attempt: calls };
      }),
    );
    assert.equal(calls, 7);
    assert.equal(result.waited, 3150);
    assert.equal(result.error.attempt, 7);
  });

  test("other failures pass at once", async () => {
    for (const failure of [notManaged("selection"), { code: "settings", message: "broken" }, null, "unknown command"]) {
      let calls = 0;
      const result = await settleOnFakeClock(() =>
        invokeWithRetry(async () => {
          calls += 1;
          throw failure;
        }),
      );
      assert.equal(calls, 1, String(failure));
      assert.equal(result.waited, 0);
      assert.deepEqual(result.error, failure);
    }
  });
});

describe("in the shell", () => {
  let fake;
  beforeEach(() => {
    fake = installMockHost({ label: "toolbar", window: { cursorPosition: { x: 5, y: 6 } } });
  });
  afterEach(() => fake.uninstall());

  // Each wrapper of the command manifest, called with one value per argument,
  // sends exactly those values under the manifest's keys, in order; the
  // wrappers that shape their arguments themselves are listed with what they send.
  test("every wrapper calls its command with exactly the manifest's argument shape", async () => {
    const shaped = {
      setModelCredential: [["m", "sk"], { request: { modelProfileId: "m", secret: "sk" } }],
      captureSelection: [[], { trigger: "manual" }],
    };
    const withWrappers = commandManifest.filter((command) => command.wrapper !== null);
    assert.deepEqual(Object.keys(backendCommands).sort(), withWrappers.map((command) => command.wrapper).sort());
    for (const { name, wrapper, arguments: declared } of withWrappers) {
      const keys = declared.map((argument) => argument.name);
      const [params, sent] = shaped[wrapper] ?? [keys.map((key) => ({ key })), {}];
      if (!(wrapper in shaped)) keys.forEach((key, i) => (sent[key] = params[i]));
      assert.deepEqual(Object.keys(sent), keys, wrapper);
      fake.calls.length = 0;
      await backendCommands[wrapper](...params);
      assert.deepEqual(fake.calls, [{ label: "toolbar", kind: "invoke", cmd: name, args: sent }], wrapper);
    }
  });

  test("the stand-in refuses what the host refuses: an unknown command, a missing argument, a reply for no command", async () => {
    const bridge = globalThis.__VELNARA__;
    await assert.rejects(
      bridge.invoke("cancel_everything"),
      (failure) => failure === "Command cancel_everything not found",
    );
    await assert.rejects(
      bridge.invoke("copy_text", {}),
      (failure) =>
        failure === "invalid args `text` for command `copy_text`: command copy_text missing required key text",
    );
    assert.equal(await bridge.invoke("capture_selection", {}), null);
    assert.throws(() => installMockHost({ replies: { list_action: [] } }), /list_action, which is no command/);
  });

  test("a wrapper resolves with the reply and rejects with the failure value unchanged", async () => {
    fake.replies.list_history = [{ id: "s1" }];
    fake.replies.copy_text = reject({ reason: "clipboardUnavailable", message: "busy" });
    assert.deepEqual(await backendCommands.listHistory(), [{ id: "s1" }]);
    await assert.rejects(backendCommands.copyText("x"), (failure) => {
      assert.deepEqual(failure, { reason: "clipboardUnavailable", message: "busy" });
      return true;
    });
  });

  test("subscriptions hand over the named part of the payload", async () => {
    const seen = [];
    await onSelectionCaptured((payload) => seen.push(["captured", payload]));
    await onNavigationRequested((target) => seen.push(["navigation", target]));
    const unlisten = await onChatEvent((payload) => seen.push(["chat", payload.type]));
    assert.deepEqual(
      fake.calls.filter((call) => call.kind === "listen").map((call) => call.event),
      [
        "selection://captured",
        "navigation://requested",
        "chat://delta",
        "chat://completed",
        "chat://cancelled",
        "chat://error",
      ],
    );
    await fake.fire("selection://captured", { context: { id: "c" } });
    await fake.fire("navigation://requested", { target: "settings" });
    for (const type of ["delta", "completed", "cancelled", "error"]) await fake.fire(`chat://${type}`, { type });
    unlisten();
    await fake.fire("chat://delta", { type: "late" });
    assert.deepEqual(seen, [
      ["captured", { context: { id: "c" } }],
      ["navigation", "settings"],
      ["chat", "delta"],
      ["chat", "completed"],
      ["chat", "cancelled"],
      ["chat", "error"],
    ]);
  });

  test("the window handle carries the label and calls the caller's window", async () => {
    assert.equal(isInShell(), true);
    const win = currentWindow();
    assert.equal(win.label, "toolbar");
    assert.deepEqual(await win.cursorPosition(), { x: 5, y: 6 });
    await win.setAlwaysOnTop(1);
    await emitActionSelected({ action: { id: "a" } });
    assert.deepEqual(fake.calls, [
      { label: "toolbar", kind: "window", op: "cursorPosition" },
      { label: "toolbar", kind: "window", op: "setAlwaysOnTop", value: true },
      { label: "toolbar", kind: "emit", event: "action://selected", payload: { action: { id: "a" } } },
    ]);
  });
});

test("preview mode: commands fail at once with a text, nothing is subscribed", async () => {
  assert.equal(isInShell(), false);
  assert.equal(currentWindow(), null);
  const started = Date.now();
  await assert.rejects(backendCommands.showChat(), (failure) => failure === PREVIEW_FAILURE);
  await assert.rejects(emitActionSelected({}), (failure) => failure === PREVIEW_FAILURE);
  assert.ok(Date.now() - started < 1000);
  const unlisten = await onSelectionCaptured(() => assert.fail("no events in preview"));
  assert.equal(typeof unlisten, "function");
});

// The host's bridge script, run as the host runs it, over a message handler
// that records what it is given.
function hostBridge(label) {
  const source = readFileSync(new URL("../src/bridge/host_bridge.js", import.meta.url), "utf8");
  const posted = [];
  const velnara = {
    postMessage(text) {
      posted.push(JSON.parse(text));
      return Promise.resolve('{"ok":null}');
    },
  };
  const window = { webkit: { messageHandlers: { velnara } } };
  new Function("window", `${source}\ninstallVelnaraBridge(${JSON.stringify(label)});`)(window);
  return { bridge: window.__VELNARA__, deliver: window.__velnara_deliver__, posted };
}

test("the stand-in's bridge has the host bridge's shape and sends the host's messages", async () => {
  const real = hostBridge("chat");
  const sent = [];
  const standIn = makeBridge(
    "chat",
    async (message) => {
      if (message.kind !== "listen") sent.push(message);
      return { ok: null };
    },
    () => {},
  );
  const shape = (value) =>
    typeof value === "object" && value !== null
      ? {
          frozen: Object.isFrozen(value),
          ...Object.fromEntries(Object.keys(value).map((key) => [key, shape(value[key])])),
        }
      : typeof value;
  assert.deepEqual(shape(standIn.bridge), shape(real.bridge));
  assert.equal(real.bridge.label, "chat");

  const calls = async (bridge) => {
    await bridge.invoke("copy_text", { text: "x" });
    await bridge.invoke("list_actions");
    await bridge.emit("action://selected", { action: { id: "a" } });
    await bridge.emit("action://selected");
    for (const op of Object.keys(bridge.window)) await bridge.window[op](op === "setAlwaysOnTop" ? 1 : undefined);
  };
  await calls(real.bridge);
  await calls(standIn.bridge);
  // The stand-in names window operations as the page calls them.
  const snake = (op) => op.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
  assert.deepEqual(
    sent.map((message) => (message.kind === "window" ? { ...message, op: snake(message.op) } : message)),
    real.posted,
  );

  // Events: each listener gets its own parsed copy and the event's name.
  const seen = [];
  for (const { bridge, deliver } of [real, standIn]) {
    await bridge.listen("chat://delta", (payload, event) => seen.push([event, payload]));
    deliver("chat://delta", '{"type":"delta"}');
  }
  assert.deepEqual(seen, [
    ["chat://delta", { type: "delta" }],
    ["chat://delta", { type: "delta" }],
  ]);
});
