// The page bridge for node unit tests: same shape as window.__VELNARA__,
// answering in-process. install() puts it on globalThis; uninstall() removes it.
//
//   const bridge = installFakeBridge({ label: "toolbar", replies: { list_actions: [...] } });
//   replies: per command a value, a function (args) => value (may throw or be async),
//   or rejectWith(value); missing commands answer null. `window` the same, per op.
//   bridge.calls: [{ kind: "invoke"|"emit"|"window"|"listen", ... }] in order.
//   await bridge.fire(event, payload) calls the page's listeners with a parsed copy.
export function rejectWith(value) {
  return { [REJECT]: value };
}
const REJECT = Symbol("reject");

async function answer(reply, args) {
  const value = typeof reply === "function" ? await reply(args) : reply;
  if (value !== null && typeof value === "object" && REJECT in value) throw value[REJECT];
  return value ?? null;
}

export function installFakeBridge({ label = "chat", replies = {}, window = {} } = {}) {
  const listeners = new Map();
  const calls = [];
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const windowReplies = {
    cursorPosition: { x: 0, y: 0 },
    outerPosition: { x: 0, y: 0 },
    outerSize: { width: 380, height: 52 },
    ...window,
  };
  const windowCall = (op) => (value) => {
    calls.push(value === undefined ? { kind: "window", op } : { kind: "window", op, value });
    return answer(windowReplies[op] ?? null, value);
  };
  const bridge = Object.freeze({
    label,
    invoke(cmd, args = {}) {
      calls.push({ kind: "invoke", cmd, args: copy(args) });
      return answer(Object.hasOwn(replies, cmd) ? replies[cmd] : null, copy(args));
    },
    listen(event, handler) {
      calls.push({ kind: "listen", event });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
    emit(event, payload) {
      calls.push({ kind: "emit", event, payload: copy(payload) });
      return Promise.resolve(null).then(() => fire(event, payload));
    },
    window: Object.freeze({
      cursorPosition: windowCall("cursorPosition"),
      outerPosition: windowCall("outerPosition"),
      outerSize: windowCall("outerSize"),
      setAlwaysOnTop: windowCall("setAlwaysOnTop"),
      toggleMaximize: windowCall("toggleMaximize"),
      startDragging: windowCall("startDragging"),
    }),
  });
  async function fire(event, payload) {
    for (const handler of [...(listeners.get(event) ?? [])]) await handler(copy(payload), event);
    return null;
  }
  globalThis.__VELNARA__ = bridge;
  return {
    bridge,
    calls,
    replies,
    window: windowReplies,
    fire,
    invokes: (cmd) => calls.filter((call) => call.kind === "invoke" && (cmd === undefined || call.cmd === cmd)),
    uninstall() {
      if (globalThis.__VELNARA__ === bridge) delete globalThis.__VELNARA__;
    },
  };
}
