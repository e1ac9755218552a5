// Random answers full of raw HTML, rendered by the page and by the sanitiser
// alone (no cleaning before it, each Markdown block on its own, as the page
// ends what a block leaves open with it): the page shows every word the
// sanitiser alone shows, and no link or image that the answer's own tags do
// not make.
import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { Marked } from "marked";
import createDOMPurify from "dompurify";
import { createMarkdownRenderer, SANITIZER_CONFIG } from "../src/render/markdown.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const renderPage = createMarkdownRenderer(window);
const marked = new Marked({ gfm: true, breaks: true });
const purify = createDOMPurify(window);
// Parsed as part of a body, as each block is in the page's answer (at the
// start of a document a noscript or title would go to its head).
const ALONE = { ...SANITIZER_CONFIG, FORCE_BODY: true };
const renderAlone = (text) =>
  marked
    .lexer(text)
    .map((token) => purify.sanitize(marked.parser([token]), ALONE))
    .join("");

// Pieces a model could write, the markup cut into parts; words are added
// between them. "a href=… >" and "img src=… >" without their "<" must stay
// text unless the answer itself puts a "<" right before them, as the
// sanitiser alone then shows them.
const JOINED_LINK = 'a href="tel:+100">';
const JOINED_IMAGE = 'img src="data:image/gif;base64,Sm9pbmVk">';
const PIECES = [
  "<svg>",
  "</svg>",
  "<svg/>",
  "<math>",
  "</math>",
  "<g>",
  "<desc>",
  "</desc>",
  "<foreignObject>",
  "<select>",
  "<option>",
  "</option>",
  "</select>",
  "<textarea>",
  "</textarea>",
  "<button>",
  "</button>",
  "<label>",
  "</label>",
  "<style>",
  "</style>",
  "<script>",
  "</script>",
  "<template>",
  "</template>",
  "<title>",
  "</title>",
  "<video>",
  "</video>",
  "<noscript>",
  "</noscript>",
  "<head>",
  "<xmp>",
  "</xmp>",
  "<!--",
  "-->",
  '"',
  "'",
  "<",
  ">",
  "</",
  "<!",
  "<![CDATA[",
  "]]>",
  "<div>",
  "</div>",
  "<p>",
  "</p>",
  "<b>",
  "</b>",
  "<br>",
  "<details>",
  "</details>",
  "<summary>",
  '<span title="',
  '<a title="x',
  '<a href="https://ok.example/">',
  "</a>",
  '<img src="data:image/png;base64,AAAA">',
  '<b onclick="x">',
  "<p style='color:red'>",
  JOINED_LINK,
  JOINED_IMAGE,
  "<font color=red>",
  "</font>",
  "&amp;",
  "&lt;",
  "**",
  "`",
  "\n\n",
  "\n\n",
  "\n",
  "\n- ",
  "\n# ",
  "\n    ",
  "\n```\n",
  "\n> ",
];
const SEPARATORS = ["", "", " ", " ", "\n"];

// A small generator with a fixed seed (mulberry32), so every run sees the same answers.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function answer(next, index) {
  const pick = (list) => list[Math.floor(next() * list.length)];
  const parts = [];
  let words = 0;
  const count = 4 + Math.floor(next() * 14);
  for (let i = 0; i < count; i += 1) {
    parts.push(next() < 0.45 ? `w${index}x${(words += 1)}` : pick(PIECES), pick(SEPARATORS));
  }
  return parts.join("");
}

function shown(markup) {
  const host = window.document.createElement("div");
  host.innerHTML = markup;
  return host;
}

const words = (element) => new Set(element.textContent.match(/w\d+x\d+/g) ?? []);
// The link and image only those pieces make.
const JOINED = ['a[href^="tel:+100"]', 'img[src*="Sm9pbmVk"]'];

test("raw HTML keeps every word the sanitiser alone keeps and joins nothing into new markup", () => {
  const next = random(0x5eed);
  const failures = [];
  for (let index = 0; index < 3000 && failures.length < 5; index += 1) {
    const text = answer(next, index);
    const page = shown(renderPage(text));
    const alone = shown(renderAlone(text));
    const kept = words(page);
    const lost = [...words(alone)].filter((word) => !kept.has(word));
    if (lost.length > 0) failures.push({ text, lost, page: page.innerHTML });
    if (JOINED.some((css) => page.querySelectorAll(css).length > alone.querySelectorAll(css).length)) {
      failures.push({ text, joined: page.innerHTML });
    }
    if (page.querySelector("[onclick], [style], svg, math, select, textarea, button, style, script")) {
      failures.push({ text, unsafe: page.innerHTML });
    }
  }
  assert.deepEqual(failures, []);
});
