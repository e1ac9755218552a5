// The chat page: one ChatSurface made on #app and started with mount().
import {
  backendCommands,
  currentWindow,
  isInShell,
  onActionSelected,
  onChatEvent,
  onNavigationRequested,
  onSelectionCaptured,
  onSelectionUnavailable,
} from "../bridge/index.js";
import {
  PendingActionInbox,
  SELECTION_KEY,
  bindHandOffTriggers,
  commandErrorText,
  consumeAction,
  consumeStoredAction,
  readStoredJson,
  renderIcons,
  unavailableText,
  writeStoredText,
} from "../shared/index.js";
import { HistoryPanel, SettingsPanel, buildHistoryPanel, buildSettingsPanel } from "../panels/index.js";
import { ChatStore, initialChatState, redrawsConversation } from "./chat_store.js";
import { drawnOncePerStep } from "../shared/store.js";
import { modelPickerMarkup } from "./model_picker.js";
import { ChatFlow } from "./chat_flow.js";
import { MessageList } from "./message_view.js";
import { Composer, composerArea } from "./composer.js";
import { Notices } from "./notices.js";
import { el, icon, iconButton } from "../shared/dom.js";
import { loadPreviewState } from "./preview.js";

// The named elements of the page, for a part to hold only its own.
const pick = (elements, ...names) => Object.fromEntries(names.map((name) => [name, elements[name]]));

const NO_DRAG = "button, a, input, select, textarea, [role='button'], [data-no-drag]";

export function isNoDragTarget(target) {
  return target instanceof Element && target.closest(NO_DRAG) !== null;
}

// Draws the icons under `root` but not under `skipped`.
function renderIconsOutside(root, skipped) {
  if (!root.contains(skipped)) {
    renderIcons(root);
    return;
  }
  for (let node = skipped; node !== root; node = node.parentElement) {
    for (const sibling of node.parentElement.children) if (sibling !== node) renderIcons(sibling);
  }
}

// The chat page's frame. The shared state is the store's; the message list,
// the composer, the conversation flow and the two panels are parts made in
// `mount` with the store, the commands and their elements, wired here to one
// another through the page operations each names. Each part draws from the
// store what it shows; the frame draws the conversation's title.
export class ChatSurface {
  constructor(root) {
    this.root = root;
    this.store = new ChatStore(initialChatState({ latestSelection: readStoredJson(SELECTION_KEY) }));
    this.pinned = false;
    this.pendingActions = new PendingActionInbox(128);
    // The elements held from mount (never looked up by a document-wide id an
    // answer could shadow) and the parts made on them.
    this.elements = null;
    this.notices = null;
    this.messages = null;
    this.composer = null;
    this.flow = null;
    this.historyPanel = null;
    this.settingsPanel = null;
  }

  async mount() {
    this.root.classList.add("chat-root");
    this.buildStructure();
    this.makeParts();
    this.bindPageEvents();
    this.composer.resizeComposer(this.elements.composerInput);
    renderIcons(this.root);
    if (!isInShell()) {
      this.loadPreviewState();
      this.drawParts();
      return;
    }
    await Promise.all([
      this.reportFailure(() => this.settingsPanel.loadSettings()),
      this.reportFailure(() => this.historyPanel.refreshHistory()),
    ]);
    await this.bindDesktopEvents();
    this.drawParts();
    await this.reportFailure(() => this.consumeStoredAction());
  }

  // What the store holds once the page is ready; from then on each part
  // follows the store's changes.
  drawParts() {
    this.messages.renderMessages();
    this.composer.renderModels();
    this.composer.renderRequest();
    this.renderConversation();
  }

  // The conversation's title. The message list draws the icons of the
  // articles it adds; the scan for the rest of the page leaves the list out,
  // so that its cost does not grow with the conversation.
  renderConversation() {
    const { session } = this.store.state.conversation;
    const title = session ? session.title : "新对话";
    const element = this.elements.conversationTitle;
    if (element.textContent !== title) element.textContent = title;
    renderIconsOutside(this.root, this.elements.messages);
  }

