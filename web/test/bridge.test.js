import { test, describe, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { installMockHost, reject } from "./support/mock_bridge.js";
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

  test("every wrapper calls its command with exactly its argument shape", async () => {
    const request = { requestId: "r", sessionId: "s", modelProfileId: "m", messages: [], stream: true };
    const cases = [
      ["listActions", [], "list_actions", {}],
      ["resetActions", [], "reset_actions", {}],
      ["getSettings", [], "get_settings", {}],
      ["saveSettings", [{ version: 2 }], "save_settings", { settings: { version: 2 } }],
      ["excludeApplication", ["app.exe"], "exclude_application", { executable: "app.exe" }],
      ["listModels", [], "list_models", {}],
      ["listRunningApplications", [], "list_running_applications", {}],
      ["clipboardDiagnostics", [], "clipboard_diagnostics", {}],
      [
        "discoverModels",
        [{ modelProfileId: "m", endpoint: "e" }],
        "discover_models",
        { request: { modelProfileId: "m", endpoint: "e" } },
      ],
      ["setModelCredential", ["m", "sk"], "set_model_credential", { request: { modelProfileId: "m", secret: "sk" } }],
      ["deleteModelCredential", ["m"], "delete_model_credential", { modelProfileId: "m" }],
      ["sendChat", [request], "send_chat", { request }],
      ["cancelRequest", ["r"], "cancel_request", { requestId: "r" }],
      ["listHistory", [], "list_history", {}],
      ["loadSession", ["s"], "load_session", { sessionId: "s" }],
      ["upsertSession", [{ id: "s" }], "upsert_session", { session: { id: "s" } }],
      ["deleteSession", ["s"], "delete_session", { sessionId: "s" }],
      ["clearHistory", [], "clear_history", {}],
      ["exportSession", ["s"], "export_session", { sessionId: "s" }],
      ["captureSelection", [], "capture_selection", { trigger: "manual" }],
      ["replaceSelection", ["sel", "new text"], "replace_selection", { selectionId: "sel", text: "new text" }],
      ["copyText", ["text"], "copy_text", { text: "text" }],
      ["showChat", [], "show_chat", {}],
      ["hideChatToTray", [], "hide_chat_to_tray", {}],
      ["hideToolbar", [], "hide_toolbar", {}],
      ["exitApplication", [], "exit_application", {}],
      ["restartApplication", [], "restart_application", {}],
    ];
    assert.deepEqual(Object.keys(backendCommands).sort(), cases.map(([name]) => name).sort());
    for (const [name, args, cmd, sent] of cases) {
      fake.calls.length = 0;
      await backendCommands[name](...args);
      assert.deepEqual(fake.calls, [{ label: "toolbar", kind: "invoke", cmd, args: sent }], name);
    }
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
