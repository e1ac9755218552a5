// The only module that talks to the desktop host's page bridge
// (window.__VELNARA__). Everything else reaches the back end through the
// wrappers, subscriptions and window calls exported here.
import { commandErrorText } from "../shared/text.js";

const NOT_MANAGED_PREFIX = "state not managed for field `state` on command `";
const NOT_MANAGED_SUFFIX = "You must call `.manage()` before using this command";

// Waits before the n-th retry while the back end is still registering its
// state during start-up: at most seven calls, 3,150 ms of waiting in all.
export const RETRY_DELAYS_MS = Object.freeze([50, 100, 200, 400, 800, 1600]);

// Failure value of every call made without the bridge (a page opened in a
// plain browser).
export const PREVIEW_FAILURE = "预览模式没有连接桌面程序，无法执行此操作。";

function bridge() {
  return globalThis.__VELNARA__ ?? null;
}

export function isInShell() {
  return bridge() != null;
}

function isStateNotManaged(failure) {
  const text = commandErrorText(failure);
  return text.startsWith(NOT_MANAGED_PREFIX) && text.endsWith(NOT_MANAGED_SUFFIX);
}

function wait(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function invokeWithRetry(operation) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await operation();
    } catch (failure) {
      if (attempt >= RETRY_DELAYS_MS.length || !isStateNotManaged(failure)) throw failure;
      await wait(RETRY_DELAYS_MS[attempt]);
    }
  }
}

function invoke(cmd, args = {}) {
  return invokeWithRetry(() => {
    const host = bridge();
    if (host == null) return Promise.reject(PREVIEW_FAILURE);
    return host.invoke(cmd, args);
  });
}

export const backendCommands = Object.freeze({
  listActions: () => invoke("list_actions"),
  resetActions: () => invoke("reset_actions"),
  getSettings: () => invoke("get_settings"),
  saveSettings: (settings) => invoke("save_settings", { settings }),
  excludeApplication: (executable) => invoke("exclude_application", { executable }),
  listModels: () => invoke("list_models"),
  listRunningApplications: () => invoke("list_running_applications"),
  clipboardDiagnostics: () => invoke("clipboard_diagnostics"),
  discoverModels: (request) => invoke("discover_models", { request }),
  setModelCredential: (modelProfileId, secret) =>
    invoke("set_model_credential", { request: { modelProfileId, secret } }),
  deleteModelCredential: (modelProfileId) => invoke("delete_model_credential", { modelProfileId }),
  sendChat: (request) => invoke("send_chat", { request }),
  cancelRequest: (requestId) => invoke("cancel_request", { requestId }),
  listHistory: () => invoke("list_history"),
  loadSession: (sessionId) => invoke("load_session", { sessionId }),
  upsertSession: (session) => invoke("upsert_session", { session }),
  deleteSession: (sessionId) => invoke("delete_session", { sessionId }),
  clearHistory: () => invoke("clear_history"),
  exportSession: (sessionId) => invoke("export_session", { sessionId }),
  captureSelection: () => invoke("capture_selection", { trigger: "manual" }),
  replaceSelection: (selectionId, text) => invoke("replace_selection", { selectionId, text }),
  copyText: (text) => invoke("copy_text", { text }),
  showChat: () => invoke("show_chat"),
  hideChatToTray: () => invoke("hide_chat_to_tray"),
  hideToolbar: () => invoke("hide_toolbar"),
  exitApplication: () => invoke("exit_application"),
  restartApplication: () => invoke("restart_application"),
});

// Subscriptions live as long as the page. Without the bridge nothing is
// subscribed and the returned unlisten does nothing.
function listen(event, handler) {
  const host = bridge();
  if (host == null) return Promise.resolve(() => {});
  return host.listen(event, (payload) => handler(payload));
}

export const onSelectionCaptured = (handler) => listen("selection://captured", handler);
export const onSelectionUnavailable = (handler) => listen("selection://unavailable", handler);
export const onNavigationRequested = (handler) =>
  listen("navigation://requested", (payload) => handler(payload?.target));
export const onActionSelected = (handler) => listen("action://selected", handler);

export const CHAT_EVENTS = Object.freeze(["chat://delta", "chat://completed", "chat://cancelled", "chat://error"]);

export async function onChatEvent(handler) {
  const unlisteners = await Promise.all(CHAT_EVENTS.map((event) => listen(event, handler)));
  return () => unlisteners.forEach((unlisten) => unlisten());
}

export function emitActionSelected(payload) {
  const host = bridge();
  if (host == null) return Promise.reject(PREVIEW_FAILURE);
  return host.emit("action://selected", payload);
}

// The window the page runs in; null in preview mode. The label comes from the
// bridge, the calls act on the caller's own window.
export function currentWindow() {
  const host = bridge();
  if (host == null) return null;
  const win = host.window;
  return {
    label: host.label,
    cursorPosition: () => win.cursorPosition(),
    outerPosition: () => win.outerPosition(),
    outerSize: () => win.outerSize(),
    setAlwaysOnTop: (value) => win.setAlwaysOnTop(Boolean(value)),
    toggleMaximize: () => win.toggleMaximize(),
    startDragging: () => win.startDragging(),
  };
}
