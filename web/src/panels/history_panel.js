// The history panel: stored conversations, newest first, and the export of
// the open conversation as Markdown.
import { backendCommands } from "../bridge/index.js";
import { commandErrorText, renderIcons } from "../shared/index.js";
import { reduceConversation } from "../chat/conversation_state.js";
import { el, icon } from "../shared/dom.js";
import { formatHistoryDate } from "./history_format.js";

export const NOT_STORED = "当前对话尚未保存。";
export const CLEAR_CONFIRMATION = "确认清空全部本地历史记录？";
export const MARKDOWN_TYPE = "text/markdown;charset=utf-8";

export function panelHeader(title, subtitle, closeLabel) {
  return el(
    "header",
    { class: "panel-header" },
    el("div", { class: "panel-title" }, el("strong", {}, title), el("small", {}, subtitle)),
    el(
      "button",
      { type: "button", class: "icon-button", "data-close-panel": true, "aria-label": closeLabel, title: closeLabel },
      icon("x"),
    ),
  );
}

export function buildHistoryPanel(aside) {
  aside.setAttribute("aria-label", "历史记录");
  aside.replaceChildren(
    panelHeader("历史记录", "最近 200 条", "关闭历史记录"),
    el("div", { id: "history-list", class: "history-list" }),
    el(
      "footer",
      { class: "panel-footer history-footer" },
      el("button", { type: "button", id: "clear-history", class: "text-button danger-text" }, icon("eraser"), el("span", {}, "清空历史")),
    ),
  );
}

const historyList = (surface) => surface.root.querySelector("#history-panel #history-list");

function historyRow(summary) {
  const source = summary.sourceApplication == null ? "Velnara" : String(summary.sourceApplication);
  const preview = summary.preview ? String(summary.preview) : "无预览";
  return el(
    "article",
    { class: "history-row", dataset: { sessionId: String(summary.id) } },
    el(
      "button",
      { type: "button", class: "history-open", dataset: { historyAction: "open" } },
      el("strong", { class: "history-title" }, String(summary.title ?? "")),
      el("span", { class: "history-preview" }, preview),
      el("small", { class: "history-meta" }, `${source} · ${formatHistoryDate(summary.updatedAtMs)}`),
    ),
    el(
      "button",
      { type: "button", class: "icon-button subtle danger", dataset: { historyAction: "delete" }, title: "删除对话", "aria-label": "删除对话" },
      icon("trash-2"),
    ),
  );
}

function emptyHistory() {
  return el("div", { class: "empty-state compact" }, icon("history"), el("strong", {}, "暂无历史"));
}

export const historyMethods = {
  // Two reads may overlap; the one that finishes last is shown.
  async refreshHistory() {
    let list;
    try {
      list = await backendCommands.listHistory();
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
      return;
    }
    this.history = Array.isArray(list) ? list : [];
    this.renderHistory();
  },

  renderHistory() {
    const list = historyList(this);
    if (!list) return;
    const rows = (this.history ?? []).map(historyRow);
    list.replaceChildren(...(rows.length ? rows : [emptyHistory()]));
    renderIcons(list);
  },

  async handleHistoryAction(event) {
    const list = historyList(this);
    const target = event?.target instanceof Element ? event.target : null;
    const control = target?.closest("[data-history-action]");
    const row = control?.closest("[data-session-id]");
    if (!control || !row || !list?.contains(row)) return;
    const sessionId = row.dataset.sessionId;
    if (control.dataset.historyAction === "delete") {
      try {
        await backendCommands.deleteSession(sessionId);
      } catch (failure) {
        this.toast(commandErrorText(failure), "error");
        return;
      }
      await this.refreshHistory();
      return;
    }
    await this.openHistorySession(sessionId);
  },

  async openHistorySession(sessionId) {
    let session;
    try {
      session = await backendCommands.loadSession(sessionId);
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
      return;
    }
    if (session == null) return;
    this.resetConversationView();
    this.state = reduceConversation(this.state, { type: "load", session });
    this.showPanel(null);
    this.render();
  },

  async clearHistory() {
    if (!window.confirm(CLEAR_CONFIRMATION)) return;
    try {
      await backendCommands.clearHistory();
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
      return;
    }
    this.history = [];
    this.renderHistory();
  },

  async exportConversation() {
    const session = this.state?.session;
    if (session == null || session.isPrivate) {
      this.toast(NOT_STORED, "error");
      return;
    }
    let result;
    try {
      // A conversation never stored before is stored first; the export reads the store.
      await this.persist();
      result = await backendCommands.exportSession(session.id);
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
      return;
    }
    const url = URL.createObjectURL(new Blob([String(result?.markdown ?? "")], { type: MARKDOWN_TYPE }));
    const link = document.createElement("a");
    link.href = url;
    link.download = String(result?.filename ?? "");
    link.click();
    URL.revokeObjectURL(url);
  },
};
