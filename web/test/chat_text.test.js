import { test } from "node:test";
import assert from "node:assert/strict";
import { titleFromText, renderPromptTemplate } from "../src/chat/text.js";
import { escapeHtml, messageText } from "../src/render/index.js";

test("titleFromText collapses white space and cuts at 32 UTF-16 units", () => {
  const cases = [
    ["  hello \n\t world  ", "hello world"],
    [" \u3000\n\u00a0", "新对话"],
    ["", "新对话"],
    ["a".repeat(32), "a".repeat(32)],
    ["a".repeat(33), `${"a".repeat(32)}...`],
    // An emoji whose high surrogate would be unit 32: the whole pair goes.
    [`${"a".repeat(31)}😀b`, `${"a".repeat(31)}...`],
    [`${"a".repeat(30)}😀b`, `${"a".repeat(30)}😀...`],
  ];
  for (const [input, expected] of cases) assert.equal(titleFromText(input), expected, JSON.stringify(input));
});

test("renderPromptTemplate replaces literally, context also inside the selection", () => {
  const cases = [
    ["解释：\n{{selection}}{{context}}", "A", "\nctx", "解释：\nA\nctx"],
    ["{{selection}}", "keeps {{context}} and $& $1", "[C]", "keeps [C] and $& $1"],
    ["{{selection}} {{selection}} {{other}} {{ context }}", "x", "y", "x x {{other}} {{ context }}"],
    ["no placeholders", "x", "y", "no placeholders"],
  ];
  for (const [template, selection, context, expected] of cases) {
    assert.equal(renderPromptTemplate(template, selection, context), expected);
  }
});

test("escapeHtml and messageText", () => {
  assert.equal(
    escapeHtml(`<a href="x" title='y'>&amp;</a>`),
    "&lt;a href=&quot;x&quot; title=&#039;y&#039;&gt;&amp;amp;&lt;/a&gt;",
  );
  assert.equal(
    messageText([
      { type: "text", text: "one" },
      { type: "image_url", image_url: "data:image/png;base64,AA" },
      { type: "text", text: "two" },
    ]),
    "one\ntwo",
  );
  assert.equal(messageText([{ type: "image_url", image_url: "data:," }]), "");
});
