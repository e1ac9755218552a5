// The history panel: stored conversations, newest first, and the export of
// the open conversation as Markdown.
import { commandErrorText, renderIcons } from "../shared/index.js";
import { el, icon } from "../shared/dom.js";
import { formatHistoryDate } from "./history_format.js";
import { on } from "./settings_parts.js";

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
      el(
        "button",
        { type: "button", id: "clear-history", class: "text-button danger-text" },
        icon("eraser"),
        el("span", {}, "清空历史"),
      ),
    ),
  );
}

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
      {
        type: "button",
        class: "icon-button subtle danger",
        dataset: { historyAction: "delete" },
        title: "删除对话",
        "aria-label": "删除对话",
      },
      icon("trash-2"),
    ),
  );
}

function emptyHistory() {
  return el("div", { class: "empty-state compact" }, icon("history"), el("strong", {}, "暂无历史"));
}

// The history panel's part. The list is the store's `history`, drawn
// whenever it changes; opening a row loads that conversation.
//
//   page: { showPanel(name), persist() }
export class HistoryPanel {
  constructor({ store, commands, elements, notices, page }) {
    this.store = store;
    this.commands = commands;
    this.panel = elements.historyPanel;
    this.exportButton = elements.exportChat;
    this.list = this.panel.querySelector("#history-list");
    this.notices = notices;
    this.page = page;
    store.subscribe((state, previous) => {
      if (state.history !== previous.history) this.renderHistory();
    });
  }

  bind() {
    const report = (failure) => this.notices.toast(commandErrorText(failure), "error");
    for (const button of this.panel.querySelectorAll("[data-close-panel]")) {
      button.addEventListener("click", () => this.page.showPanel(null));
    }
    on(this.list, "click", (event) => this.handleHistoryAction(event), report);
    on(this.panel.querySelector("#clear-history"), "click", () => this.clearHistory(), report);
    on(this.exportButton, "click", () => this.exportConversation(), report);
  }

  // Two reads may overlap; the one that finishes last is shown.
  async refreshHistory() {
    let list;
    try {
      list = await this.commands.listHistory();
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    this.store.dispatch({ type: "historyLoaded", history: Array.isArray(list) ? list : [] });
  }

  renderHistory() {
    const rows = this.store.state.history.map(historyRow);
    this.list.replaceChildren(...(rows.length ? rows : [emptyHistory()]));
    renderIcons(this.list);
  }

  async handleHistoryAction(event) {
    const target = event?.target instanceof Element ? event.target : null;
    const control = target?.closest("[data-history-action]");
    const row = control?.closest("[data-session-id]");
    if (!control || !row || !this.list.contains(row)) return;
    const sessionId = row.dataset.sessionId;
    if (control.dataset.historyAction === "delete") {
      try {
        await this.commands.deleteSession(sessionId);
      } catch (failure) {
        this.notices.toast(commandErrorText(failure), "error");
        return;
      }
      await this.refreshHistory();
      return;
    }
    await this.openHistorySession(sessionId);
  }

  async openHistorySession(sessionId) {
    let session;
    try {
      session = await this.commands.loadSession(sessionId);
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    if (session == null) return;
    this.store.dispatch({ type: "load", session });
    this.page.showPanel(null);
  }

  async clearHistory() {
    if (!window.confirm(CLEAR_CONFIRMATION)) return;
    try {
      await this.commands.clearHistory();
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    this.store.dispatch({ type: "historyLoaded", history: [] });
  }

  async exportConversation() {
    const session = this.store.state.conversation.session;
    if (session == null || session.isPrivate) {
      this.notices.toast(NOT_STORED, "error");
      return;
    }
    let result;
    try {
      // A conversation never stored before is stored first; the export reads the store.
      await this.page.persist();
      result = await this.commands.exportSession(session.id);
    } catch (failure) {
      this.notices.toast(commandErrorText(failure), "error");
      return;
    }
    const url = URL.createObjectURL(new Blob([String(result?.markdown ?? "")], { type: MARKDOWN_TYPE }));
    const link = document.createElement("a");
    link.href = url;
    link.download = String(result?.filename ?? "");
    link.click();
    URL.revokeObjectURL(url);
  }
}
