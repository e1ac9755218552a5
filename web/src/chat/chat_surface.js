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
} from '../bridge/index.js';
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
} from '../shared/index.js';
import { panelMethods, buildHistoryPanel, buildSettingsPanel, bindPanelEvents } from '../panels/index.js';
import { initialConversationState } from './conversation_state.js';
import { DisclosureState } from './disclosure_state.js';
import { ScrollFollower } from './scroll_follower.js';
import { ModelPicker, modelPickerMarkup } from './model_picker.js';
import { chatFlowMethods } from './chat_flow.js';
import { messageViewMethods, MarkupCache } from './message_view.js';
import { composerMethods, composerArea } from './composer.js';
import { el, icon, iconButton } from '../shared/dom.js';
import { loadPreviewState } from './preview.js';

const NO_DRAG = "button, a, input, select, textarea, [role='button'], [data-no-drag]";

export function isNoDragTarget(target) {
  return target instanceof Element && target.closest(NO_DRAG) !== null;
}

export class ChatSurface {
  constructor(root) {
    this.root = root;
    this.state = initialConversationState();
    this.settings = null;
    this.history = [];
    this.latestSelection = readStoredJson(SELECTION_KEY);
    this.pendingImages = [];
    this.settingsModelId = null;
    this.settingsActionId = null;
    this.preferredModelId = null;
    this.pinned = false;
    this.pendingActions = new PendingActionInbox(128);
    this.messageScroll = new ScrollFollower();
    this.reasoningDisclosures = new DisclosureState();
    this.modelPicker = null;
    this.restartScheduled = false;
    // Page-side bookkeeping: the elements held from mount (never looked up by
    // a document-wide id an answer could shadow), the model the active request
    // was sent with, and what the message list shows.
    this.elements = null;
    this.requestModelName = null;
    this.disclosureRevision = 0;
    this.renderedSettled = null;
    this.streamView = null;
    this.queuedDeltas = null;
    this.streamAdded = null;
    this.deltaFrame = null;
    this.renderingFrame = false;
    this.answerMarkup = new MarkupCache();
  }

  async mount() {
    this.root.classList.add('chat-root');
    this.buildStructure();
    this.modelPicker = new ModelPicker(this.elements.modelPicker, (id) => this.selectActiveModel(id));
    this.bindPageEvents();
    this.resizeComposer(this.elements.composerInput);
    renderIcons(this.root);
    if (!isInShell()) {
      this.loadPreviewState();
      this.render();
      return;
    }
    await Promise.all([
      this.reportFailure(() => this.loadSettings()),
      this.reportFailure(() => this.refreshHistory()),
    ]);
    await this.bindDesktopEvents();
    this.render();
    await this.reportFailure(() => this.consumeStoredAction());
  }

  buildStructure() {
    const conversationTitle = el('span', { id: 'conversation-title', class: 'conversation-title', text: '新对话' });
    const tools = {
      newChat: iconButton('new-chat', '新对话', 'plus'),
      historyToggle: iconButton('history-toggle', '历史记录', 'history'),
      settingsToggle: iconButton('settings-toggle', '设置', 'settings'),
      pin: iconButton('pin-window', '置顶', 'pin', 'icon-button', { 'aria-pressed': 'false' }),
      minimize: iconButton('minimize-window', '最小化到托盘', 'minimize-2'),
      maximize: iconButton('maximize-window', '最大化', 'maximize-2'),
      close: iconButton('close-window', '关闭窗口', 'x'),
    };
    const header = el(
      'header',
      { class: 'app-header' },
      el(
        'div',
        { class: 'brand-block' },
        el('span', { class: 'brand-mark' }, icon('wand-sparkles')),
        el('div', { class: 'brand-text' }, el('strong', { class: 'brand-name', text: 'Velnara' }), conversationTitle),
      ),
      el(
        'div',
        { class: 'window-tools' },
        tools.newChat, tools.historyToggle, tools.settingsToggle,
        el('span', { class: 'header-divider', 'aria-hidden': 'true' }),
        tools.pin, tools.minimize, tools.maximize, tools.close,
      ),
    );
    const modelPicker = modelPickerMarkup();
    const copyChat = iconButton('copy-chat', '复制对话', 'copy', 'icon-button subtle');
    const exportChat = iconButton('export-chat', '导出 Markdown', 'download', 'icon-button subtle');
    const toolbar = el(
      'div',
      { class: 'conversation-toolbar' },
      modelPicker,
      el('div', { class: 'conversation-actions' }, copyChat, exportChat),
    );
    const messages = el('main', { id: 'messages', class: 'message-list', 'aria-live': 'polite' });
    const composer = composerArea();
    const historyPanel = el('aside', { id: 'history-panel', class: 'side-panel history-panel', 'aria-label': '历史记录' });
    const settingsPanel = el('aside', { id: 'settings-panel', class: 'side-panel settings-panel', 'aria-label': '设置' });
    buildHistoryPanel(historyPanel);
    buildSettingsPanel(settingsPanel);
    const toast = el('div', { id: 'toast', class: 'toast', role: 'status' });
    const shell = el('div', { class: 'app-shell' }, header, toolbar, messages, composer.footer, historyPanel, settingsPanel, toast);
    this.root.replaceChildren(shell);
    this.elements = {
      shell, header, conversationTitle, ...tools, modelPicker, copyChat, exportChat, messages,
      ...composer, historyPanel, settingsPanel, toast,
    };
  }