  makeParts() {
    const { store, elements } = this;
    const commands = backendCommands;
    const notices = (this.notices = new Notices(elements.toast));
    const showPanel = (name) => this.showPanel(name);
    const persist = () => this.flow.persist();
    this.messages = new MessageList({
      store,
      commands,
      elements: pick(elements, "messages", "copyChat"),
      notices,
      page: {
        persist,
        regenerate: (index) => this.flow.regenerate(index),
        setComposer: (text) => this.composer.setComposer(text),
      },
    });
    this.composer = new Composer({
      store,
      elements: pick(
        elements,
        "composerInput",
        "sendButton",
        "stopButton",
        "attachButton",
        "imageInput",
        "attachmentList",
        "modelPicker",
        "requestStatus",
      ),
      notices,
      page: {
        submit: () => this.flow.submitComposer(),
        cancel: () => this.flow.cancelActiveRequest(),
        chooseModel: (id) => this.flow.selectActiveModel(id),
      },
    });
    this.historyPanel = new HistoryPanel({
      store,
      commands,
      elements: pick(elements, "historyPanel", "exportChat"),
      notices,
      page: { showPanel, persist },
    });
    this.settingsPanel = new SettingsPanel({
      store,
      commands,
      elements: pick(elements, "settingsPanel", "root"),
      notices,
      page: { showPanel },
    });
    this.flow = new ChatFlow({
      store,
      commands,
      notices,
      composer: this.composer,
      page: {
        showPanel,
        openSettings: () => this.openSettings(),
        loadSettings: () => this.settingsPanel.loadSettings(),
        refreshHistory: () => this.historyPanel.refreshHistory(),
      },
    });
    const renderConversation = drawnOncePerStep(() => this.renderConversation());
    store.subscribe((state, previous, action) => {
      if (redrawsConversation(state, previous, action)) renderConversation();
    });
  }

  buildStructure() {
    const conversationTitle = el("span", { id: "conversation-title", class: "conversation-title", text: "新对话" });
    const tools = {
      newChat: iconButton("new-chat", "新对话", "plus"),
      historyToggle: iconButton("history-toggle", "历史记录", "history"),
      settingsToggle: iconButton("settings-toggle", "设置", "settings"),
      pin: iconButton("pin-window", "置顶", "pin", "icon-button", { "aria-pressed": "false" }),
      minimize: iconButton("minimize-window", "最小化到托盘", "minimize-2"),
      maximize: iconButton("maximize-window", "最大化", "maximize-2"),
      close: iconButton("close-window", "关闭窗口", "x"),
    };
    const header = el(
      "header",
      { class: "app-header" },
      el(
        "div",
        { class: "brand-block" },
        el("span", { class: "brand-mark" }, icon("wand-sparkles")),
        el("div", { class: "brand-text" }, el("strong", { class: "brand-name", text: "Velnara" }), conversationTitle),
      ),
      el(
        "div",
        { class: "window-tools" },
        tools.newChat,
        tools.historyToggle,
        tools.settingsToggle,
        el("span", { class: "header-divider", "aria-hidden": "true" }),
        tools.pin,
        tools.minimize,
        tools.maximize,
        tools.close,
      ),
    );
    const modelPicker = modelPickerMarkup();
    const copyChat = iconButton("copy-chat", "复制对话", "copy", "icon-button subtle");
    const exportChat = iconButton("export-chat", "导出 Markdown", "download", "icon-button subtle");
    const toolbar = el(
      "div",
      { class: "conversation-toolbar" },
      modelPicker,
      el("div", { class: "conversation-actions" }, copyChat, exportChat),
    );
    const messages = el("main", { id: "messages", class: "message-list", "aria-live": "polite" });
    const composer = composerArea();
    const historyPanel = el("aside", {
      id: "history-panel",
      class: "side-panel history-panel",
      "aria-label": "历史记录",
    });
    const settingsPanel = el("aside", {
      id: "settings-panel",
      class: "side-panel settings-panel",
      "aria-label": "设置",
    });
    buildHistoryPanel(historyPanel);
    buildSettingsPanel(settingsPanel);
    const toast = el("div", { id: "toast", class: "toast", role: "status" });
    const shell = el(
      "div",
      { class: "app-shell" },
      header,
      toolbar,
      messages,
      composer.footer,
      historyPanel,
      settingsPanel,
      toast,
    );
    this.root.replaceChildren(shell);
    this.elements = {
      root: this.root,
      shell,
      header,
      conversationTitle,
      ...tools,
      modelPicker,
      copyChat,
      exportChat,
      messages,
      ...composer,
      historyPanel,
      settingsPanel,
      toast,
    };
  }

