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
import { Store } from "../shared/store.js";
import { IdleTimer, cursorHoldsToolbar } from "./idle_timer.js";
import { initialToolbarState, reduceToolbar } from "./toolbar_state.js";

export { STALE_SELECTION_TEXT } from "./toolbar_state.js";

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

// Draws the store's actions as buttons and its status line, and follows
// their changes.
function drawFromStore(store, root, container, status) {
  const drawActions = () => {
    container.replaceChildren(...store.state.actions.map(actionButton));
    renderIcons(root);
  };
  const drawStatus = () => {
    status.textContent = store.state.status;
  };
  drawActions();
  drawStatus();
  store.subscribe((state, previous) => {
    if (state.actions !== previous.actions) drawActions();
    if (state.status !== previous.status) drawStatus();
  });
}

export async function mountToolbar(root) {
  buildStructure(root);
  const container = root.querySelector("#toolbar-actions");
  const status = root.querySelector("#toolbar-status");
  if (!container || !status) return;

  const inShell = isInShell();
  const selection = readStoredJson(SELECTION_KEY) ?? (inShell ? null : previewSelection());
  const store = new Store(reduceToolbar, initialToolbarState({ selection }));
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
      store.dispatch({ type: "actionsLoaded", actions: await backendCommands.listActions() });
    } catch (failure) {
      store.dispatch({ type: "actionsFailed", message: commandErrorText(failure) });
    }
  } else {
    store.dispatch({ type: "actionsLoaded", actions: PREVIEW_ACTIONS });
  }
  drawFromStore(store, root, container, status);

  container.addEventListener("click", async (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-action-id]") : null;
    if (!button || !container.contains(button)) return;
    const { actions, selection } = store.state;
    const action = actions.find((candidate) => candidate.id === button.getAttribute("data-action-id"));
    if (!action || !selection) {
      store.dispatch({ type: "selectionStale" });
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
      store.dispatch({ type: "handOffFailed", message: commandErrorText(failure) });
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
    store.dispatch({ type: "selectionCaptured", selection: captured });
    try {
      writeStoredText(SELECTION_KEY, JSON.stringify(captured));
    } catch {
      // storage full or refused: the capture is still remembered here
    }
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
    store.dispatch({ type: "selectionUnavailable", message: unavailableText(payload) });
  });
  renderIcons(root);
}
