import { test } from "node:test";
import assert from "node:assert/strict";
import { JSDOM } from "jsdom";
import { Marked } from "marked";
import { createMarkdownRenderer } from "../src/render/markdown.js";

const { window } = new JSDOM("<!doctype html><html><body></body></html>");
const markdown = createMarkdownRenderer(window);
const plain = new Marked({ gfm: true, breaks: true });

const same = (text) => assert.deepEqual(markdown.lex(text), plain.lexer(text), JSON.stringify(text));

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
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) % alphabet.length;
  for (let i = 0; i < 5000; i += 1) {
    let text = "";
    for (let n = 1 + (i % 12); n > 0; n -= 1) text += alphabet[next()];
    same(text);
  }
});
