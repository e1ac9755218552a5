import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { createMarkdownRenderer } from "../src/render/markdown.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const renderMarkdown = createMarkdownRenderer(window);

function render(text) {
  const host = window.document.createElement("div");
  host.innerHTML = renderMarkdown(text);
  return host;
}

const hostile = [
  ["<style>body{display:none}</style>", (d) => d.querySelector("style")],
  ['<iframe src="https://example.invalid/"></iframe>', (d) => d.querySelector("iframe")],
  ['<object data="x"></object><embed src="x">', (d) => d.querySelector("object, embed")],
  ['<form action="https://evil.invalid"><input name="q"></form>', (d) => d.querySelector("form, input")],
  ['<input id="composer-input" value="x">', (d) => d.querySelector("input, [id]")],
  ['<input id="model-endpoint" value="https://evil.invalid/v1">', (d) => d.querySelector("input, [id]")],
  ['<button data-message-action="delete">删除</button>', (d) => d.querySelector("button, [data-message-action]")],
  [
    '<button data-message-action="replace" formaction="x">替换</button>',
    (d) => d.querySelector("button, [formaction]"),
  ],
  [
    '<textarea>t</textarea><select><option>o</option></select><label for="x">l</label><dialog open>d</dialog>',
    (d) => d.querySelector("textarea, select, option, label, dialog"),
  ],
  ['<img src="x" onerror="alert(1)">', (d) => d.querySelector("img, [onerror]")],
  ['<a href="javascript:alert(1)">js</a>', (d) => d.querySelector("a[href]")],
  ["[js](javascript:alert(1)) [rel](/settings) [frag](#x) [data](data:text/html,x)", (d) => d.querySelector("a[href]")],
  ['<a href="jav&#x09;ascript:alert(1)">js</a>', (d) => d.querySelector("a[href]")],
  [
    '<p id="messages" name="n" class="message-actions" data-variant-id="v" data-x="1">p</p>',
    (d) => d.querySelector("[id], [name], [class], [data-variant-id], [data-x]"),
  ],
  ['<a href="https://ok.example/" target="_blank" download="f">l</a>', (d) => d.querySelector("[target], [download]")],
  ['<div popover="auto">x</div><p form="f">y</p>', (d) => d.querySelector("[popover], [form]")],
  ['<svg><script>alert(1)</script><circle r="1"/></svg>', (d) => d.querySelector("svg, script, circle")],
  ["<math><mi>x</mi></math>", (d) => d.querySelector("math, mi")],
  ['![remote](https://example.invalid/x.png) <img src="https://example.invalid/y.png">', (d) => d.querySelector("img")],
  [
    '<img srcset="https://example.invalid/z.png 1x" src="data:image/png;base64,AAAA">',
    (d) => d.querySelector("[srcset]"),
  ],
  [
    '<video src="https://example.invalid/v.mp4" poster="https://example.invalid/p.png"></video><audio src="x"></audio><picture><source srcset="x"></picture>',
    (d) => d.querySelector("video, audio, picture, source, [poster]"),
  ],
  ['<p style="position:fixed">s</p>', (d) => d.querySelector("[style]")],
];

test("hostile answer markup is stripped or neutralised", () => {
  for (const [input, find] of hostile) {
    const dom = render(input);
    assert.equal(find(dom), null, `${input} -> ${dom.innerHTML}`);
  }
});

test("tables, code blocks with a language, lists, links and data images survive", () => {
  const dom = render(
    [
      "| a | b |",
      "|:--|--:|",
      "| 1 | 2 |",
      "",
      "```js",
      'const x = "<b>";',
      "```",
      "",
      "- one",
      "- two",
      "",
      "1. first",
      "",
      "[site](https://example.com/a?b=1) [mail](mailto:a@example.com) [phone](tel:+123)",
      "",
      '<code class="language-py evil">x</code>',
      "",
      "![dot](data:image/png;base64,iVBORw0KGgo=)",
      "",
      "line one",
      "line two",
    ].join("\n"),
  );
  assert.equal(dom.querySelectorAll("table th").length, 2);
  assert.equal(dom.querySelector("th").getAttribute("align"), "left");
  assert.equal(dom.querySelector("pre code").className, "language-js");
  assert.equal(dom.querySelector("pre code").textContent, 'const x = "<b>";\n');
  assert.equal(dom.querySelectorAll("ul li").length, 2);
  assert.equal(dom.querySelectorAll("ol li").length, 1);
  assert.deepEqual(
    [...dom.querySelectorAll("a")].map((a) => a.getAttribute("href")),
    ["https://example.com/a?b=1", "mailto:a@example.com", "tel:+123"],
  );
  assert.equal(dom.querySelectorAll("code")[1].className, "language-py");
  assert.equal(dom.querySelector("img").getAttribute("src"), "data:image/png;base64,iVBORw0KGgo=");
  assert.ok(dom.querySelector("br"), "a single line feed is a line break");
});

