// The action hand-off from the toolbar page to the chat page: a stored
// envelope that waits for a chat page not yet listening, plus the
// "action://selected" event; the inbox starts each hand-off at most once.
import { PENDING_ACTION_KEY, readStoredText, removeStored } from "./storage.js";

export const ENVELOPE_VERSION = 1;
export const FRESHNESS_MS = 15_000;
export const INBOX_MAX_ENTRIES = 128;

const isObject = (value) => value !== null && typeof value === "object";

export function encodePendingAction(payload) {
  return JSON.stringify({ version: ENVELOPE_VERSION, payload });
}

export function isHandOffPayload(value) {
  return (
    isObject(value) &&
    isObject(value.action) &&
    isObject(value.selection) &&
    typeof value.action.id === "string" &&
    isObject(value.selection.context) &&
    typeof value.selection.context.id === "string" &&
    typeof value.selection.context.capturedAtMs === "number"
  );
}

export function decodePendingAction(text) {
  if (!text) return null;
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  // Anything but a version-1 envelope is read as a bare payload.
  const candidate = isObject(parsed) && parsed.version === ENVELOPE_VERSION ? parsed.payload : parsed;
  return isHandOffPayload(candidate) ? candidate : null;
}

// The capture time is the back end's wall clock, now is the chat page's; a
// capture dated after now (a clock set back) is refused.
export function isFreshHandOff(payload, now = Date.now()) {
  const capturedAtMs = payload?.selection?.context?.capturedAtMs;
  if (typeof capturedAtMs !== "number" || !Number.isFinite(capturedAtMs)) return false;
  const age = now - capturedAtMs;
  return age >= 0 && age <= FRESHNESS_MS;
}

export function handOffKey(payload) {
  return `${payload.selection.context.id}:${payload.action.id}`;
}

export class PendingActionInbox {
  constructor(maxEntries = INBOX_MAX_ENTRIES) {
    this.handledKeys = new Set();
    this.maxEntries = maxEntries;
  }

  // The key is recorded before start is awaited, so a second trigger for the
  // same hand-off during a slow start finds it handled. A payload that is not
  // a hand-off (a malformed event) is refused like a stale one.
  async deliver(payload, start, now = Date.now()) {
    if (!isHandOffPayload(payload) || !isFreshHandOff(payload, now)) return false;
    const key = handOffKey(payload);
    if (this.handledKeys.has(key)) return false;
    this.handledKeys.add(key);
    this.trim();
    try {
      await start(payload);
    } catch (failure) {
      this.handledKeys.delete(key);
      throw failure;
    }
    return true;
  }

  trim() {
    const bound = Math.max(1, this.maxEntries);
    for (const key of this.handledKeys) {
      if (this.handledKeys.size <= bound) break;
      this.handledKeys.delete(key);
    }
  }
}

// The chat page's two ways in. Both remove the stored copy before awaiting
// anything, so a stale, duplicate or failed hand-off is never retried from
// storage; a stored value that cannot be decoded stays where it is.
export async function consumeAction(inbox, start, payload, storage) {
  removeStored(PENDING_ACTION_KEY, storage);
  return inbox.deliver(payload, start);
}

export async function consumeStoredAction(inbox, start, text, storage) {
  const stored = text === undefined ? readStoredText(PENDING_ACTION_KEY, storage) : text;
  const payload = decodePendingAction(stored);
  if (payload === null) return false;
  removeStored(PENDING_ACTION_KEY, storage);
  return consumeAction(inbox, start, payload, storage);
}

// Binds the window triggers of the chat page in the order focus, storage,
// visibility; `consumeStored(text?)` is the page's consumeStoredAction.
// Returns a function that unbinds them.
export function bindHandOffTriggers(win, consumeStored) {
  // A failed start is the start operation's to report; the trigger only keeps it
  // from surfacing as an unhandled rejection.
  const run = (text) => {
    Promise.resolve()
      .then(() => (text === undefined ? consumeStored() : consumeStored(text)))
      .catch(() => {});
  };
  const onFocus = () => run();
  const onStorage = (event) => {
    if (event.key === PENDING_ACTION_KEY) run(event.newValue);
  };
  const onVisibility = () => {
    if (win.document.visibilityState === "visible") run();
  };
  win.addEventListener("focus", onFocus);
  win.addEventListener("storage", onStorage);
  win.document.addEventListener("visibilitychange", onVisibility);
  return () => {
    win.removeEventListener("focus", onFocus);
    win.removeEventListener("storage", onStorage);
    win.document.removeEventListener("visibilitychange", onVisibility);
  };
}
