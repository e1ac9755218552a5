// The models section of the settings panel: one profile at a time, model
// discovery, and deleting a profile. The page never reads a stored key back.
import { commandErrorText } from "../shared/index.js";
import { el, icon, option, fieldValue, setFieldValue } from "../shared/dom.js";
import { stackedField, on } from "./settings_parts.js";
import {
  DEFAULT_ENDPOINT,
  DEFAULT_TEMPERATURE_TEXT,
  FIELDS_REQUIRED,
  KEY_FOR_OTHER_ENDPOINT,
  newModelProfile,
  parseOptionalNumber,
  parseJsonObject,
  headerTexts,
  readExtraBody,
  storedKeyElsewhere,
} from "./model_profile.js";

export const DELETE_CONFIRMATION = "确认删除这个模型配置？";
export const UNSAVED_PROFILE = "未保存的新模型";

export function buildModelsSection() {
  return el(
    "section",
    { class: "settings-section settings-models" },
    el(
      "div",
      { class: "section-heading" },
      el("h2", {}, "模型"),
      el(
        "button",
        { type: "button", id: "add-model", class: "inline-icon-button", title: "添加模型", "aria-label": "添加模型" },
        icon("plus"),
      ),
    ),
    el(
      "select",
      { id: "settings-model-select", class: "wide-select", "aria-label": "模型配置" },
      option("", "暂无模型"),
    ),
    el(
      "form",
      { id: "model-form", class: "settings-form", autocomplete: "off", dataset: { modelId: "" } },
      stackedField("名称", el("input", { id: "model-name", type: "text", maxlength: 60 })),
      stackedField(
        "接口地址",
        el("input", { id: "model-endpoint", type: "url", placeholder: DEFAULT_ENDPOINT, spellcheck: "false" }),
      ),
      el(
        "div",
        { class: "stacked-field model-id-field" },
        el(
          "div",
          { class: "field-label-row" },
          el("label", { for: "model-id", class: "field-label" }, "模型 ID"),
          el(
            "button",
            {
              type: "button",
              id: "discover-models",
              class: "inline-icon-button",
              title: "从接口获取模型 ID",
              "aria-label": "从接口获取模型 ID",
            },
            icon("refresh-cw"),
          ),
        ),
        el(
          "div",
          { class: "model-id-picker" },
          el("input", { id: "model-id", type: "text", placeholder: "model-name", spellcheck: "false" }),
          el(
            "select",
            { id: "model-id-options", "aria-label": "已获取的模型 ID", disabled: true },
            option("", "暂无已获取的模型 ID"),
          ),
        ),
      ),
      el(
        "div",
        { class: "field-grid" },
        stackedField(
          "温度",
          el("input", {
            id: "model-temperature",
            type: "number",
            min: 0,
            max: 2,
            step: 0.1,
            value: DEFAULT_TEMPERATURE_TEXT,
          }),
        ),
        stackedField("最大令牌", el("input", { id: "model-max-tokens", type: "number", min: 1, step: 1 })),
      ),
      stackedField(
        "认证方式",
        el(
          "select",
          { id: "model-auth-mode" },
          option("bearerCredential", "Bearer API Key"),
          option("none", "无需认证"),
        ),
      ),
      el(
        "label",
        { class: "stacked-field" },
        el("span", { class: "field-label" }, "API Key", el("em", { id: "credential-status" }, "未配置")),
        el("input", {
          id: "model-credential",
          type: "password",
          autocomplete: "new-password",
          placeholder: "输入 API Key",
        }),
      ),
      el(
        "details",
        { class: "advanced-settings" },
        el("summary", {}, "高级请求设置"),
        stackedField("自定义请求头 JSON", el("textarea", { id: "model-headers", rows: 4, spellcheck: "false" }, "{}")),
        stackedField("附加请求体 JSON", el("textarea", { id: "model-extra-body", rows: 4, spellcheck: "false" }, "{}")),
      ),
    ),
  );
}

export function renderModelSelect(panel, models, modelId) {
  const select = panel.querySelector("#settings-model-select");
  if (!select) return;
  if (models.length === 0) select.replaceChildren(option("", "暂无模型"));
  else select.replaceChildren(...models.map((profile) => option(String(profile.id), String(profile.name ?? ""))));
  select.value = modelId ?? "";
}

function showUnsavedProfile(panel, id) {
  const select = panel.querySelector("#settings-model-select");
  select?.replaceChildren(option(id, UNSAVED_PROFILE, { selected: true }));
}

function headersFromField(panel) {
  const text = fieldValue(panel, "#model-headers");
  return headerTexts(parseJsonObject(text === "" ? "{}" : text));
}

