import { test } from "node:test";
import assert from "node:assert/strict";
import { shortcutFromKeyEvent, shortcutKeyName, formatShortcut } from "../src/panels/index.js";

const key = (key, code, mods = "") => ({
  key,
  code,
  ctrlKey: mods.includes("c"),
  altKey: mods.includes("a"),
  shiftKey: mods.includes("s"),
  metaKey: mods.includes("m"),
});

const MODIFIER = "快捷键需包含 Ctrl、Alt 或 Super 键。";
const KEY = "这个按键不能用于全局快捷键。";

test("key events become stored shortcuts, or are refused", () => {
  const cases = [
    [key("k", "KeyK", "ca"), "Ctrl+Alt+K"],
    [key("K", "KeyK", "casm"), "Ctrl+Alt+Shift+Super+K"],
    [key("+", "NumpadAdd", "c"), "Ctrl+NumpadAdd"],
    [key("1", "Numpad1", "c"), "Ctrl+1"],
    [key(" ", "Space", "c"), "Ctrl+Space"],
    [key("F24", "F24", "c"), "Ctrl+F24"],
    [key("F1", "F1", "m"), "Super+F1"],
    [key("ArrowUp", "ArrowUp", "a"), "Alt+ArrowUp"],
    [key(";", "Semicolon", "c"), "Ctrl+Semicolon"],
    [key("Control", "ControlLeft", "c"), null],
    [key("Shift", "ShiftLeft", "s"), null],
    [key("A", "KeyA", "s"), MODIFIER],
    [key("a", "KeyA", ""), MODIFIER],
    [key("F25", "F25", "c"), KEY],
    [key("F01", "F1", "c"), KEY],
    [key("!", "Digit1", "cs"), KEY],
    [key("é", "KeyE", "c"), KEY],
    [key("Unidentified", "NumpadFoo-", "c"), KEY],
  ];
  for (const [event, expected] of cases) {
    if (expected === MODIFIER || expected === KEY) {
      assert.throws(() => shortcutFromKeyEvent(event), { message: expected }, event.key);
    } else {
      assert.equal(shortcutFromKeyEvent(event), expected, event.key);
    }
  }
  assert.equal(shortcutKeyName(key("Dead", "Numpad", "")), null);
  assert.equal(shortcutKeyName(key("Dead", "Numpad_X", "")), "Numpad_X");
});

// Chromium reports Super as "Meta" with metaKey; WebKitGTK as "Super" or
// "Hyper" on OSLeft/OSRight (or MetaLeft/MetaRight) with metaKey false, also on
// the keys pressed while it is down, so the recorder says it is held.
test("the Super key in either engine's shape", () => {
  const alone = [
    key("Meta", "MetaLeft", "m"),
    key("Meta", "MetaRight", "m"),
    key("Super", "OSLeft"),
    key("Super", "OSRight"),
    key("Hyper", "OSLeft"),
    key("Super", "MetaLeft"),
    key("Unidentified", "OSRight"),
  ];
  for (const event of alone) assert.equal(shortcutFromKeyEvent(event, true), null, `${event.key} ${event.code}`);
  const cases = [
    [key("k", "KeyK", "m"), false, "Super+K"],
    [key("k", "KeyK"), true, "Super+K"],
    [key("k", "KeyK", "c"), true, "Ctrl+Super+K"],
    [key("K", "KeyK", "cas"), true, "Ctrl+Alt+Shift+Super+K"],
    [key("k", "KeyK", "m"), true, "Super+K"],
    [key("F5", "F5", "s"), true, "Shift+Super+F5"],
  ];
  for (const [event, superHeld, stored] of cases) assert.equal(shortcutFromKeyEvent(event, superHeld), stored);
  assert.throws(() => shortcutFromKeyEvent(key("k", "KeyK"), false), { message: MODIFIER });
});

test("stored shortcuts show in display form", () => {
  const cases = [
    ["Ctrl+Alt+K", "Ctrl + Alt + K"],
    ["Ctrl+Alt+Shift+Super+K", "Ctrl + Alt + Shift + Super + K"],
    ["ctrl+KeyA", "Ctrl + A"],
    [" control + cmd + command+F5 ", "Ctrl + Super + Super + F5"],
    ["Alt+keyz", "Alt + Z"],
    ["Ctrl+Keyboard", "Ctrl + Keyboard"],
  ];
  for (const [stored, shown] of cases) assert.equal(formatShortcut(stored), shown);
});
