// The markup a whole render of a Markdown text gives an answer's body, long
// unbroken runs broken as the page breaks them: what a streamed or sliced
// drawing of the same text must end equal to.
import { JSDOM } from "jsdom";
import { createMarkdownRenderer } from "../../src/render/markdown.js";
import { breakLongRuns } from "../../src/render/long_runs.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const markdown = createMarkdownRenderer(window);

export function wholeRender(text) {
  const element = window.document.createElement("div");
  element.innerHTML = markdown(text);
  breakLongRuns(element, true);
  return element.innerHTML;
}
