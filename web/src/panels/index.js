// The chat page's two side panels: history and settings (general and capture,
// actions, model profiles, the shortcut recorder). The methods run with
// `this` = the ChatSurface, which mixes them into its prototype.
import { commandErrorText } from "../shared/index.js";
import { historyMethods, buildHistoryPanel } from "./history_panel.js";
import { settingsMethods, buildSettingsPanel } from "./settings_panel.js";
import { actionMethods } from "./action_editor.js";
import { modelMethods, applyDiscoveredModel } from "./model_editor.js";

export { buildHistoryPanel, buildSettingsPanel };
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

export const panelMethods = Object.freeze({
  ...historyMethods,
  ...settingsMethods,
  ...actionMethods,
  ...modelMethods,
});

// Binds every DOM event of the two panels, and the export button of the
// conversation toolbar. Handlers report what they do not handle themselves.
export function bindPanelEvents(surface) {
  const root = surface.root;
  const history = root.querySelector("#history-panel");
  const settings = root.querySelector("#settings-panel");
  const report = (failure) => surface.toast(commandErrorText(failure), "error");
  const on = (container, selector, type, handler) => {
    const element = container?.querySelector(selector);
    element?.addEventListener(type, (event) => {
      try {
        Promise.resolve(handler(event, element)).catch(report);
      } catch (failure) {
        report(failure);
      }
    });
  };

  for (const panel of [history, settings]) {
    for (const button of panel?.querySelectorAll("[data-close-panel]") ?? []) {
      button.addEventListener("click", () => surface.showPanel(null));
    }
  }

  on(history, "#history-list", "click", (event) => surface.handleHistoryAction(event));
  on(history, "#clear-history", "click", () => surface.clearHistory());
  on(root, "#export-chat", "click", () => surface.exportConversation());

  on(settings, "#clipboard-fallback", "change", () => surface.syncClipboardFallbackControls());
  on(settings, "#save-settings", "click", () => surface.saveSettings());
  on(settings, "#run-clipboard-diagnostics", "click", () => surface.runClipboardDiagnostics());
  on(settings, "#refresh-applications", "click", () => surface.refreshRunningApplications());
  on(settings, "#add-excluded-application", "click", () => surface.addExcludedApplication());
  on(settings, "#running-application", "change", (event, select) => {
    const add = settings.querySelector("#add-excluded-application");
    if (add) add.disabled = select.value === "";
  });

  on(settings, "#shortcut-recorder", "click", (event, button) => {
    if (button.dataset.recording !== "true") surface.startShortcutRecording(button);
  });
  on(settings, "#shortcut-recorder", "keydown", (event, button) => surface.recordShortcutKey(button, event));
  on(settings, "#shortcut-recorder", "keyup", (event, button) => surface.releaseShortcutKey(button, event));
  on(settings, "#shortcut-recorder", "blur", (event, button) => surface.cancelShortcutRecording(button));

  on(settings, "#settings-action-select", "change", (event, select) => surface.switchAction(select));
  on(settings, "#reset-actions", "click", () => surface.resetActions());

  on(settings, "#settings-model-select", "change", (event, select) => surface.chooseModel(select));
  on(settings, "#add-model", "click", () => surface.addModel());
  on(settings, "#model-form", "input", () => surface.ensureModelDraft());
  on(settings, "#discover-models", "click", () => surface.discoverModels());
  on(settings, "#model-id-options", "change", (event, select) =>
    applyDiscoveredModel(select, settings.querySelector("#model-id")),
  );
  on(settings, "#delete-model", "click", () => surface.deleteModel());

  // The forms are edited, never submitted: Enter in a field must not navigate.
  for (const form of settings?.querySelectorAll("form") ?? []) {
    form.addEventListener("submit", (event) => event.preventDefault());
  }
}
