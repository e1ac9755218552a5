// The page bridge the desktop host injects at document start into the top
// frame of every app page: the frozen window.__VELNARA__ and the hidden
// function events arrive through. This file is not part of the page build:
// the host embeds it when the program is built and runs it as
//   (() => { <this file> installVelnaraBridge(<label as JSON>); })();
// so it refers to nothing outside itself but `window`.
//
// The page's own scripts run after this one and may replace any global, so
// everything the bridge needs later is taken now.
function installVelnaraBridge(label) {
  "use strict";
  const handler = window.webkit.messageHandlers.velnara;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const hasOwn = Object.prototype.hasOwnProperty;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const report = window.reportError ? window.reportError.bind(window) : () => {};
  const listeners = new Map();
  let nextListener = 1;

  function send(message) {
    return post(stringify(message)).then((text) => {
      const answer = parse(text);
      if (hasOwn.call(answer, "ok")) return answer.ok;
      throw answer.err;
    });
  }

  function deliver(event, payloadText) {
    const table = listeners.get(event);
    if (!table || table.size === 0) return;
    for (const listener of Array.from(table.values())) {
      try {
        listener(parse(payloadText), event);
      } catch (e) {
        report(e);
      }
    }
  }

  const windowCalls = freeze({
    cursorPosition: () => send({ kind: "window", op: "cursor_position" }),
    outerPosition: () => send({ kind: "window", op: "outer_position" }),
    outerSize: () => send({ kind: "window", op: "outer_size" }),
    setAlwaysOnTop: (value) => send({ kind: "window", op: "set_always_on_top", value: value === true }),
    toggleMaximize: () => send({ kind: "window", op: "toggle_maximize" }),
    startDragging: () => send({ kind: "window", op: "start_dragging" }),
  });

  const bridge = freeze({
    label,
    invoke(cmd, args = {}) {
      return send({ kind: "invoke", cmd, args });
    },
    listen(event, listener) {
      if (typeof listener !== "function") return Promise.reject("listen needs a function");
      const name = String(event);
      const id = nextListener++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, listener);
      return Promise.resolve(() => {
        const table = listeners.get(name);
        if (table) table.delete(id);
      });
    },
    emit(event, payload) {
      return send({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload });
    },
    window: windowCalls,
  });

  defineProperty(window, "__VELNARA__", { value: bridge, enumerable: true });
  defineProperty(window, "__velnara_deliver__", { value: deliver });
}
