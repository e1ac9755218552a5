import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { installDom } from "./support/dom.mjs";
import {
  ICONS,
  commandErrorText,
  readStoredJson,
  renderIcons,
  surfaceTitle,
  unavailableText,
} from "../src/shared/index.js";

test("surfaceTitle trims the suffix and drops an empty one", () => {
  assert.equal(surfaceTitle("Chat"), "Velnara - Chat");
  assert.equal(surfaceTitle("  Chat \t"), "Velnara - Chat");
  assert.equal(surfaceTitle(""), "Velnara");
  assert.equal(surfaceTitle("   "), "Velnara");
  assert.equal(surfaceTitle(), "Velnara");
});

test("commandErrorText takes texts and text messages, anything else is the generic text", () => {
  const generic = "操作未完成，请重试。";
  const cases = [
    ["plain framework text", "plain framework text"],
    [{ code: "settings", message: "设置无法保存" }, "设置无法保存"],
    [{ reason: "accessDenied", message: "no access", diagnostic: { phase: "open" } }, "no access"],
    [new Error("thrown by a check"), "thrown by a check"],
    [{ message: 42 }, generic],
    [{ code: "x" }, generic],
    [null, generic],
    [undefined, generic],
    [7, generic],
  ];
  for (const [failure, text] of cases) assert.equal(commandErrorText(failure), text, JSON.stringify(failure));
});

test("unavailableText adds the diagnostic phase and a non-empty native code", () => {
  assert.equal(unavailableText({ reason: "noSelection", message: "没有选中文字" }), "没有选中文字");
  assert.equal(
    unavailableText({ message: "剪贴板不可用", diagnostic: { phase: "openClipboard" } }),
    "剪贴板不可用 [openClipboard]",
  );
  assert.equal(
    unavailableText({ message: "剪贴板不可用", diagnostic: { phase: "openClipboard", nativeCode: "" } }),
    "剪贴板不可用 [openClipboard]",
  );
  assert.equal(
    unavailableText({ message: "剪贴板不可用", diagnostic: { phase: "openClipboard", nativeCode: "0x800401D0" } }),
    "剪贴板不可用 [openClipboard · 0x800401D0]",
  );
});

describe("with a page", () => {
  let page;
  before(() => {
    page = installDom();
  });
  after(() => page.restore());

  test("readStoredJson gives null for absent, empty and broken values", () => {
    localStorage.setItem("k.good", '{"a":[1,2]}');
    localStorage.setItem("k.empty", "");
    localStorage.setItem("k.broken", "{");
    assert.deepEqual(readStoredJson("k.good"), { a: [1, 2] });
    assert.equal(readStoredJson("k.absent"), null);
    assert.equal(readStoredJson("k.empty"), null);
    assert.equal(readStoredJson("k.broken"), null);
  });

  test("the icon registry holds exactly the 33 names the pages use", () => {
    const names =
      "archive arrow-down book-open-text bot check chevron-down circle-stop clipboard copy download eraser file-text history keyboard languages list-collapse maximize-2 message-circle minimize-2 paperclip pencil pin plus refresh-cw save search send settings shield-check spell-check trash-2 wand-sparkles x".split(
        " ",
      );
    assert.deepEqual(Object.keys(ICONS).sort(), names.sort());
    for (const name of names) assert.ok(Array.isArray(ICONS[name]), name);
  });

  test("renderIcons replaces known names under the root and leaves unknown ones", () => {
    document.body.innerHTML = `
      <div id="inside"><i data-lucide="send" class="send-icon"></i><i data-lucide="rocket"></i><i data-lucide="constructor"></i></div>
      <i id="outside" data-lucide="x"></i>`;
    renderIcons(document.querySelector("#inside"));
    const svg = document.querySelector("#inside svg");
    assert.equal(svg.getAttribute("data-lucide"), "send");
    assert.equal(svg.getAttribute("width"), "18");
    assert.equal(svg.getAttribute("height"), "18");
    assert.equal(svg.getAttribute("stroke-width"), "1.8");
    assert.ok(svg.classList.contains("send-icon"));
    assert.ok(svg.children.length > 0);
    assert.equal(document.querySelector('i[data-lucide="rocket"]')?.tagName, "I");
    assert.equal(document.querySelector('i[data-lucide="constructor"]')?.tagName, "I");
    assert.equal(document.querySelector("#outside").tagName, "I");

    renderIcons();
    assert.equal(document.querySelector('[data-lucide="x"]').tagName.toLowerCase(), "svg");
    assert.equal(document.querySelectorAll("#inside svg").length, 1);
  });
});
