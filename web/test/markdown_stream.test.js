import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { createMarkdownRenderer } from "../src/render/markdown.js";
import { MarkdownStream } from "../src/render/markdown_stream.js";
import { wholeRender } from "./support/whole_render.mjs";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const markdown = createMarkdownRenderer(window);

// Every piece goes through the stream, but each comparison costs a whole
// render of the text so far: the test command compares after the first and
// the last piece of a run and after at most `limit` others (fewer for long
// texts), chosen from a fixed seed (the same pieces every time). After a
// change to the lexer or the stream, `npm run test:stream-all` compares after
// every piece.
const ALL = process.env.VELNARA_STREAM_CHECKS === "all";

// Whether to compare after piece `index` of `count`; `label` names the run
// and seeds its choice.
function checkpoints(label, count, limit) {
  if (ALL || count <= limit + 2) return () => true;
  let seed = 2166136261;
  for (const c of label) seed = Math.imul(seed ^ c.charCodeAt(0), 16777619);
  const chosen = new Set([0, count - 1]);
  while (chosen.size < limit + 2) {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    chosen.add(Math.floor(((seed >>> 0) / 4294967296) * count));
  }
  return (index) => chosen.has(index);
}

// Texts whose blocks reach across one another, fed in pieces of every size
// given: after each piece the element must hold what a whole render of the
// text so far gives.
const TEXTS = [
  ["paragraphs and breaks", "one\ntwo\n\nthree **bold** and `code`\n\n\nfour"],
  [
    "fenced code with blank lines",
    "intro\n\n```js\nlet a = 1;\n\n\nlet b = 2;\n```\n\nafter\n\n~~~\nopen fence never closed\n\n# not a heading",
  ],
  [
    "loose and tight lists",
    "- a\n- b\n\n- c after a blank\n  continued\n\n  second paragraph\n\n1. one\n2. two\n10. ten\n\ntext\n* x\n+ y",
  ],
  ["nested list and quote", "- a\n  - b\n    - c\n\n> quote\ncontinued lazily\n> > nested\n\nend"],
  ["tables", "a | b\n---|---\n1 | 2\n3 | 4\n\n| x |\n|---|\n| y |\nnot a row\n\ndone"],
  ["setext headings and rules", "Title\n=====\n\nSub\n---\n\n***\n\npara\n- \n\nfoo\n- bar"],
  [
    "reference links defined later",
    'see [the docs] and [x][ref] and [Ref]\n\nmore text\n\n[the docs]: https://example.com/docs\n[REF]: <https://example.com/r> "T"\n\nlast [ref]',
  ],
  [
    "reference defined first, used after",
    "[a]: https://a.example\n\ntext\n\n[a] and [b]\n\n[b]: https://b.example\n\n[a][] [b]",
  ],
  [
    "raw html across blocks",
    "x\n\n<div>\n\ninside **md**\n\n</div>\n\nafter <b>bold</b>\n\n<details><summary>s</summary>\n\nhidden\n\n</details>\n\nend",
  ],
  [
    "inline tags left open stay in their block",
    'a <b>bold\n\nnext paragraph\n\n**paired <b>c** d</b> <kbd>k</kbd>\n\n- *x <i>y* z\n- w\n\nq <div>open\n\n<details>\n\nin <a href="https://example.com">link\n\nlast </details> s <u>u\n\nend',
  ],
  ["indented code and html comments", "para\n\n    code line\n\n    more code\nlazy?\n\n<!-- c -->\n\ntail"],
  ["line ends rewritten by the lexer", "a\r\nb\r\n\r\nc\rd\n\n```\r\nx\r\n```\r\n"],
  [
    "cjk, emphasis and escapes",
    "零信任**从不信任**，\\*始终验证\\*。\n\n第二段 _斜体_ ~~删除~~ <https://example.com>\n\nwww.example.com 与 a@b.example",
  ],
  [
    "long unbroken words",
    `intro ${"w".repeat(300)} and \`${"c".repeat(260)}\`\n\n\`\`\`\n${"p".repeat(300)}\n\`\`\`\n\n` +
      `[${"l".repeat(260)}](https://example.com/) ${"e\u0301".repeat(130)}`,
  ],
  [
    "hostile markup stays out",
    'a <img src=x onerror=alert(1)>\n\n<style>p{}</style>\n\n<form><input id="messages"></form>\n\n[js](javascript:alert(1))',
  ],
];