  bindPageEvents() {
    const e = this.elements;
    e.newChat.addEventListener("click", () => this.flow.newConversation());
    e.historyToggle.addEventListener("click", () => {
      this.showPanel("history");
      void this.reportFailure(() => this.historyPanel.refreshHistory());
    });
    e.settingsToggle.addEventListener("click", () => {
      this.showPanel("settings");
      this.settingsPanel.renderSettings();
      void this.reportFailure(() => this.settingsPanel.refreshRunningApplications());
    });
    e.pin.addEventListener("click", () => void this.setPinned(!this.pinned));
    e.minimize.addEventListener("click", () => void this.runWindowCommand(() => backendCommands.hideChatToTray()));
    e.maximize.addEventListener("click", () => void this.runWindowCommand(() => currentWindow()?.toggleMaximize()));
    e.close.addEventListener("click", () => void this.reportFailure(() => backendCommands.exitApplication()));
    e.header.addEventListener("mousedown", (event) => {
      if (event.button !== 0 || event.detail > 1 || isNoDragTarget(event.target)) return;
      void this.runWindowCommand(() => currentWindow()?.startDragging());
    });
    e.header.addEventListener("dblclick", (event) => {
      if (isNoDragTarget(event.target)) return;
      void this.runWindowCommand(() => currentWindow()?.toggleMaximize());
    });

    this.composer.bind();
    this.messages.bind();
    // The panels bind their own controls, their close buttons and the export button included.
    this.historyPanel.bind();
    this.settingsPanel.bind();
    bindHandOffTriggers(window, (text) => this.consumeStoredAction(text));
  }

  async bindDesktopEvents() {
    // Handlers run side by side; each reports its own failure.
    const guard = (step) => (payload) => void this.reportFailure(() => step(payload));
    await Promise.all([
      onActionSelected(guard((payload) => this.consumeAction(payload))),
      onSelectionCaptured(guard((payload) => this.handleSelectionCaptured(payload))),
      onSelectionUnavailable(guard((payload) => this.toast(unavailableText(payload), "error"))),
      onChatEvent(guard((event) => this.flow.handleStreamEvent(event))),
      onNavigationRequested(guard((target) => this.handleNavigation(target))),
    ]);
  }

  handleSelectionCaptured(payload) {
    this.store.dispatch({ type: "selectionCaptured", selection: payload });
    writeStoredText(SELECTION_KEY, JSON.stringify(payload));
    if (payload?.warning) this.toast(payload.warning.message);
  }

  consumeAction(payload) {
    return consumeAction(this.pendingActions, (handOff) => this.flow.startAction(handOff), payload);
  }

  consumeStoredAction(text) {
    return consumeStoredAction(this.pendingActions, (handOff) => this.flow.startAction(handOff), text);
  }

  // Opens the settings panel drawn from the store's settings.
  openSettings() {
    this.showPanel("settings");
    this.settingsPanel.renderSettings();
  }

  showPanel(name) {
    this.elements.historyPanel.classList.toggle("is-open", name === "history");
    this.elements.settingsPanel.classList.toggle("is-open", name === "settings");
  }

  async setPinned(value) {
    this.pinned = value;
    try {
      await currentWindow()?.setAlwaysOnTop(value);
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
    }
    this.elements.pin.classList.toggle("is-active", value);
    this.elements.pin.setAttribute("aria-pressed", value ? "true" : "false");
  }

  // Outside the shell there is no window handle and the call is skipped.
  async runWindowCommand(operation) {
    try {
      await operation();
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
    }
  }

  async handleNavigation(target) {
    if (target === "chat") {
      this.showPanel(null);
      return;
    }
    if (target === "settings") {
      await this.settingsPanel.loadSettings();
      this.openSettings();
      await this.settingsPanel.refreshRunningApplications();
      return;
    }
    await this.historyPanel.refreshHistory();
    if (target === "history") {
      this.showPanel("history");
      return;
    }
    const newest = this.store.state.history[0];
    if (newest) {
      await this.historyPanel.openHistorySession(newest.id);
    } else {
      this.showPanel("history");
      this.toast("暂无历史对话");
    }
  }

  loadPreviewState() {
    loadPreviewState(this.store);
  }

  toast(text, kind) {
    this.notices.toast(text, kind);
  }

  reportFailure(step) {
    return this.notices.reportFailure(step);
  }
}
