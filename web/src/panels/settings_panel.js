// The settings panel: its frame, the general and capture section, the
// shortcut recorder, and the save that writes the whole document.
import { isInShell } from "../bridge/index.js";
import { commandErrorText } from "../shared/index.js";
import { el, icon, option, fieldValue, setFieldValue, isChecked, setChecked } from "../shared/dom.js";
import { panelHeader } from "./history_panel.js";
import { toggleRow, on } from "./settings_parts.js";
import { ActionEditor, buildActionsSection } from "./action_editor.js";
import { ModelEditor, buildModelsSection } from "./model_editor.js";
import { VERIFY_FAILED, sameProfileIgnoringCredential } from "./model_profile.js";
import { formatShortcut, isSuperKey, shortcutFromKeyEvent } from "./shortcut.js";

export const DIAGNOSTIC_LABELS = Object.freeze({
  foregroundUia: "前台无障碍接口",
  openClipboard: "打开剪贴板",
  oleInitialize: "剪贴板连接",
  oleGetClipboard: "剪贴板快照",
});

// Why a key could not be kept, when the user can do something about it: the
// back end's reason for a credential failure, told after its own text.
export const KEYRING_HINTS = Object.freeze({
  noService: "未检测到密钥环服务，请启动 gnome-keyring 或其他密钥环程序后重试。",
  locked: "密钥环仍处于锁定状态，请解锁后重试。",
});

export function credentialFailureText(failure) {
  const text = commandErrorText(failure);
  const reason = failure?.code === "credentialUnavailable" ? failure.reason : undefined;
  return typeof reason === "string" && Object.hasOwn(KEYRING_HINTS, reason) ? `${text} ${KEYRING_HINTS[reason]}` : text;
}

export function appendDenylistEntry(text, entry) {
  const lines = String(text ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean);
  const added = String(entry ?? "").trim();
  if (added && !lines.some((line) => line.toLowerCase() === added.toLowerCase())) lines.push(added);
  return lines.join("\n");
}

export function fallbackSwitchedOn(before, after) {
  return before === false && after === true;
}

const denylistFromText = (text) =>
  String(text)
    .split("\n")
    .map((line) => line.trim())
    .filter(Boolean);

export function previewRunningApplications() {
  return [
    { executable: "notepad.exe", displayName: "Notepad", windowTitle: "Notes.txt - Notepad", processId: 1200 },
    { executable: "chrome.exe", displayName: "Chrome", windowTitle: "Browser", processId: 2400 },
  ];
}

const previewDiagnostics = () => ({
  checks: Object.keys(DIAGNOSTIC_LABELS).map((check) => ({ check, available: true })),
});

function generalSection() {
  return el(
    "section",
    { class: "settings-section settings-general" },
    el("h2", {}, "常规"),
    el(
      "label",
      { class: "field-row" },
      el("span", {}, "主题"),
      el(
        "select",
        { id: "theme-select" },
        option("system", "跟随系统"),
        option("light", "浅色"),
        option("dark", "深色"),
      ),
    ),
    el(
      "div",
      { class: "field-row shortcut-row" },
      el("span", {}, "全局快捷键"),
      el(
        "button",
        {
          type: "button",
          id: "shortcut-recorder",
          class: "shortcut-recorder",
          "aria-label": "录制全局快捷键",
          "aria-pressed": "false",
          dataset: { recording: "false" },
        },
        icon("keyboard"),
        el("kbd", { id: "shortcut-value" }, "Ctrl + Alt + Z"),
      ),
    ),
    toggleRow("automatic-capture", "自动捕获", "默认关闭"),
    toggleRow("clipboard-fallback", "跨应用兼容捕获", "无障碍接口不可用时临时复制；首次开启并保存后自动重启"),
    toggleRow("clipboard-fallback-without-preservation", "最大兼容模式", "无法备份剪贴板时仍继续捕获，可能覆盖原内容"),
    el(
      "div",
      { class: "field-row capture-diagnostics-row" },
      el("span", { class: "toggle-text" }, el("strong", {}, "兼容捕获检测"), el("small", {}, "AT-SPI 与 X11 剪贴板")),
      el(
        "button",
        { type: "button", id: "run-clipboard-diagnostics", class: "text-button" },
        icon("shield-check"),
        el("span", {}, "检测"),
      ),
    ),
    el("div", {
      id: "clipboard-diagnostics-status",
      class: "capture-diagnostics-status",
      role: "status",
      "aria-live": "polite",
      hidden: true,
    }),
    toggleRow("clipboard-replacement", "剪贴板替换", "允许安全粘贴回原应用"),
    toggleRow("private-mode", "隐私对话", "不写入本地历史"),
    el(
      "div",
      { class: "stacked-field application-denylist-field" },
      el(
        "div",
        { class: "field-label-row" },
        el("label", { for: "application-denylist", class: "field-label" }, "应用排除列表"),
        el(
          "button",
          {
            type: "button",
            id: "refresh-applications",
            class: "inline-icon-button",
            title: "刷新运行中的应用",
            "aria-label": "刷新运行中的应用",
          },
          icon("refresh-cw"),
        ),
      ),
      el(
        "div",
        { class: "application-picker" },
        el("select", { id: "running-application", "aria-label": "正在运行的应用" }, option("", "选择正在运行的应用")),
        el(
          "button",
          {
            type: "button",
            id: "add-excluded-application",
            class: "inline-icon-button",
            title: "加入排除列表",
            "aria-label": "加入排除列表",
            disabled: true,
          },
          icon("plus"),
        ),
      ),
      el("textarea", {
        id: "application-denylist",
        rows: 3,
        placeholder: "每行一个名称；手动修改后点击保存",
        spellcheck: "false",
      }),
    ),
  );
}

