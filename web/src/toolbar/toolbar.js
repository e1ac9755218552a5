// The toolbar page: the user's actions as a row of buttons beside a captured
// selection. A click hands the action to the chat page and hides the toolbar.
import {
  backendCommands,
  currentWindow,
  emitActionSelected,
  isInShell,
  onSelectionCaptured,
  onSelectionUnavailable,
} from "../bridge/index.js";
import {
  DEFAULT_SHORTCUT,
  PENDING_ACTION_KEY,
  SELECTION_KEY,
  commandErrorText,
  encodePendingAction,
  readStoredJson,
  renderIcons,
  unavailableText,
  writeStoredText,
} from "../shared/index.js";
import { el } from "../shared/dom.js";
import { IdleTimer, cursorHoldsToolbar } from "./idle_timer.js";

export const STALE_SELECTION_TEXT = `当前选区已失效，请重新选择文字后按 ${DEFAULT_SHORTCUT}。`;

const sampleAction = (id, label, icon) => ({
  id,
  label,
  enabled: true,
  icon,
  promptTemplate: "{{selection}}{{context}}",
  systemPrompt: "",
  callback: "none",
  contextMode: "none",
  sendImmediately: true,
  isChat: false,
  pin: false,
});

// Shown in preview mode, where there is no back end to ask.
export const PREVIEW_ACTIONS = Object.freeze([
  sampleAction("aiExplain", "解释", "book-open-text"),
  sampleAction("aiTranslate", "翻译", "languages"),
  sampleAction("aiSpellCheck", "纠错", "spell-check"),
  sampleAction("aiSummary", "总结", "list-collapse"),
  sampleAction("aiAsk", "问答", "wand-sparkles"),
  sampleAction("aiChat", "聊天", "message-circle"),
]);

function previewSelection() {
  return {
    context: {
      id: "00000000-0000-4000-8000-000000000001",
      selection: "划词问答示例文本",
      context: "",
      sourceApplication: null,
      capturedAtMs: Date.now(),
    },
    anchor: { left: 0, top: 0, right: 0, bottom: 0 },
  };
}

function buildStructure(root) {
  root.classList.add("toolbar-root");
  const close = el(
    "button",
    {
      id: "toolbar-close",
      class: "icon-button toolbar-close",
      type: "button",
      title: "关闭工具栏",
      "aria-label": "关闭工具栏",
    },
    el("i", { "data-lucide": "x" }),
  );
  const bar = el(
    "div",
    { class: "selection-toolbar", role: "toolbar", "aria-label": "划词问答工具栏" },
    el("div", { id: "toolbar-actions", class: "toolbar-actions" }),
    close,
  );
  const status = el("p", { id: "toolbar-status", class: "toolbar-status", "aria-live": "polite" });
  root.replaceChildren(bar, status);
}

// Labels and ids come from the settings: they enter the DOM as text and
// attribute values only.
function actionButton(action) {
  return el(
    "button",
    {
      class: "toolbar-action",
      type: "button",
      "data-action-id": String(action.id),
      title: String(action.label),
      "aria-label": String(action.label),
    },
    el("i", { "data-lucide": String(action.icon) }),
    el("span", { text: String(action.label) }),
  );
}

export async function mountToolbar(root) {
  buildStructure(root);
  const container = root.querySelector("#toolbar-actions");
  const status = root.querySelector("#toolbar-status");
  if (!container || !status) return;
  const setStatus = (text) => {
    status.textContent = text;
  };

  const inShell = isInShell();
  let selection = readStoredJson(SELECTION_KEY);
  let actions = [];
  let captureCursor = null;
  const win = inShell ? currentWindow() : null;

  const idle = new IdleTimer(async (session) => {
    if (!idle.isCurrentSession(session) || idle.isPaused()) return;
    if (win) {
      try {
        const [cursor, position, size] = await Promise.all([
          win.cursorPosition(),
          win.outerPosition(),
          win.outerSize(),
        ]);
        if (
          idle.isCurrentSession(session) &&
          !idle.isPaused() &&
          cursorHoldsToolbar(cursor, captureCursor, position, size)
        ) {
          idle.reset();
          return;
        }
      } catch {
        // a failed read counts as a cursor away from the toolbar
      }
    }
    if (idle.isCurrentSession(session) && !idle.isPaused()) {
      await backendCommands.hideToolbar().catch(() => {});
    }
  });

  root.addEventListener("pointermove", () => idle.pause("pointer"));
  root.addEventListener("mouseleave", () => idle.resume("pointer"));
  root.addEventListener("focusin", () => idle.pause("focus"));
  root.addEventListener("focusout", (event) => {
    if (!(event.relatedTarget instanceof Node && root.contains(event.relatedTarget))) idle.resume("focus");
  });

  if (inShell) {
    try {
      actions = await backendCommands.listActions();
    } catch (failure) {
      actions = [];
      setStatus(commandErrorText(failure));
    }
  } else {
    actions = PREVIEW_ACTIONS;
    selection ??= previewSelection();
  }
  if (!Array.isArray(actions)) actions = [];

  container.replaceChildren(...actions.map(actionButton));
  renderIcons(root);

  container.addEventListener("click", async (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-action-id]") : null;
    if (!button || !container.contains(button)) return;
    const action = actions.find((candidate) => candidate.id === button.getAttribute("data-action-id"));
    if (!action || !selection) {
      setStatus(STALE_SELECTION_TEXT);
      return;
    }
    const payload = { action, selection };
    try {
      writeStoredText(PENDING_ACTION_KEY, encodePendingAction(payload));
      idle.pause("action");
      await backendCommands.showChat();
      await emitActionSelected(payload);
      idle.cancel();
      await backendCommands.hideToolbar();
    } catch (failure) {
      setStatus(commandErrorText(failure));
      idle.resume("action");
    }
  });

  root.querySelector("#toolbar-close")?.addEventListener("click", () => {
    idle.cancel();
    backendCommands.hideToolbar().catch(() => {});
  });

  if (!inShell) {
    renderIcons(root);
    return;
  }

  await onSelectionCaptured((captured) => {
    selection = captured;
    try {
      writeStoredText(SELECTION_KEY, JSON.stringify(captured));
    } catch {
      // storage full or refused: the capture is still remembered here
    }
    setStatus(captured?.warning?.message ?? "");
    captureCursor = null;
    const session = idle.startSession();
    if (win) {
      win
        .cursorPosition()
        .then((cursor) => {
          if (idle.isCurrentSession(session)) captureCursor = cursor;
        })
        .catch(() => {});
    }
  });
  await onSelectionUnavailable((payload) => {
    selection = null;
    setStatus(unavailableText(payload));
  });
  renderIcons(root);
}
