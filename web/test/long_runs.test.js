import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { breakLongRuns, LONG_RUN, PART, PART_CLASS, PIECE } from "../src/render/long_runs.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");

function broken(html) {
  const element = window.document.createElement("div");
  element.innerHTML = html;
  const text = element.textContent;
  breakLongRuns(element, true);
  // <wbr> holds no text: the text reads as before.
  assert.equal(element.textContent, text);
  return element;
}

// The text between the <wbr> of the first paragraph.
const cuts = (element) => element.querySelector("p").innerHTML.split("<wbr>");

test("a run with no place to wrap longer than the limit gets a <wbr> every PIECE characters, others are left alone", () => {
  const long = "x".repeat(LONG_RUN + 1);
  const table = [
    ["at the limit", `<p>${"x".repeat(LONG_RUN)}</p>`, 1],
    ["words", `<p>${"word ".repeat(200)}</p>`, 1],
    ["han text", `<p>${"汉字".repeat(LONG_RUN)}</p>`, 1],
    ["over the limit", `<p>${long}</p>`, Math.ceil((LONG_RUN + 1) / PIECE)],
    ["between words", `<p>a b ${long} c</p>`, Math.ceil((LONG_RUN + 1) / PIECE)],
    ["in a code block", `<pre><code>${long}</code></pre><p>x</p>`, 1],
  ];
  for (const [name, html, count] of table) {
    const element = broken(html);
    assert.equal(element.querySelectorAll("wbr").length + 1, name === "in a code block" ? 1 : count, name);
  }
  const pieces = cuts(broken(`<p>a b ${long} c</p>`));
  assert.equal(pieces[0], `a b ${"x".repeat(PIECE)}`);
  assert.equal(pieces.at(-1), `${"x".repeat((LONG_RUN + 1) % PIECE)} c`);
});

test("a cut never separates a character from a surrogate half, a mark or a joiner", () => {
  for (const unit of ["😀", "e\u0301", "👩\u200D💻", "a\uFE0F"]) {
    const element = broken(`<p>${unit.repeat(LONG_RUN)}</p>`);
    for (const piece of cuts(element)) {
      assert.ok(piece.length > 0 && piece.length % unit.length === 0, `${JSON.stringify(unit)}: ${piece.length}`);
    }
  }
});

test("text nodes the parser cut a long text into are joined before the runs are broken", () => {
  const element = window.document.createElement("p");
  element.append("y".repeat(100), "y".repeat(200));
  breakLongRuns(element, true);
  const whole = Math.floor((300 - 1) / PIECE);
  assert.deepEqual(
    element.innerHTML.split("<wbr>").map((piece) => piece.length),
    [...Array(whole).fill(PIECE), 300 - whole * PIECE],
  );
});

// A run longer than PART: each whole stretch of PART characters one text in
// a span of its own, a <wbr> between them, pieces after the last; the text
// before and after the run stays outside the spans.
test("a run longer than a stretch is cut into spans of whole stretches, then pieces", () => {
  const run = "y".repeat(2 * PART + 3 * PIECE + 5);
  const element = broken(`<p>a b ${run} c</p>`);
  const nodes = [...element.querySelector("p").childNodes];
  const shape = nodes.map((node) => (node.nodeType === 3 ? node.data.length : `${node.nodeName}.${node.className}`));
  assert.deepEqual(shape, [
    4,
    `SPAN.${PART_CLASS}`,
    "WBR.",
    `SPAN.${PART_CLASS}`,
    "WBR.",
    ...[PIECE, "WBR.", PIECE, "WBR.", PIECE, "WBR."],
    5 + 2,
  ]);
  for (const span of element.querySelectorAll(`.${PART_CLASS}`)) {
    assert.equal(span.childNodes.length, 1);
    assert.equal(span.textContent.length, PART);
  }
  // A stretch of exactly PART and no more is pieces only: a span is never
  // followed by nothing of its run.
  assert.equal(broken(`<p>${"z".repeat(PART)}</p>`).querySelectorAll(`.${PART_CLASS}`).length, 0);
  // A stretch's end moves past what joins a character to the next.
  const joined = broken(`<p>${"e\u0301".repeat(PART)}</p>`);
  for (const span of joined.querySelectorAll(`.${PART_CLASS}`)) assert.equal(span.textContent.length % 2, 0);
});
