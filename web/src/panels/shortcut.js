// The global shortcut as the recorder stores it ("Ctrl+Alt+Z") and shows it
// ("Ctrl + Alt + Z"). The back end parses the stored form at save.

export const MODIFIER_MISSING = "快捷键需包含 Ctrl、Alt 或 Super 键。";
export const KEY_NOT_USABLE = "这个按键不能用于全局快捷键。";

const MODIFIER_KEYS = new Set(["Alt", "Control", "Meta", "Shift"]);

// The Super key as the engines report it: Chromium as "Meta" with metaKey set;
// WebKitGTK as "Super" (or "Hyper") on OSLeft/OSRight, with metaKey false both
// on that key and on the keys pressed while it is held.
const SUPER_KEYS = new Set(["Meta", "Super", "Hyper", "OS"]);
const SUPER_CODES = new Set(["OSLeft", "OSRight", "MetaLeft", "MetaRight"]);

export function isSuperKey(event) {
  return SUPER_KEYS.has(event?.key) || SUPER_CODES.has(event?.code);
}

const NAMED_KEYS = new Set([
  "Backspace",
  "Delete",
  "End",
  "Enter",
  "Escape",
  "Home",
  "Insert",
  "PageDown",
  "PageUp",
  "Space",
  "Tab",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "ArrowUp",
]);

// Punctuation is taken by its physical key, so the stored name does not depend
// on the keyboard layout or on Shift.
const PHYSICAL_CODES = new Set([
  "Backquote",
  "Backslash",
  "BracketLeft",
  "BracketRight",
  "Comma",
  "Equal",
  "Minus",
  "Period",
  "Quote",
  "Semicolon",
  "Slash",
]);

export function shortcutKeyName(event) {
  const key = typeof event?.key === "string" ? event.key : "";
  if (/^[A-Za-z]$/.test(key)) return key.toUpperCase();
  if (/^[0-9]$/.test(key) || /^F(?:[1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
  if (key === " ") return "Space";
  if (NAMED_KEYS.has(key)) return key;
  const code = typeof event?.code === "string" ? event.code : "";
  if (PHYSICAL_CODES.has(code) || /^Numpad[A-Za-z0-9_]+$/.test(code)) return code;
  return null;
}

// null while only a modifier is down; throws the refusal otherwise. superHeld
// says a Super key is down that the event's metaKey does not show.
export function shortcutFromKeyEvent(event, superHeld = false) {
  if (MODIFIER_KEYS.has(event?.key) || isSuperKey(event)) return null;
  const withSuper = Boolean(event.metaKey || superHeld);
  if (!event.ctrlKey && !event.altKey && !withSuper) throw new Error(MODIFIER_MISSING);
  const name = shortcutKeyName(event);
  if (name == null) throw new Error(KEY_NOT_USABLE);
  const parts = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (withSuper) parts.push("Super");
  parts.push(name);
  return parts.join("+");
}

const DISPLAY_WORDS = new Map([
  ["control", "Ctrl"],
  ["ctrl", "Ctrl"],
  ["alt", "Alt"],
  ["shift", "Shift"],
  ["super", "Super"],
  ["command", "Super"],
  ["cmd", "Super"],
]);

export function formatShortcut(text) {
  return String(text ?? "")
    .split("+")
    .map((part) => {
      const trimmed = part.trim();
      const word = DISPLAY_WORDS.get(trimmed.toLowerCase());
      if (word) return word;
      const letter = /^key([a-z])$/i.exec(trimmed);
      return letter ? letter[1].toUpperCase() : trimmed;
    })
    .join(" + ");
}