for (const [name, text] of TEXTS) {
  test(`a streamed text renders as a whole render does: ${name}`, () => {
    for (const size of [1, 2, 3, 7, 16, text.length]) {
      // The whole text so far, and only the piece added, give the same.
      const element = window.document.createElement("div");
      const appended = window.document.createElement("div");
      const stream = new MarkdownStream(markdown);
      const pieces = new MarkdownStream(markdown);
      const check = checkpoints(`${name} ${size}`, Math.ceil(text.length / size), 24);
      for (let end = size, index = 0; end - size < text.length; end += size, index += 1) {
        const prefix = text.slice(0, Math.min(end, text.length));
        stream.update(element, prefix);
        pieces.append(appended, prefix.slice(end - size));
        if (!check(index)) continue;
        const expected = wholeRender(prefix);
        assert.equal(element.innerHTML, expected, `pieces of ${size}, after ${JSON.stringify(prefix.slice(-20))}`);
        assert.equal(
          appended.innerHTML,
          expected,
          `appended pieces of ${size}, after ${JSON.stringify(prefix.slice(-20))}`,
        );
      }
    }
  });
}

test("a text that is not an extension of the last one is rendered afresh", () => {
  const element = window.document.createElement("div");
  const stream = new MarkdownStream(markdown);
  stream.update(element, "first\n\nsecond\n\nthird");
  stream.update(element, "other\n\nthing");
  assert.equal(element.innerHTML, wholeRender("other\n\nthing"));
  const other = window.document.createElement("div");
  stream.update(other, "x\n\ny");
  assert.equal(other.innerHTML, wholeRender("x\n\ny"));
});

// The work per update is the open tail's, not the whole text's: with many
// settled blocks before it, an update lexes only the last block and the piece.
test("settled blocks are not lexed again", () => {
  const lexed = [];
  const counting = Object.assign((text) => markdown(text), {
    lex: (text) => {
      lexed.push(text.length);
      return markdown.lex(text);
    },
    renderTokens: (tokens) => markdown.renderTokens(tokens),
  });
  const element = window.document.createElement("div");
  const stream = new MarkdownStream(counting);
  let text = "";
  for (let i = 0; i < 400; i += 1) {
    text += `paragraph ${i} with **some** words\n\n`;
    stream.update(element, text);
  }
  assert.ok(Math.max(...lexed) < 100, `longest lexed text ${Math.max(...lexed)}`);
  assert.equal(element.innerHTML, wholeRender(text));
});

// A long open block (a paragraph of thousands of words, an unbroken word) is
// laid over the nodes already shown: what its new render makes again stays,
// so the engine does not style and lay out the whole block each update. It
// still equals a whole render when later text changes it (an emphasis closed
// far on, a setext underline turning the paragraph into a heading).
test("a long open block keeps the nodes its next render shares and equals a whole render", () => {
  const text =
    `intro\n\n${"word ".repeat(2000)}*${"x".repeat(9000)} closed*${"z".repeat(4000)}\nSetext\n===\n\n` +
    `| a | b |\n|---|---|\n${"| 1 | 2 |\n".repeat(1500)}\nend ${"y".repeat(12000)}`;
  const element = window.document.createElement("div");
  const stream = new MarkdownStream(markdown);
  let kept = 0;
  let updates = 0;
  const check = checkpoints("long open block", Math.ceil(text.length / 1500), 6);
  for (let end = 1500; ; end += 1500) {
    const prefix = text.slice(0, Math.min(end, text.length));
    const open = element.lastElementChild;
    stream.update(element, prefix);
    if (check(updates)) assert.equal(element.innerHTML, wholeRender(prefix), `after ${prefix.length} characters`);
    updates += 1;
    if (open && open === element.lastElementChild) kept += 1;
    if (end >= text.length) break;
  }
  assert.ok(kept > updates / 2, `the open block was kept in ${kept} of ${updates} updates`);
});

