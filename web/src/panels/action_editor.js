// The actions section of the settings panel: one action template at a time,
// checked by the page's own rules, and the restore of the built-in actions.
import { commandErrorText } from "../shared/index.js";
import { el, icon, option, fieldValue, setFieldValue, isChecked, setChecked } from "../shared/dom.js";
import { toggleRow, stackedField, on } from "./settings_parts.js";
import {
  ACTION_ICONS,
  ACTION_CALLBACKS,
  ACTION_CONTEXT_MODES,
  validateActionTemplate,
  validateActionList,
} from "./action_checks.js";

export const RESET_CONFIRMATION = "确认恢复默认划词动作？";

const choices = (pairs) => pairs.map(([value, text]) => option(value, text));

export function buildActionsSection() {
  return el(
    "section",
    { class: "settings-section settings-actions" },
    el(
      "div",
      { class: "section-heading" },
      el("h2", {}, "划词动作"),
      el(
        "button",
        {
          type: "button",
          id: "reset-actions",
          class: "inline-icon-button",
          title: "恢复默认动作",
          "aria-label": "恢复默认动作",
        },
        icon("refresh-cw"),
      ),
    ),
    el("select", { id: "settings-action-select", class: "wide-select", "aria-label": "动作配置" }),
    el(
      "form",
      { id: "action-form", class: "settings-form", dataset: { actionId: "" } },
      el("div", { class: "field-row action-id-row" }, el("span", {}, "动作 ID"), el("code", { id: "action-id" })),
      toggleRow("action-enabled", "启用动作", "显示在划词工具栏"),
      el(
        "div",
        { class: "field-grid" },
        stackedField("名称", el("input", { id: "action-label", type: "text", maxlength: 32 })),
        stackedField("图标", el("select", { id: "action-icon" }, choices(ACTION_ICONS))),
      ),
      stackedField("提示词", el("textarea", { id: "action-prompt", rows: 5, spellcheck: "false" })),
      stackedField("系统提示词", el("textarea", { id: "action-system-prompt", rows: 4, spellcheck: "false" })),
      el(
        "div",
        { class: "field-grid" },
        stackedField("上下文", el("select", { id: "action-context-mode" }, choices(ACTION_CONTEXT_MODES))),
        stackedField("完成后", el("select", { id: "action-callback" }, choices(ACTION_CALLBACKS))),
      ),
      toggleRow("action-send-immediately", "立即发送", "点击动作后直接请求"),
      toggleRow("action-is-chat", "聊天模式", "保留输入以继续对话"),
    ),
  );
}

export function renderActionSelect(panel, actions, actionId) {
  const select = panel.querySelector("#settings-action-select");
  if (!select) return;
  select.replaceChildren(...actions.map((action) => option(String(action.id), String(action.label ?? ""))));
  select.value = actionId ?? "";
}

// The actions section's part: the action shown (`settingsActionId`) is its
// own; the actions themselves are the store's settings.
//
//   page: { renderSettings() }
export class ActionEditor {
  constructor({ store, commands, panel, notices, page }) {
    this.store = store;
    this.commands = commands;
    this.panel = panel;
    this.notices = notices;
    this.page = page;
    this.settingsActionId = null;
  }

  bind(report) {
    on(
      this.panel.querySelector("#settings-action-select"),
      "change",
      (event, select) => this.switchAction(select),
      report,
    );
    on(this.panel.querySelector("#reset-actions"), "click", () => this.resetActions(), report);
  }

  // The shown action stays while the settings have it, else the first.
  showKnownAction() {
    const actions = this.store.state.settings?.actions ?? [];
    if (!actions.some((action) => action.id === this.settingsActionId)) this.settingsActionId = actions[0]?.id ?? null;
    renderActionSelect(this.panel, actions, this.settingsActionId);
    this.renderActionForm();
  }

  renderActionForm() {
    const panel = this.panel;
    const form = panel.querySelector("#action-form");
    const settings = this.store.state.settings;
    if (!form || settings == null) return;
    const action = (settings.actions ?? []).find((item) => item.id === this.settingsActionId);
    if (!action) {
      form.dataset.actionId = "";
      return;
    }
    form.dataset.actionId = action.id;
    panel.querySelector("#action-id").textContent = action.id;
    setChecked(panel, "#action-enabled", action.enabled);
    setFieldValue(panel, "#action-label", action.label ?? "");
    setFieldValue(panel, "#action-icon", action.icon ?? "");
    setFieldValue(panel, "#action-prompt", action.promptTemplate ?? "");
    setFieldValue(panel, "#action-system-prompt", action.systemPrompt ?? "");
    setFieldValue(panel, "#action-context-mode", action.contextMode ?? "");
    setFieldValue(panel, "#action-callback", action.callback ?? "");
    setChecked(panel, "#action-send-immediately", action.sendImmediately);
    setChecked(panel, "#action-is-chat", action.isChat);
  }

  // The loaded actions with the form's edits applied; throws the first failing check.
  readActions() {
    const settings = this.store.state.settings;
    const actions = settings?.actions ?? [];
    if (settings == null || this.settingsActionId == null) return actions;
    const index = actions.findIndex((action) => action.id === this.settingsActionId);
    if (index < 0) return actions;
    const panel = this.panel;
    const edited = {
      ...actions[index],
      label: fieldValue(panel, "#action-label").trim(),
      enabled: isChecked(panel, "#action-enabled"),
      icon: fieldValue(panel, "#action-icon"),
      promptTemplate: fieldValue(panel, "#action-prompt"),
      systemPrompt: fieldValue(panel, "#action-system-prompt"),
      contextMode: fieldValue(panel, "#action-context-mode"),
      callback: fieldValue(panel, "#action-callback"),
      sendImmediately: isChecked(panel, "#action-send-immediately"),
      isChat: isChecked(panel, "#action-is-chat"),
    };
    validateActionTemplate(edited);
    const list = actions.with(index, edited);
    validateActionList(list);
    return list;
  }

  // A change of the action select: the shown action's edits go into memory first.
  switchAction(select) {
    try {
      if (this.store.state.settings != null)
        this.store.dispatch({ type: "actionsChanged", actions: this.readActions() });
    } catch (failure) {
      select.value = this.settingsActionId ?? "";
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    this.settingsActionId = select.value || null;
    this.renderActionForm();
  }

  async resetActions() {
    if (this.store.state.settings == null) return;
    if (!window.confirm(RESET_CONFIRMATION)) return;
    let actions;
    try {
      actions = await this.commands.resetActions();
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    const list = Array.isArray(actions) ? actions : [];
    this.store.dispatch({ type: "actionsChanged", actions: list });
    this.settingsActionId = list[0]?.id ?? null;
    this.page.renderSettings();
    this.notices.toast("划词动作已恢复默认");
  }
}