  bindPageEvents() {
    const e = this.elements;
    e.newChat.addEventListener('click', () => this.newConversation());
    e.historyToggle.addEventListener('click', () => {
      this.showPanel('history');
      void this.reportFailure(() => this.refreshHistory());
    });
    e.settingsToggle.addEventListener('click', () => {
      this.showPanel('settings');
      this.renderSettings();
      void this.reportFailure(() => this.refreshRunningApplications());
    });
    e.pin.addEventListener('click', () => void this.setPinned(!this.pinned));
    e.minimize.addEventListener('click', () => void this.runWindowCommand(() => backendCommands.hideChatToTray()));
    e.maximize.addEventListener('click', () => void this.runWindowCommand(() => currentWindow()?.toggleMaximize()));
    e.close.addEventListener('click', () => void this.reportFailure(() => backendCommands.exitApplication()));
    e.header.addEventListener('mousedown', (event) => {
      if (event.button !== 0 || event.detail > 1 || isNoDragTarget(event.target)) return;
      void this.runWindowCommand(() => currentWindow()?.startDragging());
    });
    e.header.addEventListener('dblclick', (event) => {
      if (isNoDragTarget(event.target)) return;
      void this.runWindowCommand(() => currentWindow()?.toggleMaximize());
    });

    e.composerInput.addEventListener('input', () => this.resizeComposer(e.composerInput));
    e.composerInput.addEventListener('keydown', (event) => this.handleComposerKey(event));
    e.sendButton.addEventListener('click', () => void this.reportFailure(() => this.submitComposer()));
    e.stopButton.addEventListener('click', () => void this.cancelActiveRequest());
    e.attachButton.addEventListener('click', () => e.imageInput.click());
    e.imageInput.addEventListener('change', (event) => void this.reportFailure(() => this.addImages(event)));
    e.attachmentList.addEventListener('click', (event) => this.removeAttachment(event));

    e.messages.addEventListener('click', (event) => void this.reportFailure(() => this.handleMessageAction(event)));
    e.messages.addEventListener('scroll', () => this.messageScroll.observeScroll(e.messages), { passive: true });
    e.messages.addEventListener('toggle', (event) => this.handleReasoningToggle(event), true);
    e.copyChat.addEventListener('click', () => void this.copyConversation());

    // The panels bind their own controls, their close buttons included.
    bindPanelEvents(this);
    bindHandOffTriggers(window, (text) => this.consumeStoredAction(text));
  }

  async bindDesktopEvents() {
    // Handlers run side by side; each reports its own failure.
    const guard = (step) => (payload) => void this.reportFailure(() => step(payload));
    await Promise.all([
      onActionSelected(guard((payload) => this.consumeAction(payload))),
      onSelectionCaptured(guard((payload) => this.handleSelectionCaptured(payload))),
      onSelectionUnavailable(guard((payload) => this.toast(unavailableText(payload), 'error'))),
      onChatEvent(guard((event) => this.handleStreamEvent(event))),
      onNavigationRequested(guard((target) => this.handleNavigation(target))),
    ]);
  }

  handleSelectionCaptured(payload) {
    this.latestSelection = payload;
    writeStoredText(SELECTION_KEY, JSON.stringify(payload));
    if (payload?.warning) this.toast(payload.warning.message);
  }

  consumeAction(payload) {
    return consumeAction(this.pendingActions, (handOff) => this.startAction(handOff), payload);
  }

  consumeStoredAction(text) {
    return consumeStoredAction(this.pendingActions, (handOff) => this.startAction(handOff), text);
  }

  showPanel(name) {
    this.elements.historyPanel.classList.toggle('is-open', name === 'history');
    this.elements.settingsPanel.classList.toggle('is-open', name === 'settings');
  }

  async setPinned(value) {
    this.pinned = value;
    try {
      await currentWindow()?.setAlwaysOnTop(value);
    } catch (failure) {
      this.toast(commandErrorText(failure), 'error');
    }
    this.elements.pin.classList.toggle('is-active', value);
    this.elements.pin.setAttribute('aria-pressed', value ? 'true' : 'false');
  }

  // Outside the shell there is no window handle and the call is skipped.
  async runWindowCommand(operation) {
    try {
      await operation();
    } catch (failure) {
      this.toast(commandErrorText(failure), 'error');
    }
  }

  async handleNavigation(target) {
    if (target === 'chat') {
      this.showPanel(null);
      return;
    }
    if (target === 'settings') {
      await this.loadSettings();
      this.showPanel('settings');
      this.renderSettings();
      await this.refreshRunningApplications();
      return;
    }
    await this.refreshHistory();
    if (target === 'history') {
      this.showPanel('history');
      return;
    }
    const newest = this.history[0];
    if (newest) {
      await this.openHistorySession(newest.id);
    } else {
      this.showPanel('history');
      this.toast('暂无历史对话');
    }
  }

  loadPreviewState() {
    loadPreviewState(this);
  }
}

Object.assign(ChatSurface.prototype, chatFlowMethods, messageViewMethods, composerMethods, panelMethods);
