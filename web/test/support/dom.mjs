// A jsdom page for node unit tests: installs its window's globals (document,
// localStorage, DOM classes) so page modules run as in a browser. Call the
// returned restore() when done.
import { JSDOM } from "jsdom";

const GLOBALS = [
  "window",
  "document",
  "localStorage",
  "sessionStorage",
  "location",
  "navigator",
  "Node",
  "Element",
  "HTMLElement",
  "SVGElement",
  "Event",
  "CustomEvent",
  "FocusEvent",
  "MouseEvent",
  "KeyboardEvent",
  "StorageEvent",
  "DOMParser",
  "getComputedStyle",
  "requestAnimationFrame",
  "cancelAnimationFrame",
];

export function installDom({
  url = "http://127.0.0.1/",
  html = '<!doctype html><html><body><div id="app"></div></body></html>',
} = {}) {
  const dom = new JSDOM(html, { url, pretendToBeVisual: true });
  const saved = new Map();
  for (const name of GLOBALS) {
    saved.set(name, Object.getOwnPropertyDescriptor(globalThis, name));
    Object.defineProperty(globalThis, name, { value: dom.window[name], configurable: true, writable: true });
  }
  return {
    dom,
    window: dom.window,
    document: dom.window.document,
    restore() {
      for (const [name, descriptor] of saved) {
        if (descriptor) Object.defineProperty(globalThis, name, descriptor);
        else delete globalThis[name];
      }
      dom.window.close();
    },
  };
}
