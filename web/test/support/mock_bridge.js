// The one stand-in for the desktop host in page tests. It gives a page a
// frozen window.__VELNARA__ with exactly the real bridge's shape (label,
// invoke, listen, emit, window.{cursorPosition, outerPosition, outerSize,
// setAlwaysOnTop, toggleMaximize, startDragging}) and answers from the test's
// side of the connection. The same bridge is made in a Chromium page (before
// any page script runs) or in-process for node tests on jsdom.
//
//   import { createMockHost, installMockHost, reject } from "./support/mock_bridge.js";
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
//   await host.attach(page, { label: "toolbar" });   // Chromium, before page.goto; openPage does it
//   host.install({ label: "toolbar" });              // in-process: globalThis.__VELNARA__; host.uninstall()
//   const host = installMockHost({ label, replies, window });   // both steps for node tests
//
// host.replies and host.window may be changed at any time; the next call uses
// them. A thrown Error rejects with its message text (what the host's own
// failure would give); any other thrown value rejects with that value.
// `source` is { label, page } of the calling page (page null in-process).
//
// Everything is recorded in host.calls, in the order the pages made the calls:
//   { label, kind: "invoke", cmd, args }     a command call
//   { label, kind: "emit", event, payload }  an emission
//   { label, kind: "window", op, value? }    a window call
//   { label, kind: "listen", event }         a subscription
//   { label, kind: "storage", op: "set"|"remove", key, value? }   localStorage writes (Chromium)
// host.waitFor(predicate, { timeout }) polls host.calls until one call matches
// and returns it. await host.fire(event, payload, { label }?) sends an event to
// the listeners of every page (or only of the page with that label); an emit
// is delivered to every page, the sender included, as the real host does.
// Payloads cross as JSON, so pages get parsed copies. In-process, fire waits
// for what the listeners return and throws what they throw.
//
// Only "action://selected" may be emitted; any other event is refused with a
// text, like the real host. Commands are those of the command manifest
// (src/bridge/commands.json): a call of any other name, or one without a
// required argument, is refused with the real host's text, and a reply given
// for a name that is no command is a mistake of the test (thrown).

import { readFileSync } from "node:fs";

export const commandManifest = JSON.parse(
  readFileSync(new URL("../../src/bridge/commands.json", import.meta.url), "utf8"),
).commands;

const commandsByName = new Map(commandManifest.map((command) => [command.name, command]));

// The real host's refusal of a call it cannot serve, or null.
function refusal(cmd, args) {
  const command = commandsByName.get(cmd);
  if (!command) return `Command ${cmd} not found`;
  for (const { name, optional } of command.arguments) {
    const given = args !== null && typeof args === "object" && Object.hasOwn(args, name);
    if (!given && !optional)
      return `invalid args \`${name}\` for command \`${cmd}\`: command ${cmd} missing required key ${name}`;
  }
  return null;
}

function checkReplies(replies) {
  for (const name of Object.keys(replies)) {
    if (!commandsByName.has(name)) throw new Error(`mock host: a reply for ${name}, which is no command`);
  }
  return replies;
}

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

// The bridge a page sees, over `send` (message -> Promise of { ok } or { err }).
// Runs in the page too, serialised with toString: it refers to nothing
// outside itself. `deliver` hands an event to the listeners, as the host's
// hidden function does, and returns what they returned; a listener's throw
// goes to `report` and the others still run.
export function makeBridge(label, send, report) {
  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
  const settle = async (message) => {
    const reply = await send(message);
    if (Object.hasOwn(reply, "err")) throw reply.err;
    return reply.ok;
  };
  const listeners = new Map();
  const deliver = (event, payloadText) => {
    const results = [];
    for (const listener of [...(listeners.get(event) ?? [])]) {
      try {
        results.push(listener(JSON.parse(payloadText), event));
      } catch (error) {
        report(error);
      }
    }
    return results;
  };
  const windowCall = (op, value) =>
    settle(value === undefined ? { kind: "window", op } : { kind: "window", op, value });
  const bridge = Object.freeze({
    label,
    invoke: (cmd, args = {}) => settle({ kind: "invoke", cmd, args: copy(args) }),
    listen(event, handler) {
      if (typeof handler !== "function") return Promise.reject("listen needs a function");
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (payload, name) => handler(payload, name);
      listeners.get(event).add(entry);
      void send({ kind: "listen", event });
      return Promise.resolve(() => {
        listeners.get(event)?.delete(entry);
      });
    },
    emit: (event, payload) => settle({ kind: "emit", event, payload: copy(payload) }),
    window: Object.freeze({
      cursorPosition: () => windowCall("cursorPosition"),
      outerPosition: () => windowCall("outerPosition"),
      outerSize: () => windowCall("outerSize"),
      setAlwaysOnTop: (value) => windowCall("setAlwaysOnTop", value === true),
      toggleMaximize: () => windowCall("toggleMaximize"),
      startDragging: () => windowCall("startDragging"),
    }),
  });
  return { bridge, deliver };
}

