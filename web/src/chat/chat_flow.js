import { commandErrorText, renderIcons, SELECTION_KEY, writeStoredText } from "../shared/index.js";
import { requestDisclosureKey, messageDisclosureKey } from "./disclosure_state.js";
import { titleFromText, renderPromptTemplate, trimWhiteSpace } from "./text.js";

export const FREE_CHAT_SYSTEM_PROMPT = "你是一个全能的 AI 助手。请提供准确、清晰、有条理的回答，必要时使用 Markdown。";

const newId = () => crypto.randomUUID();

export function newMessage(role, text, createdAtMs, { hidden = false, modelName = null } = {}) {
  return {
    id: newId(),
    role,
    content: [{ type: "text", text }],
    displayContent: null,
    hidden,
    modelName,
    createdAtMs,
  };
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Resolves after the next frame is drawn, or after 100 ms where no frame
// comes (a hidden window draws none).
function afterPaint() {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    globalThis.requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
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

export function findPreviousUserIndex(messages, index) {
  for (let i = index - 1; i >= 0; i -= 1) if (messages[i].role === "user") return i;
  return -1;
}

// The conversation: starting it from an action or the composer, its requests
// and their events, regenerate and stop, storing it, and the redraw of the
// conversation. The state is the store's; the message list and the composer
// are the parts it draws through.
//
//   page: { showPanel(name), openSettings(), loadSettings(), refreshHistory() }
export class ChatFlow {
  constructor({ store, commands, elements, notices, messages, composer, page }) {
    this.store = store;
    this.commands = commands;
    this.elements = elements;
    this.notices = notices;
    this.messages = messages;
    this.composer = composer;
    this.page = page;
    // The model the active request was sent with.
    this.requestModelName = null;
    this.queuedDeltas = null;
    this.deltaFrame = null;
    this.renderingFrame = false;
    this.storeQueue = Promise.resolve();
  }

  get state() {
    return this.store.state.conversation;
  }

  activeModel() {
    const { settings, preferredModelId } = this.store.state;
    const models = settings?.models ?? [];
    if (models.length === 0) return null;
    const wanted = this.state.session ? this.state.session.modelProfileId : preferredModelId;
    return models.find((model) => model.id === wanted) ?? models[0];
  }

  newSession({ title, systemPrompt, selectionContext, model }) {
    const now = Date.now();
    return {
      id: newId(),
      title,
      modelProfileId: model.id,
      messages: [newMessage("system", String(systemPrompt ?? ""), now, { hidden: true })],
      variants: [],
      selectedVariantId: null,
      selectionContext: selectionContext ?? null,
      sourceApplication: selectionContext?.sourceApplication ?? null,
      isPrivate: Boolean(this.store.state.settings?.capture?.privateMode),
      createdAtMs: now,
      updatedAtMs: now,
    };
  }

  openSettingsForMissingModel() {
    this.notices.toast("请先添加一个模型配置。", "error");
    this.page.openSettings();
  }

  async startAction(payload) {
    const { action, selection } = payload;
    this.store.dispatch({ type: "selectionCaptured", selection });
    writeStoredText(SELECTION_KEY, JSON.stringify(selection));
    if (!this.store.state.settings) await this.page.loadSettings();
    const model = this.activeModel();
    if (!model) {
      this.openSettingsForMissingModel();
      return;
    }
    const context = selection.context;
    const session = this.newSession({
      title: titleFromText(context.selection),
      systemPrompt: action.systemPrompt,
      selectionContext: context,
      model,
    });
    this.messages.resetConversationView();
    this.store.dispatch({ type: "load", session });
    this.page.showPanel(null);
    if (action.sendImmediately) {
      const prompt = renderPromptTemplate(action.promptTemplate, context.selection, context.context);
      await this.sendMessage(prompt, context.selection);
    } else {
      this.composer.setComposer(context.selection);
      this.render();
      this.composer.focus();
    }
  }

  async submitComposer() {
    if (this.state.requestId) return;
    const text = trimWhiteSpace(this.composer.text());
    const images = this.store.state.pendingImages;
    if (!text && images.length === 0) return;
    if (!this.state.session) {
      const model = this.activeModel();
      if (!model) {
        this.openSettingsForMissingModel();
        return;
      }
      const context = this.store.state.latestSelection?.context ?? null;
      const session = this.newSession({
        title: titleFromText(text || "图片问答"),
        systemPrompt: FREE_CHAT_SYSTEM_PROMPT,
        selectionContext: context,
        model,
      });
      this.messages.resetConversationView();
      this.store.dispatch({ type: "load", session });
    }
    // What was sent leaves the composer as it is sent; text typed and images
    // added while the answer streams stay for the next message.
    await this.sendMessage(text, null, images, () => {
      this.composer.setComposer("");
      this.store.dispatch({ type: "imagesSent", images });
    });
  }

  async sendMessage(text, displayText, images = [], onSent = null) {
    if (!this.state.session) return;
    const model = this.activeModel();
    if (!model) {
      this.notices.toast("当前模型不可用。", "error");
      return;
    }
    const content = text ? [{ type: "text", text }] : [];
    const message = {
      id: newId(),
      role: "user",
      content: [...content, ...images],
      displayContent: displayText ?? null,
      hidden: false,
      modelName: null,
      createdAtMs: Date.now(),
    };
    this.store.dispatch({ type: "appendMessage", message });
    onSent?.();
    await this.startRequest(model);
  }

  async startRequest(model, variantMessageId = null, messages = undefined) {
    const session = this.state.session;
    if (!session || this.state.requestId) return;
    const requestId = newId();
    this.messages.messageScroll.followLatest();
    this.store.dispatch({ type: "requestStarted", requestId, variantMessageId });
    // The answer carries the name of the profile it was sent with, whatever
    // is chosen while it streams.
    this.requestModelName = { requestId, name: model.name };
    this.render();
    try {
      await this.commands.sendChat({
        requestId,
        sessionId: session.id,
        modelProfileId: model.id,
        messages: messages ?? session.messages,
        stream: true,
      });
    } catch (failure) {
      this.messages.reasoningDisclosures.remove(requestDisclosureKey(requestId));
      this.store.dispatch({ type: "failed", requestId, message: commandErrorText(failure) });
      this.render();
    }
  }

  async handleStreamEvent(event) {
    const requestId = this.state.requestId;
    if (!event || requestId === null || event.requestId !== requestId) return;
    const disclosureKey = requestDisclosureKey(requestId);
    if (event.type === "delta") {
      this.queueDelta(requestId, event.kind, String(event.text ?? ""));
      return;
    }
    // The request's text so far goes before its end.
    const added = this.applyQueuedDeltas();
    if (event.type === "completed") {
      // Drawn into the streamed answer first: the finished message then takes
      // that markup instead of rendering the whole answer again.
      if (added) this.messages.drawStreamedTail();
      const now = Date.now();
      const name =
        this.requestModelName?.requestId === requestId
          ? this.requestModelName.name
          : (this.activeModel()?.name ?? "AI");
      const assistant = newMessage("assistant", String(event.content ?? ""), now, { modelName: name || "AI" });
      const variant = {
        id: newId(),
        messageId: assistant.id,
        content: assistant.content,
        reasoning: String(event.reasoning ?? ""),
        createdAtMs: now,
      };
      this.messages.reasoningDisclosures.transfer(
        disclosureKey,
        messageDisclosureKey(this.state.variantMessageId ?? assistant.id),
      );
      this.store.dispatch({ type: "completed", requestId, assistant, variant });
      // The session the answer completed, taken now: what the user does
      // before the store runs (a new chat, another session opened, a message
      // sent) neither drops nor replaces it.
      const completed = this.state.session;
      this.requestModelName = null;
      this.render();
      // Stored once the finished answer is drawn: handing the whole session to
      // the host is not done in the task that draws it. A failed store is
      // shown; the answer stays on screen but is not stored.
      await this.notices.reportFailure(() => this.storeSession(completed, afterPaint()));
      await this.page.refreshHistory();
      return;
    }
    this.messages.reasoningDisclosures.remove(disclosureKey);
    this.store.dispatch(
      event.type === "cancelled"
        ? { type: "cancelled", requestId }
        : { type: "failed", requestId, message: event.message },
    );
    this.requestModelName = null;
    this.render();
  }

  // Deltas are drawn once per animation frame however fast they come: those
  // that arrive between two frames are kept here and applied together, so the
  // cost of a delta falls as the rate rises and the page stays responsive.
  queueDelta(requestId, kind, text) {
    let queue = this.queuedDeltas;
    if (queue && queue.requestId !== requestId) this.applyQueuedDeltas();
    queue = this.queuedDeltas ??= { requestId, content: [], reasoning: [], other: false };
    if (kind === "content") queue.content.push(text);
    else if (kind === "reasoning") queue.reasoning.push(text);
    else queue.other = true;
    this.deltaFrame ??= globalThis.requestAnimationFrame(() => {
      this.deltaFrame = null;
      if (!this.applyQueuedDeltas()) return;
      this.renderingFrame = true;
      try {
        this.render();
      } finally {
        this.renderingFrame = false;
      }
    });
  }

  // Applies the queued deltas to the state; true when there were any.
  applyQueuedDeltas() {
    const queue = this.queuedDeltas;
    if (!queue) return false;
    this.queuedDeltas = null;
    const { requestId } = queue;
    // What was added goes to the message view too, for it to draw without
    // reading the whole streamed text.
    for (const kind of ["content", "reasoning"]) {
      if (queue[kind].length > 0) {
        const text = queue[kind].join("");
        this.store.dispatch({ type: "delta", requestId, kind, text });
        this.messages.recordStreamed(requestId, kind, text);
      }
    }
    if (queue.other) this.store.dispatch({ type: "delta", requestId, kind: null, text: "" });
    return true;
  }

  async regenerate(index) {
    // While another answer streams, cutting the conversation would leave that
    // answer after the wrong question; the retry waits for it to end.
    if (!this.state.session || this.state.requestId) return;
    const messages = this.state.session.messages;
    const userIndex = findPreviousUserIndex(messages, index);
    if (userIndex === -1) return;
    const regeneratedId = messages[index].id;
    this.store.dispatch({ type: "cutForRegenerate", index });
    const model = this.activeModel();
    if (!model) return;
    await this.startRequest(model, regeneratedId, this.state.session.messages.slice(0, userIndex + 1));
  }

  async cancelActiveRequest() {
    const requestId = this.state.requestId;
    if (!requestId) return;
    await this.notices.reportFailure(() => this.commands.cancelRequest(requestId));
  }

  // Stores the open session; a failure is passed on for the caller to show.
  persist() {
    const session = this.state.session;
    return session ? this.storeSession(session) : Promise.resolve();
  }

  // Stores reach the host in the order their sessions were taken, so that an
  // answer's store waiting for its frame never lands after, and overwrites, a
  // change made meanwhile (a message deleted, a variant chosen). `ready`: what
  // the store waits for first.
  storeSession(session, ready = null) {
    const run = this.storeQueue.then(async () => {
      await ready;
      await this.commands.upsertSession(session);
    });
    this.storeQueue = run.catch(() => {});
    return run;
  }

  selectActiveModel(id) {
    const open = Boolean(this.state.session);
    this.store.dispatch({ type: "chooseModel", modelProfileId: id });
    if (open) void this.notices.reportFailure(() => this.persist());
  }

  newConversation() {
    this.messages.resetConversationView();
    this.store.dispatch({ type: "newConversation" });
    this.composer.setComposer("");
    this.render();
  }

  render() {
    // A frame of streamed text changes no model: the picker is fed (and an
    // open menu closed) by every other redraw, so it stays usable while an
    // answer streams.
    if (!this.renderingFrame) this.composer.renderModels();
    this.messages.renderMessages(this.renderingFrame);
    const { status, error, session } = this.state;
    const busy = status === "sending" || status === "streaming";
    this.elements.sendButton.classList.toggle("is-hidden", busy);
    this.elements.stopButton.classList.toggle("is-hidden", !busy);
    const statusLine = this.elements.requestStatus;
    // Written only when changed: a write replaces the text and lays out its
    // line again, which a frame of streamed text has no need of.
    setText(statusLine, status === "error" ? error || "请求失败" : status === "cancelled" ? "已停止" : "");
    statusLine.classList.toggle("is-error", status === "error");
    setText(this.elements.conversationTitle, session ? session.title : "新对话");
    // The message list draws the icons of the articles it adds; the scan for
    // the rest of the page leaves the list out, so that its cost does not grow
    // with the conversation. A streamed chunk adds no icon anywhere.
    if (!this.renderingFrame) renderIconsOutside(this.elements.root, this.messages.list);
  }
}
