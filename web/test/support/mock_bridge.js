// A stand-in for the desktop host in Chromium page tests: it installs a
// frozen window.__VELNARA__ with exactly the real bridge's shape (label,
// invoke, listen, emit, window.{cursorPosition, outerPosition, outerSize,
// setAlwaysOnTop, toggleMaximize, startDragging}) before any page script runs,
// and answers from the test's side of the connection.
//
//   import { createMockHost, reject } from "./support/mock_bridge.js";
//   const host = createMockHost({
//     replies: {                          // per command name; a missing one answers null
//       list_actions: [ ... ],            //   a plain value: resolves with it
//       show_chat: reject({ code: "x", message: "..." }),   // rejects with exactly that value
//       send_chat: (args, source) => ..., //   a function of the arguments (may be async);
//     },                                  //   its result, or reject(v) returned, or a throw
//     window: {                           // window calls, same forms; defaults below
//       cursorPosition: { x: 0, y: 0 },
//       outerPosition: { x: 0, y: 0 },
//       outerSize: { width: 380, height: 52 },
//     },
//   });
//   await host.attach(page, { label: "toolbar" });   // before page.goto; openPage does it
//
// host.replies and host.window may be changed at any time; the next call uses
// them. A thrown Error rejects with its message text (what the host's framework
// would give); any other thrown value rejects with that value. `source` is
// { label, page } of the calling page.
//
// Everything is recorded in host.calls, in the order the pages made the calls:
//   { label, kind: "invoke", cmd, args }     a command call
//   { label, kind: "emit", event, payload }  an emission
//   { label, kind: "window", op, value? }    a window call
//   { label, kind: "listen", event }         a subscription
//   { label, kind: "storage", op: "set"|"remove", key, value? }   localStorage writes
// host.waitFor(predicate, { timeout }) polls host.calls until one call matches
// and returns it. host.fire(event, payload, { label }?) sends an event to the
// listeners of every attached page (or only of the page with that label); an
// emit is delivered to every attached page, the sender included, as the real
// host does. Payloads cross as JSON, so pages get parsed copies.
//
// Only "action://selected" may be emitted; any other event is refused with a
// text, like the real host.

class Rejection {
  constructor(value) {
    this.value = value;
  }
}

export function reject(value) {
  return new Rejection(value);
}

const WINDOW_DEFAULTS = {
  cursorPosition: { x: 0, y: 0 },
  outerPosition: { x: 0, y: 0 },
  outerSize: { width: 380, height: 52 },
  setAlwaysOnTop: null,
  toggleMaximize: null,
  startDragging: null,
};

// Runs in the page, before its own scripts; serialised with toString, so it
// refers to nothing outside itself.
function installMockBridge(options) {
  const host = (message) => globalThis.__velnaraMockHost(message);
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = async (message) => {
    const reply = await host(message);
    if (Object.hasOwn(reply, "err")) throw reply.err;
    return reply.ok;
  };
  const listeners = new Map();

  Object.defineProperty(globalThis, "__velnaraMock", {
    value: Object.freeze({
      fire(event, payloadJson) {
        for (const handler of [...(listeners.get(event) ?? [])]) {
          try {
            handler(JSON.parse(payloadJson), event);
          } catch (error) {
            setTimeout(() => {
              throw error;
            });
          }
        }
      },
    }),
  });

  const windowCall = (op, value) => settle(value === undefined ? { kind: "window", op } : { kind: "window", op, value });
  const bridge = Object.freeze({
    label: options.label,
    invoke: (cmd, args = {}) => settle({ kind: "invoke", cmd, args: copy(args) }),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload, name) => handler(payload, name);
      listeners.get(event).add(entry);
      void host({ kind: "listen", event });
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
    emit: (event, payload) => settle({ kind: "emit", event, payload: copy(payload) }),
    window: Object.freeze({
      cursorPosition: () => windowCall("cursorPosition"),
      outerPosition: () => windowCall("outerPosition"),
      outerSize: () => windowCall("outerSize"),
      setAlwaysOnTop: (value) => windowCall("setAlwaysOnTop", Boolean(value)),
      toggleMaximize: () => windowCall("toggleMaximize"),
      startDragging: () => windowCall("startDragging"),
    }),
  });
  Object.defineProperty(globalThis, "__VELNARA__", { value: bridge, enumerable: false });

  if (options.recordStorage) {
    const { setItem, removeItem } = Storage.prototype;
    Storage.prototype.setItem = function (key, value) {
      setItem.call(this, key, value);
      if (this === globalThis.localStorage) void host({ kind: "storage", op: "set", key, value: String(value) });
    };
    Storage.prototype.removeItem = function (key) {
      removeItem.call(this, key);
      if (this === globalThis.localStorage) void host({ kind: "storage", op: "remove", key });
    };
  }
}

async function answer(reply, args, source) {
  try {
    const value = typeof reply === "function" ? await reply(args, source) : reply;
    if (value instanceof Rejection) return { err: value.value ?? null };
    return { ok: value ?? null };
  } catch (thrown) {
    return { err: thrown instanceof Error ? thrown.message : (thrown ?? null) };
  }
}

export function createMockHost({ replies = {}, window = {} } = {}) {
  const pages = [];
  const host = {
    calls: [],
    replies: { ...replies },
    window: { ...WINDOW_DEFAULTS, ...window },

    async attach(page, { label = "chat", window: pageWindow = {}, recordStorage = true } = {}) {
      const source = { label, page };
      pages.push(source);
      await page.exposeBinding("__velnaraMockHost", async (_binding, message) => {
        if (message.kind === "listen" || message.kind === "storage") {
          host.calls.push({ label, ...message });
          return { ok: null };
        }
        host.calls.push({ label, ...message });
        if (message.kind === "invoke") {
          return answer(Object.hasOwn(host.replies, message.cmd) ? host.replies[message.cmd] : null, message.args, source);
        }
        if (message.kind === "window") {
          const reply = Object.hasOwn(pageWindow, message.op) ? pageWindow[message.op] : host.window[message.op];
          return answer(reply, message.value, source);
        }
        if (message.kind === "emit") {
          if (message.event !== "action://selected") return { err: `event ${message.event} may not be emitted` };
          await host.fire(message.event, message.payload);
          return { ok: null };
        }
        return { err: `unknown bridge call ${message.kind}` };
      });
      await page.addInitScript(installMockBridge, { label, recordStorage });
    },

    async fire(event, payload, { label } = {}) {
      const text = JSON.stringify(payload ?? null);
      const targets = pages.filter((source) => label === undefined || source.label === label);
      await Promise.all(
        targets.map(({ page }) =>
          page
            .evaluate(([name, json]) => globalThis.__velnaraMock.fire(name, json), [event, text])
            .catch(() => {}),
        ),
      );
    },

    async waitFor(predicate, { timeout = 15_000, interval = 25 } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const found = host.calls.find(predicate);
        if (found) return found;
        if (Date.now() > deadline) {
          throw new Error(`mock host: no matching call within ${timeout} ms; calls: ${JSON.stringify(host.calls)}`);
        }
        await new Promise((resolve) => setTimeout(resolve, interval));
      }
    },

    invokes(cmd) {
      return host.calls.filter((call) => call.kind === "invoke" && (cmd === undefined || call.cmd === cmd));
    },
  };
  return host;
}