// The profile the model form describes, built and checked at save.
export function buildEditedProfile(settings, settingsModelId, panel) {
  const form = panel.querySelector("#model-form");
  const id = form?.dataset.modelId || settingsModelId;
  const stored = (settings?.models ?? []).find((profile) => profile.id === id);
  const customHeaders = headersFromField(panel);
  const extraBody = readExtraBody(fieldValue(panel, "#model-extra-body"), stored ? stored.extraBody : undefined);
  const authMode = fieldValue(panel, "#model-auth-mode");
  const profile = {
    id,
    name: fieldValue(panel, "#model-name").trim(),
    endpoint: fieldValue(panel, "#model-endpoint").trim(),
    model: fieldValue(panel, "#model-id").trim(),
    temperature: parseOptionalNumber(fieldValue(panel, "#model-temperature")),
    maxTokens: parseOptionalNumber(fieldValue(panel, "#model-max-tokens")),
    customHeaders,
    extraBody,
    authMode,
    credentialId: stored?.credentialId ?? null,
    hasCredential: stored?.hasCredential ?? false,
  };
  if (!profile.name || !profile.endpoint || !profile.model) throw new Error(FIELDS_REQUIRED);
  return profile;
}

export function isModelFormEdited(root) {
  const value = (selector) => fieldValue(root, selector).trim();
  return (
    value("#model-name") !== "" ||
    value("#model-id") !== "" ||
    value("#model-credential") !== "" ||
    value("#model-endpoint") !== DEFAULT_ENDPOINT ||
    value("#model-temperature") !== DEFAULT_TEMPERATURE_TEXT ||
    value("#model-max-tokens") !== "" ||
    value("#model-auth-mode") !== "bearerCredential" ||
    value("#model-headers") !== "{}" ||
    value("#model-extra-body") !== "{}"
  );
}

export function fillDiscoveredModels(select, ids) {
  if (!select) return;
  const list = Array.isArray(ids) ? ids : [];
  const first = list.length
    ? option("", `选择已获取的模型 ID（${list.length}）`, { selected: true, disabled: true })
    : option("", "暂无已获取的模型 ID", { selected: true });
  select.replaceChildren(first, ...list.map((id) => option(String(id), String(id))));
  select.value = "";
  select.disabled = list.length === 0;
}

export function applyDiscoveredModel(select, input) {
  if (select?.value && input) input.value = select.value;
}

// The models section's part: the profile shown (`settingsModelId`) is its
// own; the profiles themselves are the store's settings.
//
//   page: { renderSettings() }
export class ModelEditor {
  constructor({ store, commands, panel, notices, page }) {
    this.store = store;
    this.commands = commands;
    this.panel = panel;
    this.notices = notices;
    this.page = page;
    this.settingsModelId = null;
  }

  bind(report) {
    const panel = this.panel;
    on(panel.querySelector("#settings-model-select"), "change", (event, select) => this.chooseModel(select), report);
    on(panel.querySelector("#add-model"), "click", () => this.addModel(), report);
    on(panel.querySelector("#model-form"), "input", () => this.ensureModelDraft(), report);
    on(panel.querySelector("#discover-models"), "click", () => this.discoverModels(), report);
    on(
      panel.querySelector("#model-id-options"),
      "change",
      (event, select) => applyDiscoveredModel(select, panel.querySelector("#model-id")),
      report,
    );
    on(panel.querySelector("#delete-model"), "click", () => this.deleteModel(), report);
  }

  // The shown profile stays while the settings have it, else the first.
  showKnownModel() {
    const models = this.store.state.settings?.models ?? [];
    if (!models.some((profile) => profile.id === this.settingsModelId)) this.settingsModelId = models[0]?.id ?? null;
    renderModelSelect(this.panel, models, this.settingsModelId);
    this.renderModelForm();
  }