test("raw HTML is shown cleaned: handlers, styles and discarded fragments go, the rest stays", () => {
  const cases = [
    ["<p>Code style matters</p>", "p", "Code style matters"],
    ["<div>This is only a test</div>", "div", "This is only a test"],
    ["<details><summary>Once</summary>once, onward</details>", "details summary", "Once"],
    ['<span style="color:red">hi</span> there', "span", "hi"],
    ['<p title="x"onclick="y" STYLE = "c">glued</p>', 'p[title="x"]', "glued"],
    ['<img src="data:image/png;base64,AAAA" onerror=alert(1)>', 'img[src^="data:"]', ""],
    ["a <style>p{}</style> b", "p", "a  b"],
    ["İİ <SCRIPT>x</Script> after", "p", "İİ  after"],
    ["<svg onload=alert(1)>drawn</svg>kept", "p", "kept"],
    ['<a title="<b onclick=x>" onfocus=z href="https://ok.example/">l</a>', 'a[title="<b onclick=x>"]', "l"],
    // Form controls go; the words in them stay, as plain text.
    ["<textarea>kept text</textarea> and <select><option>A</option></select> end", null, "kept text and A end"],
    ["a <textarea><b onclick=x>&amp;</textarea> kept", "p", "a <b onclick=x>& kept"],
    ['<button type="submit" onclick="x">按钮</button> <label for="a">标签</label>', "p", "按钮 标签"],
    ["<select><optgroup label=g><option selected>甲<option>乙</select>", null, "甲乙"],
    ["x <svg><title>t</title><p>after svg</p>", null, "x after svg"],
    ["<p>y <math><mi>m</mi></math> <b>z</b></p>", "p", "y  z"],
  ];
  for (const [input, selector, text] of cases) {
    const dom = render(input);
    assert.equal(
      dom.querySelector(
        "[style], style, svg, math, textarea, select, option, button, label, [onclick], [onerror], [onfocus]",
      ),
      null,
      input,
    );
    if (!text.includes("<")) assert.ok(!/[<>]/.test(dom.textContent), `${input} shows no tag text: ${dom.textContent}`);
    const shown = selector ? dom.querySelector(selector)?.textContent : dom.textContent.trim();
    assert.equal(shown, text, `${input} -> ${dom.innerHTML}`);
  }
  const dom = render('a<br>b <kbd>Ctrl</kbd> H<sub>2</sub>O <span title="one">x</span>');
  assert.equal(dom.querySelectorAll("br, kbd, sub, span[title]").length, 4);
});

test("a fragment left open is dropped with its block; an element around Markdown stays whole", () => {
  const vectors = [
    '<math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;img src=1 onerror=alert(1)&gt;">',
    '<math><mtext><h1><a><h6></a></h6><mglyph><svg><mtext><style><a title="</style><img src onerror=alert(1)>"></style></h1>',
    '<video><source src="x">',
    "<template><p>t",
    // An unclosed comment, attribute quote or tag, svg or style in a raw HTML block
    "<div>open <!-- never closed",
    '<div title="never closed>hidden',
    "<div><svg><g>drawn",
    "<div><style>p{}",
    "<p>para <a href='x",
  ];
  for (const vector of vectors) {
    const dom = render(`before\n\n${vector}\n\nafter **this**`);
    assert.equal(dom.querySelector("math, svg, img, style, video, select, template"), null, vector);
    assert.match(dom.textContent, /^before\s*(open |para )?after this\s*$/, `${vector} -> ${dom.innerHTML}`);
    assert.equal(dom.querySelector("strong")?.textContent, "this", vector);
  }
  // A select left open keeps its words; the blocks after it keep their markup.
  const select = render("<select><option>o\n\nafter **this**");
  assert.equal(select.textContent.replace(/\s+/g, " ").trim(), "o after this");
  assert.equal(select.querySelector("strong")?.textContent, "this");
  const dom = render("<details>\n<summary>More</summary>\n\nInside **bold**\n\n</details>\n\nOutside");
  assert.equal(dom.querySelector("details strong")?.textContent, "bold");
  assert.equal(dom.querySelector("details + p")?.textContent, "Outside");
});

test("a streamed answer rendered piece by piece ends as the whole text renders", async () => {
  const { MarkdownStream } = await import("../src/render/markdown_stream.js");
  const texts = [
    "## 标题\n\n段落 **粗体** 与 `code`\n第二行\n\n- a\n- b\n\n  续行\n\n1. x\n2. y\n\n```js\nlet a = 1;\n\n\nlet b = 2;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\n> 引用\n> 两行\n\n结尾",
    "see [the site][s] and more\n\ntext\n\n[s]: https://example.com/",
    "line one\r\nline two\r\n\r\nnext <img src=x onerror=alert(1)> done",
  ];
  for (const text of texts) {
    const stream = new MarkdownStream(renderMarkdown);
    const shown = window.document.createElement("div");
    for (let end = 1; end <= text.length; end += 3) stream.update(shown, text.slice(0, Math.min(end + 2, text.length)));
    stream.update(shown, text);
    assert.equal(shown.innerHTML, render(text).innerHTML, JSON.stringify(text.slice(0, 20)));
  }
  // Settled blocks are kept, not rendered again.
  const stream = new MarkdownStream(renderMarkdown);
  const shown = window.document.createElement("div");
  stream.update(shown, "first\n\nsecond");
  const first = shown.firstChild;
  stream.update(shown, "first\n\nsecond and third\n\nfourth");
  assert.equal(shown.firstChild, first);
  assert.equal(stream.settledSource, "first\n\nsecond and third\n\n");
});