export function buildSettingsPanel(aside) {
  aside.setAttribute("aria-label", "设置");
  aside.replaceChildren(
    panelHeader("设置", "模型、动作与隐私", "关闭设置"),
    el("div", { class: "settings-scroll" }, generalSection(), buildActionsSection(), buildModelsSection()),
    el(
      "footer",
      { class: "panel-footer settings-footer" },
      el(
        "button",
        { type: "button", id: "delete-model", class: "text-button danger-text", disabled: true },
        icon("trash-2"),
        el("span", {}, "删除模型"),
      ),
      el(
        "button",
        { type: "button", id: "save-settings", class: "command-button" },
        icon("save"),
        el("span", {}, "保存设置"),
      ),
    ),
  );
}

function applicationOption(application) {
  const executable = String(application?.executable ?? "");
  const displayName = String(application?.displayName ?? "");
  const text = displayName === executable ? executable : `${displayName} · ${executable}`;
  const item = option(executable, text);
  item.title = application?.windowTitle == null ? executable : String(application.windowTitle);
  return item;
}

function diagnosticRow(check) {
  const available = check?.available === true;
  const code = check?.nativeCode ? String(check.nativeCode) : "";
  return el(
    "div",
    { class: `diagnostic-check ${available ? "is-available" : "is-unavailable"}` },
    el("span", {}, DIAGNOSTIC_LABELS[check?.check] ?? String(check?.check ?? "")),
    el("strong", {}, available ? "正常" : code ? `不可用 · ${code}` : "不可用"),
  );
}

// The stored profile with the edited id must read back unchanged, and a key
// just stored must show as configured.
function verifyEditedProfile(saved, fresh, id, keyStored) {
  const stored = saved?.models?.find((profile) => profile.id === id);
  const reread = fresh?.models?.find((profile) => profile.id === id);
  if (!sameProfileIgnoringCredential(stored, reread) || (keyStored && reread.hasCredential !== true)) {
    throw new Error(VERIFY_FAILED);
  }
}

// The Super keys down on each recorder, by physical key: WebKitGTK does not
// set metaKey while one is held, so the recorder follows their presses and
// releases itself. Forgotten when the recorder loses focus.
const superKeysDown = new WeakMap();

function heldSuperKeys(button) {
  let held = superKeysDown.get(button);
  if (!held) superKeysDown.set(button, (held = new Set()));
  return held;
}

