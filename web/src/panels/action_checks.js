// The page's own checks of action templates. They run when the user switches
// to another action and at save; the back end checks the document again.

export const ACTION_ICONS = Object.freeze([
  ["book-open-text", "解释"],
  ["languages", "翻译"],
  ["spell-check", "校对"],
  ["list-collapse", "摘要"],
  ["message-circle", "对话"],
  ["file-text", "文档"],
  ["search", "检索"],
  ["wand-sparkles", "智能"],
]);
export const ACTION_CALLBACKS = Object.freeze([
  ["none", "无操作"],
  ["replaceSelection", "可替换选区"],
]);
export const ACTION_CONTEXT_MODES = Object.freeze([
  ["none", "不附加"],
  ["sourceApplication", "来源应用"],
  ["accessibleText", "可访问文本"],
]);

export const ACTION_MESSAGES = Object.freeze({
  label: "动作名称必须为 1 到 32 个字符。",
  prompt: "动作提示词不能为空且不能超过 20000 个字符。",
  systemPrompt: "系统提示词不能超过 8000 个字符。",
  icon: "动作图标不受支持。",
  callback: "动作回调不受支持。",
  contextMode: "上下文模式不受支持。",
  unclosed: "提示词占位符未正确闭合。",
  noneEnabled: "至少需要启用一个划词动作。",
  duplicateId: "动作 ID 不能重复。",
});

export const unknownPlaceholderMessage = (name) => `不支持提示词占位符 {{${name}}}。`;

const has = (pairs, value) => pairs.some(([known]) => known === value);
const text = (value) => (typeof value === "string" ? value : "");

// Lengths are UTF-16 code units, as the page counts them.
export function validateActionTemplate(action) {
  const label = text(action?.label).trim();
  if (label.length === 0 || label.length > 32) throw new Error(ACTION_MESSAGES.label);
  const prompt = text(action.promptTemplate);
  if (prompt.trim().length === 0 || prompt.length > 20000) throw new Error(ACTION_MESSAGES.prompt);
  if (text(action.systemPrompt).length > 8000) throw new Error(ACTION_MESSAGES.systemPrompt);
  if (!has(ACTION_ICONS, action.icon)) throw new Error(ACTION_MESSAGES.icon);
  if (!has(ACTION_CALLBACKS, action.callback)) throw new Error(ACTION_MESSAGES.callback);
  if (!has(ACTION_CONTEXT_MODES, action.contextMode)) throw new Error(ACTION_MESSAGES.contextMode);
  validatePromptPlaceholders(prompt);
}

// A placeholder is "{{", the shortest run without a line break, then "}}".
export function validatePromptPlaceholders(template) {
  const source = text(template);
  for (const match of source.matchAll(/\{\{([^\r\n]*?)\}\}/g)) {
    const name = match[1];
    if (name !== "selection" && name !== "context") throw new Error(unknownPlaceholderMessage(name));
  }
  const rest = source.replaceAll("{{selection}}", "").replaceAll("{{context}}", "");
  if (rest.includes("{{") || rest.includes("}}")) throw new Error(ACTION_MESSAGES.unclosed);
}

export function validateActionList(actions) {
  const list = Array.isArray(actions) ? actions : [];
  if (!list.some((action) => action?.enabled === true)) throw new Error(ACTION_MESSAGES.noneEnabled);
  const seen = new Set();
  for (const action of list) {
    validateActionTemplate(action);
    if (seen.has(action.id)) throw new Error(ACTION_MESSAGES.duplicateId);
    seen.add(action.id);
  }
}