// Runs in a Chromium page before its own scripts, with makeBridge's source.
function installInPage(options, makeBridge) {
  const send = (message) => globalThis.__velnaraMockHost(message);
  const report = (error) =>
    setTimeout(() => {
      throw error;
    });
  const { bridge, deliver } = makeBridge(options.label, send, report);
  Object.defineProperty(globalThis, "__velnaraMock", {
    value: Object.freeze({
      fire(event, payloadText) {
        deliver(event, payloadText);
      },
    }),
  });
  Object.defineProperty(globalThis, "__VELNARA__", { value: bridge, enumerable: false });

  if (options.recordStorage) {
    const { setItem, removeItem } = Storage.prototype;
    Storage.prototype.setItem = function (key, value) {
      setItem.call(this, key, value);
      if (this === globalThis.localStorage) void send({ kind: "storage", op: "set", key, value: String(value) });
    };
    Storage.prototype.removeItem = function (key) {
      removeItem.call(this, key);
      if (this === globalThis.localStorage) void send({ kind: "storage", op: "remove", key });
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
  // Every page the host serves: { label, page, window, deliver(event, payloadText) }.
  const pages = [];
  let installed = null;

  async function handle(source, message) {
    host.calls.push({ label: source.label, ...message });
    if (message.kind === "listen" || message.kind === "storage") return { ok: null };
    if (message.kind === "invoke") {
      const refused = refusal(message.cmd, message.args);
      if (refused !== null) return { err: refused };
      checkReplies(host.replies);
      return answer(Object.hasOwn(host.replies, message.cmd) ? host.replies[message.cmd] : null, message.args, source);
    }
    if (message.kind === "window") {
      const reply = Object.hasOwn(source.window, message.op) ? source.window[message.op] : host.window[message.op];
      return answer(reply, message.value, source);
    }
    if (message.kind === "emit") {
      if (message.event !== "action://selected") return { err: `event ${message.event} may not be emitted` };
      await host.fire(message.event, message.payload);
      return { ok: null };
    }
    return { err: `unknown bridge call ${message.kind}` };
  }

  const host = {
    calls: [],
    replies: checkReplies({ ...replies }),
    window: { ...WINDOW_DEFAULTS, ...window },

    async attach(page, { label = "chat", window: pageWindow = {}, recordStorage = true } = {}) {
      const source = {
        label,
        page,
        window: pageWindow,
        deliver: (event, payloadText) =>
          page
            .evaluate(([name, text]) => globalThis.__velnaraMock.fire(name, text), [event, payloadText])
            .catch(() => {}),
      };
      pages.push(source);
      await page.exposeBinding("__velnaraMockHost", (_binding, message) => handle(source, message));
      const options = JSON.stringify({ label, recordStorage });
      await page.addInitScript(`(${installInPage.toString()})(${options}, ${makeBridge.toString()});`);
    },

    // The bridge on globalThis, for page modules running in node.
    install({ label = "chat", window: pageWindow = {} } = {}) {
      const errors = [];
      const source = { label, page: null, window: pageWindow, deliver: null };
      const made = makeBridge(
        label,
        (message) => handle(source, message),
        (error) => errors.push(error),
      );
      source.deliver = async (event, payloadText) => {
        const results = made.deliver(event, payloadText);
        if (errors.length > 0) throw errors.splice(0)[0];
        await Promise.all(results);
      };
      pages.push(source);
      globalThis.__VELNARA__ = made.bridge;
      installed = made.bridge;
      return host;
    },

    uninstall() {
      if (installed && globalThis.__VELNARA__ === installed) delete globalThis.__VELNARA__;
      installed = null;
    },

    async fire(event, payload, { label } = {}) {
      const text = JSON.stringify(payload ?? null);
      const targets = pages.filter((source) => label === undefined || source.label === label);
      await Promise.all(targets.map((source) => source.deliver(event, text)));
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

// A host with its bridge installed in-process (node tests on jsdom).
export function installMockHost({ label = "chat", replies, window } = {}) {
  return createMockHost({ replies, window }).install({ label });
}
