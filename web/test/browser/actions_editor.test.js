import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../support/browser.mjs";
import {
  action,
  expectToast,
  fakeBackEnd,
  openChat,
  openSettings,
  reject,
  reopenSettings,
  settingsDocument,
} from "./panels_fixture.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const savedActions = (bridge) => bridge.invokes("save_settings").at(-1).args.settings.actions;

test("edits are taken into memory at a switch and stored by the save, trimmed label, pin kept", async () => {
  const settings = settingsDocument();
  settings.actions[0] = action("aiExplain", { label: "<i>解释</i>", pin: true, systemPrompt: "  sys  " });
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings }));
  await openSettings(page);
  const options = await page.$$eval("#settings-action-select option", (list) => list.map((o) => o.textContent));
  assert.deepEqual(options, ["<i>解释</i>", "翻译", "总结"]);
  assert.equal(await page.textContent("#action-id"), "aiExplain");
  assert.equal(await page.inputValue("#action-system-prompt"), "  sys  ");

  await page.fill("#action-label", "  讲解  ");
  await page.selectOption("#action-icon", "search");
  await page.selectOption("#action-callback", "replaceSelection");
  await page.selectOption("#settings-action-select", "aiTranslate");
  assert.equal(await page.textContent("#action-id"), "aiTranslate");
  await page.fill("#action-prompt", "Translate: {{selection}}\n{{context}}");
  await page.click("label:has(#action-is-chat)");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  const [explain, translate, summary] = savedActions(bridge);
  assert.deepEqual(explain, { ...settings.actions[0], label: "讲解", icon: "search", callback: "replaceSelection" });
  assert.deepEqual(translate, {
    ...settings.actions[1],
    promptTemplate: "Translate: {{selection}}\n{{context}}",
    isChat: true,
  });
  assert.deepEqual(summary, settings.actions[2]);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("each action check stops the save with its message and keeps the edits", async () => {
  const settings = settingsDocument();
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings }));
  await openSettings(page);
  const setValue = (selector, value) =>
    page.$eval(
      selector,
      (element, text) => {
        element.value = text;
      },
      value,
    );
  const cases = [
    [() => page.fill("#action-label", "   "), "动作名称必须为 1 到 32 个字符。"],
    [() => setValue("#action-label", "😀".repeat(17)), "动作名称必须为 1 到 32 个字符。"],
    [() => page.fill("#action-prompt", " \n "), "动作提示词不能为空且不能超过 20000 个字符。"],
    [() => setValue("#action-system-prompt", "s".repeat(8001)), "系统提示词不能超过 8000 个字符。"],
    [() => setValue("#action-icon", "bot"), "动作图标不受支持。"],
    [() => setValue("#action-callback", "copy"), "动作回调不受支持。"],
    [() => setValue("#action-context-mode", "screen"), "上下文模式不受支持。"],
    [() => page.fill("#action-prompt", "{{ selection }}"), "不支持提示词占位符 {{ selection }}。"],
    [() => page.fill("#action-prompt", "}} {{selection}}"), "提示词占位符未正确闭合。"],
    [
      async () => {
        await page.click("label:has(#action-enabled)");
        await page.selectOption("#settings-action-select", "aiTranslate");
        await page.click("label:has(#action-enabled)");
      },
      "至少需要启用一个划词动作。",
    ],
  ];
  for (const [edit, message] of cases) {
    await reopenSettings(page);
    await edit();
    await page.$eval("#toast", (toast) => {
      toast.textContent = "";
    });
    await page.click("#save-settings");
    assert.equal(await expectToast(page, message), "error", message);
  }
  assert.equal(bridge.invokes("save_settings").length, 0);

  // The edits stay in the form after a refusal; a switch away is refused too.
  await reopenSettings(page);
  const shown = await page.inputValue("#settings-action-select");
  await page.fill("#action-prompt", "{{selection}} {{");
  await page.selectOption("#settings-action-select", shown === "aiExplain" ? "aiSummary" : "aiExplain");
  assert.equal(await expectToast(page, "提示词占位符未正确闭合。"), "error");
  assert.equal(await page.inputValue("#settings-action-select"), shown);
  assert.equal(await page.inputValue("#action-prompt"), "{{selection}} {{");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("two stored actions with one id are refused", async () => {
  const settings = settingsDocument({ actions: [action("aiExplain"), action("aiExplain", { label: "副本" })] });
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings }));
  await openSettings(page);
  await page.click("#save-settings");
  assert.equal(await expectToast(page, "动作 ID 不能重复。"), "error");
  assert.equal(bridge.invokes("save_settings").length, 0);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("restoring the built-in actions asks first, then shows the stored list", async () => {
  const backEnd = fakeBackEnd();
  const { page, bridge, problems, dialogs, answerDialogs } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.selectOption("#settings-action-select", "aiTranslate");
  answerDialogs(false);
  await page.click("#reset-actions");
  await page.waitForTimeout(100);
  assert.deepEqual(dialogs, ["确认恢复默认划词动作？"]);
  assert.equal(bridge.invokes("reset_actions").length, 0);

  answerDialogs(true);
  await page.click("#reset-actions");
  assert.equal(await expectToast(page, "划词动作已恢复默认"), "normal");
  const options = await page.$$eval("#settings-action-select option", (list) => list.map((o) => o.value));
  assert.deepEqual(options, ["aiExplain", "aiChat"]);
  assert.equal(await page.textContent("#action-id"), "aiExplain");

  bridge.replies.reset_actions = reject({
    code: "settingsUnavailable",
    message: "Settings could not be loaded or saved.",
  });
  await page.click("#reset-actions");
  assert.equal(await expectToast(page, "Settings could not be loaded or saved."), "error");
  assert.deepEqual(await page.$$eval("#settings-action-select option", (list) => list.map((o) => o.value)), [
    "aiExplain",
    "aiChat",
  ]);
  assert.deepEqual(problems, []);
  await page.context().close();
});
