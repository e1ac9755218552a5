import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import {
  PROFILE_A,
  expectToast,
  fakeBackEnd,
  invokedCommands,
  openChat,
  openHistory,
  openSettings,
  profile,
  reject,
  reopenSettings,
  screenshot,
  settingsDocument,
  settled,
} from "./panels_fixture.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const values = (page) =>
  page.evaluate(() => {
    const panel = document.querySelector("#settings-panel");
    const checked = (id) => panel.querySelector(`#${id}`).checked;
    return {
      theme: panel.querySelector("#theme-select").value,
      automaticCapture: checked("automatic-capture"),
      clipboardFallback: checked("clipboard-fallback"),
      withoutPreservation: checked("clipboard-fallback-without-preservation"),
      withoutPreservationDisabled: panel.querySelector("#clipboard-fallback-without-preservation").disabled,
      disabledRow: panel.querySelector("#clipboard-fallback-without-preservation").closest(".toggle-row").className,
      clipboardReplacement: checked("clipboard-replacement"),
      privateMode: checked("private-mode"),
      denylist: panel.querySelector("#application-denylist").value,
      shortcut: panel.querySelector("#shortcut-value").textContent,
      dataTheme: document.documentElement.dataset.theme,
    };
  });

test("controls load from get_settings, and the theme applies at load and at save only", async () => {
  const settings = settingsDocument({ theme: "dark" });
  settings.capture = {
    ...settings.capture,
    shortcut: "Ctrl+Alt+Shift+Super+K",
    privateMode: true,
    applicationDenylist: ["a.exe", "b.exe"],
  };
  const backEnd = fakeBackEnd({ settings });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await openSettings(page);
  assert.deepEqual(await values(page), {
    theme: "dark",
    automaticCapture: false,
    clipboardFallback: false,
    withoutPreservation: true,
    withoutPreservationDisabled: true,
    disabledRow: "toggle-row is-disabled",
    clipboardReplacement: false,
    privateMode: true,
    denylist: "a.exe\nb.exe",
    shortcut: "Ctrl + Alt + Shift + Super + K",
    dataTheme: "dark",
  });

  await page.selectOption("#theme-select", "light");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.fill("#application-denylist", "  a.exe \n\n   c.exe  \n");
  await page.click("#save-settings");
  assert.equal(await expectToast(page, "设置已保存"), "normal");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  const saved = bridge.invokes("save_settings")[0].args.settings;
  assert.equal(saved.theme, "light");
  assert.deepEqual(saved.capture, { ...settings.capture, applicationDenylist: ["a.exe", "c.exe"] });
  assert.deepEqual(Object.keys(saved), ["version", "theme", "capture", "models", "actions"]);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("the save stores the document, then the typed key, then reads back and verifies", async () => {
  const backEnd = fakeBackEnd();
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.fill("#model-credential", "  sk-new  ");
  const before = bridge.invokes().length;
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  const sequence = bridge
    .invokes()
    .slice(before)
    .map((call) => call.cmd);
  assert.deepEqual(sequence, ["save_settings", "set_model_credential", "get_settings"]);
  assert.deepEqual(bridge.invokes("set_model_credential")[0].args, {
    request: { modelProfileId: PROFILE_A, secret: "sk-new" },
  });
  assert.equal(await page.inputValue("#model-credential"), "");

  // A store that reads a profile back differently fails the verification.
  bridge.replies.get_settings = () => {
    const fresh = JSON.parse(JSON.stringify(backEnd.state.settings));
    fresh.models[0].model = "rewritten";
    return fresh;
  };
  await page.fill("#model-name", "改过的名字");
  await page.click("#save-settings");
  assert.equal(await expectToast(page, "模型配置保存后校验失败，请重试。"), "error");
  assert.equal(await page.inputValue("#model-name"), "改过的名字");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("one save runs at a time, and a later failure leaves the page on the stored document", async () => {
  const backEnd = fakeBackEnd();
  let release;
  const store = backEnd.replies.save_settings;
  backEnd.replies.save_settings = async (args) => {
    await new Promise((resolve) => (release = resolve));
    return store(args);
  };
  backEnd.replies.set_model_credential = reject({
    code: "credentialUnavailable",
    message: "The model credential could not be updated.",
  });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.selectOption("#theme-select", "dark");
  await page.fill("#model-name", "新名字");
  await page.fill("#model-credential", "sk-x");
  await page.click("#save-settings");
  await bridge.waitFor((call) => call.cmd === "save_settings");
  assert.equal(await page.isDisabled("#save-settings"), true);
  await page.evaluate(() => document.querySelector("#save-settings").click());
  release();
  assert.equal(await expectToast(page, "The model credential could not be updated."), "error");
  assert.equal(bridge.invokes("save_settings").length, 1);
  assert.equal(await page.isDisabled("#save-settings"), false);

  // The page's copy is what save_settings stored: the stored theme is in
  // force, and a render from memory shows the stored name.
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await reopenSettings(page);
  assert.equal(await page.inputValue("#model-name"), "新名字");
  assert.equal(await page.inputValue("#theme-select"), "dark");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("a key the keyring could not keep says why, after the back end's text", async () => {
  const message = "The model credential could not be updated.";
  const cases = [
    { reason: "noService", toast: `${message} 未检测到密钥环服务，请启动 gnome-keyring 或其他密钥环程序后重试。` },
    { reason: "locked", toast: `${message} 密钥环仍处于锁定状态，请解锁后重试。` },
    { reason: undefined, toast: message },
    { reason: "toString", toast: message },
  ];
  for (const { reason, toast } of cases) {
    const backEnd = fakeBackEnd();
    backEnd.replies.set_model_credential = reject({ code: "credentialUnavailable", message, reason });
    const { page, problems } = await openChat(browser, backEnd);
    await openSettings(page);
    await page.fill("#model-credential", "sk-x");
    await page.click("#save-settings");
    assert.equal(await expectToast(page, toast), "error", String(reason));
    assert.deepEqual(problems, []);
    await page.context().close();
  }
});

test("switching the clipboard fallback on restarts once, 500 ms after the save, even after two presses", async () => {
  const backEnd = fakeBackEnd();
  const times = {};
  const store = backEnd.replies.save_settings;
  backEnd.replies.save_settings = (args) => {
    times.saved ??= Date.now();
    return store(args);
  };
  backEnd.replies.restart_application = () => {
    times.restart = Date.now();
    return null;
  };
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.click("label:has(#clipboard-fallback)");
  const state = await values(page);
  assert.equal(state.withoutPreservationDisabled, false);
  assert.equal(state.disabledRow, "toggle-row");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存，正在重启以启用跨应用捕获…");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  await bridge.waitFor((call) => call.cmd === "restart_application");
  await page.waitForTimeout(800);
  assert.equal(bridge.invokes("restart_application").length, 1);
  assert.ok(times.restart - times.saved >= 480, `restart ${times.restart - times.saved} ms after the save`);
  const saved = bridge.invokes("save_settings")[0].args.settings.capture;
  assert.equal(saved.clipboardFallback, true);
  assert.equal(saved.clipboardFallbackWithoutPreservation, true);
  assert.equal(saved.maxSelectionCharacters, 24000);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("a failed restart is reported; saving with the fallback already on restarts nothing", async () => {
  const backEnd = fakeBackEnd();
  backEnd.replies.restart_application = reject("restart refused");
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.click("label:has(#clipboard-fallback)");
  await page.click("#save-settings");
  assert.equal(await expectToast(page, "设置已保存，但自动重启失败：restart refused"), "error");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  await page.waitForTimeout(700);
  assert.equal(bridge.invokes("restart_application").length, 1);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("diagnostics show each check, with the native code of an unavailable one", async () => {
  const backEnd = fakeBackEnd();
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  const read = () =>
    page.$eval("#clipboard-diagnostics-status", (area) => ({
      failure: area.classList.contains("has-failure"),
      heading: area.querySelector("strong").textContent,
      rows: [...area.querySelectorAll(".diagnostic-check")].map((row) => `${row.className}|${row.textContent}`),
    }));
  await page.click("#run-clipboard-diagnostics");
  await page.waitForSelector(".diagnostic-check");
  assert.deepEqual(await read(), {
    failure: false,
    heading: "兼容捕获环境正常",
    rows: [
      "diagnostic-check is-available|前台无障碍接口正常",
      "diagnostic-check is-available|打开剪贴板正常",
      "diagnostic-check is-available|剪贴板连接正常",
      "diagnostic-check is-available|剪贴板快照正常",
    ],
  });

  bridge.replies.clipboard_diagnostics = {
    checks: [
      { check: "foregroundUia", available: true },
      { check: "openClipboard", available: false, nativeCode: "0x800401D0<b>" },
      { check: "oleInitialize", available: false },
    ],
  };
  await page.click("#run-clipboard-diagnostics");
  await page.waitForFunction(
    () => document.querySelector("#clipboard-diagnostics-status strong")?.textContent === "检测到不可用接口",
  );
  assert.deepEqual(await read(), {
    failure: true,
    heading: "检测到不可用接口",
    rows: [
      "diagnostic-check is-available|前台无障碍接口正常",
      "diagnostic-check is-unavailable|打开剪贴板不可用 · 0x800401D0<b>",
      "diagnostic-check is-unavailable|剪贴板连接不可用",
    ],
  });

  bridge.replies.clipboard_diagnostics = reject({ code: "x", message: "诊断失败" });
  await page.click("#run-clipboard-diagnostics");
  await page.waitForFunction(() => document.querySelector("#clipboard-diagnostics-status").textContent === "诊断失败");
  assert.equal(
    await page.$eval("#clipboard-diagnostics-status", (area) => area.classList.contains("has-failure")),
    true,
  );
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("the running-application picker lists names as text and excludes the chosen one at once", async () => {
  const applications = [
    { executable: "notepad.exe", displayName: "notepad.exe", windowTitle: null, processId: 1 },
    { executable: "evil<b>.exe", displayName: "<img src=x>", windowTitle: "标题 <i>", processId: 2 },
  ];
  const backEnd = fakeBackEnd({ applications });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.waitForFunction(() => document.querySelectorAll("#running-application option").length === 3);
  const options = await page.$$eval("#running-application option", (list) =>
    list.map((o) => [o.value, o.textContent, o.title]),
  );
  assert.deepEqual(options, [
    ["", "选择正在运行的应用", ""],
    ["notepad.exe", "notepad.exe", "notepad.exe"],
    ["evil<b>.exe", "<img src=x> · evil<b>.exe", "标题 <i>"],
  ]);
  assert.equal(await page.isDisabled("#add-excluded-application"), true);
  await page.fill("#application-denylist", "unsaved.exe");
  await page.selectOption("#running-application", "evil<b>.exe");
  assert.equal(await page.isDisabled("#add-excluded-application"), false);
  await page.click("#add-excluded-application");
  assert.equal(await expectToast(page, "已排除 evil<b>.exe，立即生效"), "normal");
  assert.deepEqual(
    bridge.invokes("exclude_application").map((c) => c.args),
    [{ executable: "evil<b>.exe" }],
  );
  assert.equal(await page.inputValue("#application-denylist"), "keepass.exe\nevil<b>.exe");
  assert.equal(await page.inputValue("#running-application"), "");
  assert.equal(await page.isDisabled("#add-excluded-application"), true);

  bridge.replies.list_running_applications = [];
  await page.click("#refresh-applications");
  await page.waitForFunction(
    () => document.querySelector("#running-application option").textContent === "未找到可选应用",
  );
  bridge.replies.list_running_applications = reject({ code: "x", message: "读取失败" });
  await page.click("#refresh-applications");
  assert.equal(await expectToast(page, "读取失败"), "error");
  assert.equal(await page.textContent("#running-application"), "应用列表读取失败");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("the panel is one column at 420 px and two at 800 px", async () => {
  const settings = settingsDocument({
    models: [profile(PROFILE_A), profile("33333333-3333-4333-8333-333333333333", { name: "本地模型" })],
  });
  for (const [width, columns] of [
    [420, 1],
    [800, 2],
  ]) {
    const { page, problems } = await openChat(browser, fakeBackEnd({ settings }), { viewport: { width, height: 900 } });
    await openSettings(page);
    await settled(page);
    const [actions, models] = await page.$$eval(".settings-actions, .settings-models", (list) =>
      list.map((section) => section.getBoundingClientRect().toJSON()),
    );
    assert.equal(
      columns === 2 ? actions.top === models.top && actions.right <= models.left : models.top >= actions.bottom,
      true,
    );
    await screenshot(page, `settings-panel-${width}.png`);
    assert.deepEqual(problems, []);
    await page.context().close();
  }
});

test("outside the shell the picker and the diagnostics use their samples", async () => {
  const { page, problems } = await openPage(browser, "/");
  await page.waitForSelector("#settings-toggle");
  await openSettings(page);
  await page.waitForFunction(() => document.querySelectorAll("#running-application option").length === 3);
  const options = await page.$$eval("#running-application option", (list) =>
    list.map((o) => [o.value, o.textContent, o.title]),
  );
  assert.deepEqual(options.slice(1), [
    ["notepad.exe", "Notepad · notepad.exe", "Notes.txt - Notepad"],
    ["chrome.exe", "Chrome · chrome.exe", "Browser"],
  ]);
  await page.selectOption("#running-application", "notepad.exe");
  await page.click("#add-excluded-application");
  assert.equal(await expectToast(page, "已加入 notepad.exe（预览）"), "normal");
  await page.selectOption("#running-application", "notepad.exe");
  await page.click("#add-excluded-application");
  await page.waitForFunction(() => document.querySelector("#running-application").value === "");
  assert.equal(await page.inputValue("#application-denylist"), "notepad.exe");
  await page.click("#run-clipboard-diagnostics");
  await page.waitForFunction(
    () => document.querySelector("#clipboard-diagnostics-status strong")?.textContent === "兼容捕获环境正常",
  );
  assert.deepEqual(problems, []);
  await page.context().close();
});

// Every text and icon a control draws against the background it is drawn on
// (its own or the nearest painted ancestor's, composited, faded by the
// opacity around it), in WCAG's contrast ratio: 4.5:1 for text, 3:1 for a
// button that shows only an icon. Then the pairs the controls draw in other
// states (hover, selected, error), from the palette in force.
function controlContrasts() {
  // "rgb(r g b / a)", or "color(srgb r g b / a)" (a mixed colour) in 0 to 1.
  const parse = (text) => {
    const scale = text.startsWith("color(") ? 255 : 1;
    const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
    return { r: r * scale, g: g * scale, b: b * scale, a };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  });
  const background = (node) => {
    const layers = [];
    for (let at = node; at; at = at.parentElement) {
      const color = parse(getComputedStyle(at).backgroundColor);
      if (color.a > 0) layers.push(color);
      if (color.a === 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const opacity = (node) => {
    let value = 1;
    for (let at = node; at; at = at.parentElement) value *= Number(getComputedStyle(at).opacity);
    return value;
  };
  const luminance = ({ r, g, b }) => {
    const linear = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const ratio = (text, back) => {
    const [light, dark] = [luminance(text), luminance(back)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
  };
  const controls = document.querySelectorAll(
    "#settings-panel select, #settings-panel option, #settings-panel input:not([type=checkbox]), #settings-panel textarea, " +
      "#app button:not(:disabled), #composer-input, .model-picker-option, #toast.is-visible",
  );
  const found = [];
  for (const node of controls) {
    if (node.getClientRects().length === 0 && node.tagName !== "OPTION") continue;
    const back = background(node);
    const color = parse(getComputedStyle(node).color);
    const text = over({ ...color, a: color.a * opacity(node) }, back);
    const name = node.id || node.closest("[id]")?.id || node.className;
    const iconOnly = node.tagName === "BUTTON" && node.textContent.trim() === "";
    found.push({
      control: `${node.tagName.toLowerCase()} ${name}`,
      ratio: ratio(text, back),
      least: iconOnly ? 3 : 4.5,
    });
  }
  const probe = document.createElement("div");
  document.body.append(probe);
  const colour = (name) => {
    probe.style.setProperty("background-color", `var(${name})`);
    return parse(getComputedStyle(probe).backgroundColor);
  };
  const pairs = [
    ["--on-accent", "--accent", "send and save buttons"],
    ["--on-accent", "--accent-strong", "send and save buttons, hovered"],
    ["--accent-strong", "--accent-soft", "chosen model in the menu"],
    ["--text", "--surface-muted", "text button, hovered"],
    ["--text", "--surface-strong", "icon button, hovered"],
    ["--accent", "--accent-soft", "active icon button and variant tab"],
    ["--text", "--surface", "notice"],
    ["--text-muted", "--surface", "idle icon buttons, muted labels"],
  ];
  for (const [text, back, control] of pairs) {
    found.push({ control, ratio: ratio(colour(text), colour(back)), least: 4.5 });
  }
  probe.remove();
  return found;
}

test("form controls follow the theme: select fields and option lists in the palette, readable in both", async () => {
  for (const theme of ["light", "dark"]) {
    const settings = settingsDocument({
      theme,
      models: [profile(PROFILE_A), profile("33333333-3333-4333-8333-333333333333", { name: "本地模型" })],
    });
    const { page, problems } = await openChat(browser, fakeBackEnd({ settings, history: [] }), {
      viewport: { width: 420, height: 900 },
    });
    await page.waitForFunction((expected) => document.documentElement.dataset.theme === expected, theme);
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    assert.equal(scheme, theme, "the engine draws its own parts of controls in the theme's scheme");

    await page.click("#model-picker-trigger");
    await screenshot(page, `chat-model-menu-${theme}.png`);
    await page.keyboard.press("Escape");
    await openSettings(page);
    await settled(page);
    const fields = await page.$$eval("#settings-panel select", (list) =>
      list.map((node) => [
        getComputedStyle(node).backgroundColor,
        getComputedStyle(node.options[0] ?? node).backgroundColor,
      ]),
    );
    const palette = await page.evaluate(() => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const colour = (name) => {
        probe.style.setProperty("background-color", `var(${name})`);
        return getComputedStyle(probe).backgroundColor;
      };
      const found = [colour("--surface-input"), colour("--surface")];
      probe.remove();
      return found;
    });
    assert.ok(
      fields.length >= 7,
      "theme, icon, context, callback, running applications, profiles, auth mode, discovered ids",
    );
    for (const [field, option] of fields) assert.deepEqual([field, option], palette, theme);
    const measured = await page.evaluate(controlContrasts);
    assert.ok(measured.length > 40, `${theme}: ${measured.length} pairs measured`);
    const low = measured.filter(({ ratio, least }) => ratio < least);
    assert.deepEqual(low, [], `${theme}: contrast below WCAG's minimum`);

    await screenshot(page, `settings-general-${theme}.png`);
    await page.$eval(".settings-models", (section) => section.scrollIntoView());
    await screenshot(page, `settings-models-${theme}.png`);
    await page.$eval(".settings-actions", (section) => section.scrollIntoView());
    await screenshot(page, `settings-actions-${theme}.png`);
    await page.click("#settings-panel [data-close-panel]");
    await openHistory(page);
    await settled(page);
    await screenshot(page, `history-panel-${theme}.png`);
    // An error notice, in danger on danger-soft.
    await page.click("#history-panel [data-close-panel]");
    await openSettings(page);
    await page.$eval("#model-headers", (field) => {
      field.value = "[1]";
    });
    await page.click("#save-settings");
    await page.waitForSelector("#toast.is-visible.is-error");
    await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
    const notice = (await page.evaluate(controlContrasts)).filter(({ control }) => control.startsWith("div toast"));
    assert.equal(notice.length, 1);
    assert.ok(notice[0].ratio >= 4.5, `${theme}: the error notice at ${notice[0].ratio}:1`);
    assert.deepEqual(problems, []);
    await page.context().close();
  }
});
