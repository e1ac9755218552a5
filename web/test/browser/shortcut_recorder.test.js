import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../support/browser.mjs";
import {
  expectToast,
  fakeBackEnd,
  openChat,
  openSettings,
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

const recorder = (page) =>
  page.$eval("#shortcut-recorder", (button) => ({
    recording: button.dataset.recording,
    pressed: button.getAttribute("aria-pressed"),
    active: button.classList.contains("is-recording"),
    stored: button.dataset.shortcut,
    shown: button.querySelector("#shortcut-value").textContent,
  }));

test("the recorder records, refuses and formats; only the save stores it", async () => {
  const settings = settingsDocument();
  settings.capture.shortcut = "ctrl+KeyA";
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings }));
  await openSettings(page);
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "ctrl+KeyA",
    shown: "Ctrl + A",
  });

  await page.click("#shortcut-recorder");
  assert.deepEqual(await recorder(page), {
    recording: "true",
    pressed: "true",
    active: true,
    stored: "ctrl+KeyA",
    shown: "请按组合键",
  });
  await page.keyboard.press("Shift+A");
  assert.equal(await expectToast(page, "快捷键需包含 Ctrl、Alt 或 Super 键。"), "error");
  await page.keyboard.down("Control");
  assert.equal((await recorder(page)).recording, "true");
  await page.keyboard.up("Control");
  await page.keyboard.press("Control+Alt+K");
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Ctrl+Alt+K",
    shown: "Ctrl + Alt + K",
  });

  // Keys while idle act as on any button: Enter starts recording again.
  await page.keyboard.press("Enter");
  assert.equal((await recorder(page)).recording, "true");
  await page.keyboard.press("Meta+Alt+F5");
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Alt+Super+F5",
    shown: "Alt + Super + F5",
  });

  assert.equal(bridge.invokes("save_settings").length, 0);
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  assert.equal(bridge.invokes("save_settings")[0].args.settings.capture.shortcut, "Alt+Super+F5");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("Escape, even with Ctrl, and leaving the button cancel and show the previous shortcut", async () => {
  const { page, problems } = await openChat(browser, fakeBackEnd());
  await openSettings(page);
  await page.click("#shortcut-recorder");
  await page.keyboard.press("Control+Escape");
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Ctrl+Alt+Z",
    shown: "Ctrl + Alt + Z",
  });

  await page.click("#shortcut-recorder");
  await page.click("#model-name");
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Ctrl+Alt+Z",
    shown: "Ctrl + Alt + Z",
  });

  // A render of the panel ends recording and shows the stored shortcut.
  await page.click("#shortcut-recorder");
  await page.keyboard.press("Control+Shift+Digit1");
  assert.equal(await expectToast(page, "这个按键不能用于全局快捷键。"), "error");
  await reopenSettings(page);
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Ctrl+Alt+Z",
    shown: "Ctrl + Alt + Z",
  });
  assert.deepEqual(problems, []);
  await page.context().close();
});

// WebKitGTK's shape: key "Super"/"Hyper" on OSLeft/OSRight (or MetaLeft/MetaRight),
// metaKey false on it and on every key pressed while it is down.
const webkitKey = (page, type, key, code, mods = {}) =>
  page.$eval(
    "#shortcut-recorder",
    (button, init) => button.dispatchEvent(new KeyboardEvent(init.type, { bubbles: true, cancelable: true, ...init })),
    { type, key, code, metaKey: false, ...mods },
  );

test("the Super key records as Super in WebKitGTK's shape and in Chromium's", async () => {
  const { page, problems } = await openChat(browser, fakeBackEnd());
  await openSettings(page);
  const cases = [
    { down: ["Super", "OSLeft"], press: ["k", "KeyK"], stored: "Super+K", shown: "Super + K" },
    {
      down: ["Super", "OSRight"],
      press: ["k", "KeyK", { ctrlKey: true }],
      stored: "Ctrl+Super+K",
      shown: "Ctrl + Super + K",
    },
    {
      down: ["Hyper", "MetaLeft"],
      press: ["F5", "F5", { altKey: true, shiftKey: true }],
      stored: "Alt+Shift+Super+F5",
      shown: "Alt + Shift + Super + F5",
    },
    { down: ["Super", "MetaRight"], press: ["1", "Digit1"], stored: "Super+1", shown: "Super + 1" },
  ];
  for (const { down, press, stored, shown } of cases) {
    await page.click("#shortcut-recorder");
    await webkitKey(page, "keydown", ...down);
    // Super alone is a modifier: recording goes on, no notice.
    assert.equal((await recorder(page)).recording, "true", down.join(" "));
    await webkitKey(page, "keydown", ...press);
    assert.deepEqual(await recorder(page), { recording: "false", pressed: "false", active: false, stored, shown });
    await webkitKey(page, "keyup", ...down);
  }
  assert.equal(await page.$eval("#toast", (toast) => toast.classList.contains("is-visible")), false);

  // Once Super is released the next key needs a modifier of its own.
  await page.click("#shortcut-recorder");
  await webkitKey(page, "keydown", "Super", "OSLeft");
  await webkitKey(page, "keyup", "Super", "OSLeft");
  await webkitKey(page, "keydown", "k", "KeyK");
  assert.equal(await expectToast(page, "快捷键需包含 Ctrl、Alt 或 Super 键。"), "error");
  // Leaving the recorder forgets a Super key whose release it never saw.
  await webkitKey(page, "keydown", "Super", "OSLeft");
  await page.click("#model-name");
  await page.click("#shortcut-recorder");
  await webkitKey(page, "keydown", "j", "KeyJ", { altKey: true });
  assert.equal((await recorder(page)).stored, "Alt+J");

  // Chromium's own Meta key, pressed for real.
  await page.click("#shortcut-recorder");
  await page.keyboard.down("Meta");
  assert.equal((await recorder(page)).recording, "true");
  await page.keyboard.press("KeyK");
  await page.keyboard.up("Meta");
  assert.deepEqual(await recorder(page), {
    recording: "false",
    pressed: "false",
    active: false,
    stored: "Super+K",
    shown: "Super + K",
  });
  assert.deepEqual(problems, []);
  await page.context().close();
});
