import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { Marked } from "marked";
import { createMarkdownRenderer } from "../src/render/markdown.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const markdown = createMarkdownRenderer(window);
const plain = new Marked({ gfm: true, breaks: true });

const element = window.document.createElement("div");
const dom = (html) => {
  element.innerHTML = html;
  return element.innerHTML;
};
const same = (text) => assert.deepEqual(markdown.lex(text), plain.lexer(text), JSON.stringify(text));

// Numbers below n from a fixed seed (xorshift: a product of two 31-bit
// numbers is no longer exact in a double, which made the earlier generator
// repeat itself within a few steps).
const generator = (seed) => (n) => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return Math.floor(((seed >>> 0) / 4294967296) * n);
};

// Blocks that cannot be setext headings skip the heading's expression: the
// tokens stay those of the lexer left alone.
test("setext headings are found as the lexer finds them", () => {
  const table = [
    "a\n===",
    "a\nb\n---",
    "a\n\n---",
    "a\n  \n===",
    "a\n   ==",
    "a\n    ==",
    "a\t\n-\n",
    "a\n \t\n-",
    "x\n- item\n---",
    "> q\n===",
    "a\r\n===",
    "a\u2028b\n===",
    "[d]: /u\nfoo\n===",
    "  a\n b\n  c\n   ===  \nd",
    `${"w".repeat(5000)}\n${"v".repeat(300)}\n-`,
  ];
  for (const text of table) same(text);
  // Short texts of the characters that matter, from a fixed seed.
  const alphabet = ["a", " ", "\n", "\n", "=", "-", "\t", "  ", "#", ">", "|", "*", "[x]: /u\n"];
  const random = generator(7);
  const next = () => random(alphabet.length);
  for (let i = 0; i < 5000; i += 1) {
    let text = "";
    for (let n = 1 + (i % 12); n > 0; n -= 1) text += alphabet[next()];
    same(text);
  }
});

// A long stretch of letters, digits and "+/=" is lexed as text in fewer
// steps; what is around it (addresses, links, references, emphasis,
// character references) reads as the lexer left alone reads it.
test("text around long stretches of letters, digits and +/= renders as the lexer left alone renders it", () => {
  const random = generator(11);
  const letters = "abcdefghxyz0123456789httpampwAX+/=";
  const stretch = () => {
    let text = "";
    for (let n = 250 + random(20); n > 0; n -= 1) text += letters[random(letters.length)];
    return text;
  };
  const bits = [
    ..."()[]<>*_~`|#;:.@&+-\\ \n",
    "](",
    "![",
    "**",
    "\\\n",
    "  \n",
    "\n\n",
    "\n===\n",
    "\n- ",
    "    ",
    "&amp",
    "&#123;",
    "&#",
    "http://",
    "https://x.com/",
    "1http://",
    "HTTPS://",
    "www.",
    "www.a.com",
    "@ex.com",
    "a@b.co",
    "mailto:",
    "<b>",
    "</b>",
    "<https://x>",
    "[r]: /u\n",
    "[r]",
    "/",
    "=",
    "==\n",
    "+x@ex.com",
    "!a@b.co",
    "[t](/",
    ")",
    "<a/>",
  ];
  const cases = Number(process.env.STRETCH_CASES ?? 3000);
  for (let i = 0; i < cases; i += 1) {
    let text = "";
    for (let n = 1 + random(8); n > 0; n -= 1) text += random(3) === 0 ? stretch() : bits[random(bits.length)];
    assert.equal(dom(plain.parser(markdown.lex(text))), dom(plain.parse(text)), JSON.stringify(text));
  }
  // The stretch is taken whole: the text before it ends where it begins.
  const long = "abc+/123=".repeat(60_000);
  const tokens = markdown.lex(`see ${long} and **${long}**`)[0].tokens;
  assert.deepEqual(
    tokens.map((token) => [token.type, token.raw.length]),
    [
      ["text", 4],
      ["text", long.length + 5],
      ["strong", long.length + 4],
    ],
  );
});