// One long line of words grows at its end: each update lexes what follows the
// last plain stretch only. Whatever comes later (markup, an autolink, an
// entity, a line end that makes a heading or a table, a long run) leaves the
// element equal to a whole render after every piece.
const WORDS = 'alpha beta gamma, delta\'s "stream" (render) frame. '.repeat(180);
const GROWING = [
  ["plain words", `${WORDS}end`],
  ["emphasis and code later", `${WORDS}then *em* and **strong** and \`code\` ${WORDS.slice(0, 900)}z`],
  [
    "autolinks and entities later",
    `${WORDS}see www.example.com/x or https://example.com and a@b.example &amp; &copy x ${WORDS.slice(0, 600)}`,
  ],
  ["links and escapes later", `${WORDS}[a](https://example.com) [b] \\*x\\* <b>raw</b> ![i](x) _u_ ~s~ y`],
  ["a long run later", `${WORDS}${"w".repeat(300)} ${WORDS.slice(0, 700)}${"v".repeat(270)}`],
  ["spaces at the end", `${WORDS}trailing   `],
  ["a setext underline", `${WORDS}last\n===\n\nafter ${WORDS.slice(0, 500)}`],
  ["a table", `${WORDS}a | b\n---|---\n1 | 2`],
  ["a second paragraph", `${WORDS}one\ntwo\n\n${WORDS}three`],
  ["blocks that end the paragraph", `${WORDS}x\n- item\n- more\n\n${WORDS}y\n<div>\nhi\n</div>\n\`\`\`\ncode\n\`\`\``],
];

test("a long line of words grows at its end and equals a whole render", () => {
  for (const [name, text] of GROWING) {
    for (const size of [37, 701, 4096]) {
      const element = window.document.createElement("div");
      const lexed = [];
      const counting = Object.assign((t) => markdown(t), {
        lex: (t) => {
          lexed.push(t.length);
          return markdown.lex(t);
        },
        renderTokens: (tokens) => markdown.renderTokens(tokens),
      });
      const stream = new MarkdownStream(counting);
      const check = checkpoints(`${name} ${size}`, Math.ceil(text.length / size), 6);
      for (let end = size, index = 0; end - size < text.length; end += size, index += 1) {
        stream.append(element, text.slice(end - size, end));
        if (!check(index)) continue;
        const prefix = text.slice(0, Math.min(end, text.length));
        assert.equal(element.innerHTML, wholeRender(prefix), `${name}, pieces of ${size}, after ${prefix.length}`);
      }
      if (name === "plain words") {
        const late = lexed.slice(Math.ceil(WORDS.length / size) + 1);
        assert.ok(Math.max(...late) < size + 200, `${name}: lexed ${Math.max(...late)} characters in one update`);
      }
    }
  }
});

// With a scheduler, a large batch is drawn a slice at a time over several
// frames while the paragraph grows at its end; a paragraph that cannot grow
// so is drawn at once (slices would each lex it whole).
test("a large batch is drawn over several frames and ends equal to a whole render", () => {
  const frames = [];
  for (const text of [`${WORDS.repeat(8)}end`, "x".repeat(80000), `*${WORDS.repeat(8)}`]) {
    const element = window.document.createElement("div");
    const stream = new MarkdownStream(markdown, {
      schedule: (callback) => frames.push(callback),
      budgetMs: 0,
    });
    frames.length = 0;
    stream.append(element, text.slice(0, 9000));
    stream.append(element, text.slice(9000));
    let count = 0;
    while (frames.length) {
      frames.shift()();
      count += 1;
    }
    assert.equal(element.innerHTML, wholeRender(text));
    if (text.startsWith("alpha")) assert.ok(count > 1, `drawn in ${count + 1} frames`);
    else assert.equal(count, 0);
  }
});
