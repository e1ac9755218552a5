import { test } from "node:test";
import assert from "node:assert/strict";
import { validateActionTemplate, validateActionList, validatePromptPlaceholders } from "../src/panels/index.js";

const action = (overrides = {}) => ({
  id: "aiExplain",
  label: "解释",
  enabled: true,
  icon: "book-open-text",
  promptTemplate: "请解释：{{selection}}{{context}}",
  systemPrompt: "",
  callback: "none",
  contextMode: "sourceApplication",
  sendImmediately: true,
  isChat: false,
  pin: false,
  ...overrides,
});

const outsideBmp = "😀"; // two UTF-16 code units

const refused = (fn, message) => assert.throws(fn, (error) => error instanceof Error && error.message === message);

test("each template check refuses with its own message, in check order", () => {
  const cases = [
    [{ label: "   " }, "动作名称必须为 1 到 32 个字符。"],
    [{ label: outsideBmp.repeat(17) }, "动作名称必须为 1 到 32 个字符。"],
    [{ promptTemplate: " \n\t " }, "动作提示词不能为空且不能超过 20000 个字符。"],
    [{ promptTemplate: "{{selection}}" + "x".repeat(20000 - 12) }, "动作提示词不能为空且不能超过 20000 个字符。"],
    [{ systemPrompt: "s".repeat(8001) }, "系统提示词不能超过 8000 个字符。"],
    [{ icon: "bot" }, "动作图标不受支持。"],
    [{ callback: "copy" }, "动作回调不受支持。"],
    [{ contextMode: "clipboard" }, "上下文模式不受支持。"],
    [{ promptTemplate: "{{ selection }}" }, "不支持提示词占位符 {{ selection }}。"],
    [{ promptTemplate: "{{}}" }, "不支持提示词占位符 {{}}。"],
    [{ promptTemplate: "{{SELECTION}}" }, "不支持提示词占位符 {{SELECTION}}。"],
    [{ promptTemplate: "a }} b {{selection}}" }, "提示词占位符未正确闭合。"],
    [{ promptTemplate: "{{selection}} then {{" }, "提示词占位符未正确闭合。"],
    [{ promptTemplate: "{{selec\ntion}}" }, "提示词占位符未正确闭合。"],
    // The label check comes before the icon check.
    [{ label: "", icon: "bot" }, "动作名称必须为 1 到 32 个字符。"],
  ];
  for (const [overrides, message] of cases) {
    refused(() => validateActionTemplate(action(overrides)), message);
  }
});

test("templates at the limits pass", () => {
  const passing = [
    { label: "释".repeat(32) },
    { label: "  padded  " },
    { promptTemplate: "{{selection}}" + "x".repeat(20000 - 13) },
    { systemPrompt: "s".repeat(8000) },
    { systemPrompt: "" },
    { promptTemplate: "{{selection}}}" },
    { promptTemplate: "no placeholder at all" },
    { promptTemplate: "{{context}}\n{{selection}}" },
  ];
  for (const overrides of passing)
    assert.doesNotThrow(() => validateActionTemplate(action(overrides)), JSON.stringify(overrides));
  assert.doesNotThrow(() => validatePromptPlaceholders("{{selection}} and {{context}}"));
});

test("the list needs one enabled action and unique ids, checked in list order", () => {
  refused(
    () => validateActionList([action({ enabled: false }), action({ id: "b", enabled: false })]),
    "至少需要启用一个划词动作。",
  );
  refused(() => validateActionList([]), "至少需要启用一个划词动作。");
  refused(() => validateActionList([action(), action({ label: "其他" })]), "动作 ID 不能重复。");
  // A failing template before the duplicate reports its own message.
  refused(() => validateActionList([action(), action({ icon: "bot" })]), "动作图标不受支持。");
  assert.doesNotThrow(() => validateActionList([action(), action({ id: "aiTranslate", enabled: false })]));
});