// The settings panel's part: the general and capture section, the shortcut
// recorder and the save, with the actions and models sections as parts of
// its own. The settings are the store's: a load or a save replaces them there.
//
//   page: { showPanel(name) }
export class SettingsPanel {
  constructor({ store, commands, elements, notices, page }) {
    this.store = store;
    this.commands = commands;
    this.panel = elements.settingsPanel;
    this.documentElement = elements.root.ownerDocument.documentElement;
    this.notices = notices;
    this.page = page;
    const sectionPage = { renderSettings: () => this.renderSettings() };
    this.actions = new ActionEditor({ store, commands, panel: this.panel, notices, page: sectionPage });
    this.models = new ModelEditor({ store, commands, panel: this.panel, notices, page: sectionPage });
    this.restartScheduled = false;
    this.saveRunning = false;
  }

  get settings() {
    return this.store.state.settings;
  }

  // Binds every control of the panel. Handlers report what they do not handle themselves.
  bind() {
    const panel = this.panel;
    const report = (failure) => this.notices.toast(commandErrorText(failure), "error");
    const control = (selector) => panel.querySelector(selector);
    for (const button of panel.querySelectorAll("[data-close-panel]")) {
      button.addEventListener("click", () => this.page.showPanel(null));
    }
    on(control("#clipboard-fallback"), "change", () => this.syncClipboardFallbackControls(), report);
    on(control("#save-settings"), "click", () => this.saveSettings(), report);
    on(control("#run-clipboard-diagnostics"), "click", () => this.runClipboardDiagnostics(), report);
    on(control("#refresh-applications"), "click", () => this.refreshRunningApplications(), report);
    on(control("#add-excluded-application"), "click", () => this.addExcludedApplication(), report);
    on(
      control("#running-application"),
      "change",
      (event, select) => {
        const add = control("#add-excluded-application");
        if (add) add.disabled = select.value === "";
      },
      report,
    );

    const recorder = control("#shortcut-recorder");
    on(
      recorder,
      "click",
      (event, button) => {
        if (button.dataset.recording !== "true") this.startShortcutRecording(button);
      },
      report,
    );
    on(recorder, "keydown", (event, button) => this.recordShortcutKey(button, event), report);
    on(recorder, "keyup", (event, button) => this.releaseShortcutKey(button, event), report);
    on(recorder, "blur", (event, button) => this.cancelShortcutRecording(button), report);

    this.actions.bind(report);
    this.models.bind(report);

    // The forms are edited, never submitted: Enter in a field must not navigate.
    for (const form of panel.querySelectorAll("form")) {
      form.addEventListener("submit", (event) => event.preventDefault());
    }
  }

