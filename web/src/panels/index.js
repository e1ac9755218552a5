// The chat page's two side panels: history and settings (general and capture,
// actions, model profiles, the shortcut recorder). Each is a part made with
// the page's store, the commands and its elements, and binds its own controls.
export { HistoryPanel, buildHistoryPanel } from "./history_panel.js";
export { SettingsPanel, buildSettingsPanel } from "./settings_panel.js";
export { formatHistoryDate } from "./history_format.js";
export { appendDenylistEntry, fallbackSwitchedOn, previewRunningApplications } from "./settings_panel.js";
export {
  newModelProfile,
  sameProfileIgnoringCredential,
  parseOptionalNumber,
  parseJsonObject,
} from "./model_profile.js";
export { isModelFormEdited, fillDiscoveredModels, applyDiscoveredModel } from "./model_editor.js";
export { validateActionTemplate, validateActionList, validatePromptPlaceholders } from "./action_checks.js";
export { shortcutFromKeyEvent, shortcutKeyName, formatShortcut } from "./shortcut.js";