  renderModelForm(profile) {
    const panel = this.panel;
    const form = panel.querySelector("#model-form");
    if (!form) return;
    const models = this.store.state.settings?.models ?? [];
    const shown = profile ?? models.find((item) => item.id === this.settingsModelId) ?? null;
    const stored = shown != null && models.some((item) => item.id === shown.id);
    const values = shown ?? newModelProfile("");
    this.settingsModelId = shown?.id || null;

    setFieldValue(panel, "#model-name", values.name ?? "");
    setFieldValue(panel, "#model-endpoint", values.endpoint ?? "");
    setFieldValue(panel, "#model-id", values.model ?? "");
    fillDiscoveredModels(panel.querySelector("#model-id-options"), []);
    setFieldValue(
      panel,
      "#model-temperature",
      values.temperature == null ? DEFAULT_TEMPERATURE_TEXT : String(values.temperature),
    );
    setFieldValue(panel, "#model-max-tokens", values.maxTokens == null ? "" : String(values.maxTokens));
    setFieldValue(panel, "#model-headers", JSON.stringify(values.customHeaders ?? {}, null, 2));
    setFieldValue(panel, "#model-extra-body", JSON.stringify(values.extraBody ?? {}, null, 2));
    setFieldValue(panel, "#model-auth-mode", values.authMode ?? "bearerCredential");

    const key = panel.querySelector("#model-credential");
    if (key) {
      key.value = "";
      key.placeholder = values.hasCredential ? "已安全保存，留空不修改" : "输入 API Key";
    }
    const status = panel.querySelector("#credential-status");
    if (status) status.textContent = values.hasCredential ? "已配置" : "未配置";

    form.dataset.modelId = shown?.id ?? "";
    if (profile != null && !stored && models.length === 0) showUnsavedProfile(panel, profile.id);
    const remove = panel.querySelector("#delete-model");
    if (remove) remove.disabled = !stored;
  }

  addModel() {
    const id = crypto.randomUUID();
    this.settingsModelId = id;
    this.renderModelForm(newModelProfile(id));
  }

  // The form gets an id of its own once the user starts a profile in it.
  ensureModelDraft() {
    if (this.settingsModelId != null) return;
    const panel = this.panel;
    const id = crypto.randomUUID();
    this.settingsModelId = id;
    const form = panel.querySelector("#model-form");
    if (form) form.dataset.modelId = id;
    showUnsavedProfile(panel, id);
  }

  chooseModel(select) {
    this.settingsModelId = select.value || null;
    this.renderModelForm();
  }

  // The profile the form describes, built and checked at save; null when the
  // form shows no profile.
  editedProfile() {
    if (this.settingsModelId == null && isModelFormEdited(this.panel)) this.ensureModelDraft();
    if (this.settingsModelId == null) return null;
    return buildEditedProfile(this.store.state.settings, this.settingsModelId, this.panel);
  }

  // The settings without the profile are stored first and its key removed
  // after, so a failed save never leaves a kept profile without its key.
  async deleteModel() {
    const settings = this.store.state.settings;
    if (settings == null || this.settingsModelId == null) return;
    if (!window.confirm(DELETE_CONFIRMATION)) return;
    const id = this.settingsModelId;
    const removed = settings.models.find((profile) => profile.id === id);
    let saved;
    try {
      saved = await this.commands.saveSettings({
        ...settings,
        models: settings.models.filter((profile) => profile.id !== id),
      });
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    this.store.dispatch({ type: "settingsChanged", settings: saved });
    if (removed?.hasCredential) {
      try {
        await this.commands.deleteModelCredential(id);
      } catch {
        // The profile is gone; a key left behind is never sent anywhere.
      }
    }
    this.settingsModelId = this.store.state.settings.models?.[0]?.id ?? null;
    this.page.renderSettings();
  }

  async discoverModels() {
    const panel = this.panel;
    if (this.settingsModelId == null) {
      this.notices.toast("请先添加模型配置。", "error");
      return;
    }
    const endpoint = fieldValue(panel, "#model-endpoint").trim();
    if (!endpoint) {
      this.notices.toast("请先填写接口地址。", "error");
      return;
    }
    const button = panel.querySelector("#discover-models");
    if (button) button.disabled = true;
    try {
      const customHeaders = headersFromField(panel);
      const authMode = fieldValue(panel, "#model-auth-mode");
      const credential = fieldValue(panel, "#model-credential").trim() || null;
      if (authMode === "bearerCredential" && credential == null) {
        const stored = (this.store.state.settings?.models ?? []).find((profile) => profile.id === this.settingsModelId);
        if (storedKeyElsewhere(stored, endpoint)) throw new Error(KEY_FOR_OTHER_ENDPOINT);
      }
      const reply = await this.commands.discoverModels({
        modelProfileId: this.settingsModelId,
        endpoint,
        authMode,
        customHeaders,
        credential,
      });
      const ids = Array.isArray(reply) ? reply.filter((id) => typeof id === "string") : [];
      const select = panel.querySelector("#model-id-options");
      const input = panel.querySelector("#model-id");
      fillDiscoveredModels(select, ids);
      const typed = input?.value.trim() ?? "";
      if (typed === "" && ids.length > 0) {
        if (input) input.value = ids[0];
        if (select) select.value = ids[0];
      } else if (ids.includes(typed) && select) {
        select.value = typed;
      }
      this.notices.toast(ids.length ? `已获取 ${ids.length} 个模型` : "接口未返回模型 ID");
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
    } finally {
      if (button) button.disabled = false;
    }
  }
}