  async loadSettings() {
    let settings;
    try {
      settings = await this.commands.getSettings();
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    this.store.dispatch({ type: "settingsLoaded", settings });
    this.applyTheme();
    this.models.settingsModelId ??= settings?.models?.[0]?.id ?? null;
    this.actions.settingsActionId ??= settings?.actions?.[0]?.id ?? null;
  }

  applyTheme() {
    this.documentElement.setAttribute("data-theme", this.settings?.theme ?? "system");
  }

  renderSettings() {
    const panel = this.panel;
    const settings = this.settings;
    if (settings == null) return;
    const { capture = {} } = settings;
    setFieldValue(panel, "#theme-select", settings.theme);
    setChecked(panel, "#automatic-capture", capture.automaticCapture);
    setChecked(panel, "#clipboard-fallback", capture.clipboardFallback);
    setChecked(panel, "#clipboard-fallback-without-preservation", capture.clipboardFallbackWithoutPreservation);
    this.syncClipboardFallbackControls();
    setChecked(panel, "#clipboard-replacement", capture.clipboardReplacement);
    setChecked(panel, "#private-mode", capture.privateMode);
    setFieldValue(panel, "#application-denylist", (capture.applicationDenylist ?? []).join("\n"));

    const recorder = panel.querySelector("#shortcut-recorder");
    if (recorder) {
      recorder.dataset.shortcut = capture.shortcut ?? "";
      this.finishShortcutRecording(recorder);
      const keycap = recorder.querySelector("#shortcut-value");
      if (keycap) keycap.textContent = formatShortcut(capture.shortcut ?? "");
    }

    this.actions.showKnownAction();
    this.models.showKnownModel();
  }

  // A disabled switch keeps its state, and the save reads it all the same.
  syncClipboardFallbackControls() {
    const panel = this.panel;
    const dependent = panel.querySelector("#clipboard-fallback-without-preservation");
    if (!dependent) return;
    const disabled = !isChecked(panel, "#clipboard-fallback");
    dependent.disabled = disabled;
    const row = dependent.closest(".toggle-row");
    row?.classList.toggle("is-disabled", disabled);
    row?.setAttribute("aria-disabled", String(disabled));
  }

  // One save at a time: the button is disabled while a sequence runs.
  async saveSettings() {
    if (this.settings == null || this.saveRunning) return;
    const button = this.panel.querySelector("#save-settings");
    this.saveRunning = true;
    if (button) button.disabled = true;
    try {
      await this.saveSequence();
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
    } finally {
      this.saveRunning = false;
      if (button) button.disabled = false;
    }
  }

  async saveSequence() {
    const panel = this.panel;
    const current = this.settings;
    const before = current.capture?.clipboardFallback;
    const edited = this.models.editedProfile();
    let models = current.models ?? [];
    if (edited != null) {
      const index = models.findIndex((profile) => profile.id === edited.id);
      models = index >= 0 ? models.with(index, edited) : [...models, edited];
    }
    const secret = fieldValue(panel, "#model-credential").trim();
    const recorder = panel.querySelector("#shortcut-recorder");
    const next = {
      ...current,
      theme: fieldValue(panel, "#theme-select") || current.theme,
      capture: {
        ...current.capture,
        shortcut: recorder?.dataset.shortcut ?? current.capture?.shortcut,
        automaticCapture: isChecked(panel, "#automatic-capture"),
        clipboardFallback: isChecked(panel, "#clipboard-fallback"),
        clipboardFallbackWithoutPreservation: isChecked(panel, "#clipboard-fallback-without-preservation"),
        clipboardReplacement: isChecked(panel, "#clipboard-replacement"),
        privateMode: isChecked(panel, "#private-mode"),
        applicationDenylist: denylistFromText(fieldValue(panel, "#application-denylist")),
      },
      models,
      actions: this.actions.readActions(),
    };

    const saved = await this.commands.saveSettings(next);
    let fresh;
    try {
      const storeKey = edited != null && edited.authMode === "bearerCredential" && secret !== "";
      if (storeKey) {
        try {
          await this.commands.setModelCredential(edited.id, secret);
        } catch (failure) {
          throw new Error(credentialFailureText(failure));
        }
      }
      fresh = await this.commands.getSettings();
      if (edited != null) verifyEditedProfile(saved, fresh, edited.id, storeKey);
    } catch (failure) {
      // The file now holds what save_settings stored: the page's copy follows
      // it, while the controls keep the user's edits.
      this.store.dispatch({ type: "settingsChanged", settings: saved });
      this.applyTheme();
      if (fallbackSwitchedOn(before, saved?.capture?.clipboardFallback)) this.scheduleCompatibilityRestart();
      throw failure;
    }

    this.store.dispatch({ type: "settingsChanged", settings: fresh });
    this.models.settingsModelId = edited?.id ?? null;
    this.applyTheme();
    this.renderSettings();
    if (fallbackSwitchedOn(before, fresh?.capture?.clipboardFallback)) {
      this.notices.toast("设置已保存，正在重启以启用跨应用捕获…");
      this.scheduleCompatibilityRestart();
    } else {
      this.notices.toast("设置已保存");
    }
  }

  scheduleCompatibilityRestart() {
    if (this.restartScheduled) return;
    this.restartScheduled = true;
    setTimeout(async () => {
      try {
        await this.commands.restartApplication();
      } catch (failure) {
        this.restartScheduled = false;
        this.notices.toast(`设置已保存，但自动重启失败：${commandErrorText(failure)}`, "error");
      }
    }, 500);
  }

  async runClipboardDiagnostics() {
    const panel = this.panel;
    const status = panel.querySelector("#clipboard-diagnostics-status");
    if (!status) return;
    const button = panel.querySelector("#run-clipboard-diagnostics");
    if (button) button.disabled = true;
    status.hidden = false;
    status.classList.remove("has-failure");
    status.textContent = "检测中...";
    try {
      const report = isInShell() ? await this.commands.clipboardDiagnostics() : previewDiagnostics();
      const checks = Array.isArray(report?.checks) ? report.checks : [];
      const healthy = checks.every((check) => check?.available === true);
      status.replaceChildren(
        el("strong", {}, healthy ? "兼容捕获环境正常" : "检测到不可用接口"),
        el("div", { class: "diagnostic-checks" }, checks.map(diagnosticRow)),
      );
      status.classList.toggle("has-failure", !healthy);
    } catch (failure) {
      status.textContent = commandErrorText(failure);
      status.classList.add("has-failure");
    } finally {
      if (button) button.disabled = false;
    }
  }

  async refreshRunningApplications() {
    const panel = this.panel;
    const select = panel.querySelector("#running-application");
    if (!select) return;
    const refresh = panel.querySelector("#refresh-applications");
    const add = panel.querySelector("#add-excluded-application");
    for (const control of [select, refresh, add]) if (control) control.disabled = true;
    select.replaceChildren(option("", "正在读取..."));
    try {
      const reply = isInShell() ? await this.commands.listRunningApplications() : previewRunningApplications();
      const applications = Array.isArray(reply) ? reply : [];
      select.replaceChildren(
        option("", applications.length ? "选择正在运行的应用" : "未找到可选应用"),
        ...applications.map(applicationOption),
      );
    } catch (failure) {
      select.replaceChildren(option("", "应用列表读取失败"));
      this.notices.toast(commandErrorText(failure), "error");
    } finally {
      select.disabled = false;
      if (refresh) refresh.disabled = false;
      if (add) add.disabled = true;
    }
  }

  async addExcludedApplication() {
    const panel = this.panel;
    const select = panel.querySelector("#running-application");
    const area = panel.querySelector("#application-denylist");
    const executable = (select?.value ?? "").trim();
    if (!executable || !area || this.settings == null) return;
    const add = panel.querySelector("#add-excluded-application");
    if (add) add.disabled = true;
    try {
      const inShell = isInShell();
      const list = inShell
        ? await this.commands.excludeApplication(executable)
        : denylistFromText(appendDenylistEntry(area.value, executable));
      const entries = Array.isArray(list) ? list.map(String) : [];
      this.store.dispatch({ type: "denylistChanged", applicationDenylist: entries });
      area.value = entries.join("\n");
      select.value = "";
      this.notices.toast(inShell ? `已排除 ${executable}，立即生效` : `已加入 ${executable}（预览）`);
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
    } finally {
      if (add) add.disabled = select.value === "";
    }
  }

  finishShortcutRecording(button) {
    if (!button) return;
    button.dataset.recording = "false";
    button.classList.remove("is-recording");
    button.setAttribute("aria-pressed", "false");
  }

  startShortcutRecording(button) {
    button.dataset.recording = "true";
    button.classList.add("is-recording");
    button.setAttribute("aria-pressed", "true");
    const keycap = button.querySelector("#shortcut-value");
    if (keycap) keycap.textContent = "请按组合键";
    button.focus();
  }

  // keydown on the recorder while it records: Escape cancels, a usable
  // combination is kept, a refusal is shown and recording goes on.
  recordShortcutKey(button, event) {
    if (isSuperKey(event)) heldSuperKeys(button).add(event.code || event.key);
    if (button.dataset.recording !== "true") return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === "Escape") {
      this.cancelRecording(button);
      return;
    }
    let shortcut;
    try {
      shortcut = shortcutFromKeyEvent(event, heldSuperKeys(button).size > 0);
    } catch (refusal) {
      this.notices.toast(commandErrorText(refusal), "error");
      return;
    }
    if (shortcut == null) return;
    button.dataset.shortcut = shortcut;
    const keycap = button.querySelector("#shortcut-value");
    if (keycap) keycap.textContent = formatShortcut(shortcut);
    this.finishShortcutRecording(button);
  }

  releaseShortcutKey(button, event) {
    if (isSuperKey(event)) heldSuperKeys(button).delete(event.code || event.key);
  }

  cancelShortcutRecording(button) {
    superKeysDown.delete(button);
    if (button.dataset.recording === "true") this.cancelRecording(button);
  }

  // The recorder shows the shortcut it had before recording began.
  cancelRecording(button) {
    const shown = button.dataset.shortcut ?? this.settings?.capture?.shortcut ?? "";
    const keycap = button.querySelector("#shortcut-value");
    if (keycap) keycap.textContent = formatShortcut(shown);
    this.finishShortcutRecording(button);
  }
}
