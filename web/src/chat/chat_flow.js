import { commandErrorText, SELECTION_KEY, writeStoredText } from "../shared/index.js";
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

export function findPreviousUserIndex(messages, index) {
  for (let i = index - 1; i >= 0; i -= 1) if (messages[i].role === "user") return i;
  return -1;
}

// The conversation: starting it from an action or the composer, its requests
// and their events, regenerate and stop, and storing it. It talks to the back
// end and dispatches what happens to the store; the parts of the page draw
// from the store. The composer's text box is the one part it writes to.
//
//   page: { showPanel(name), openSettings(), loadSettings(), refreshHistory() }
export class ChatFlow {
  constructor({ store, commands, notices, composer, page }) {
    this.store = store;
    this.commands = commands;
    this.notices = notices;
    this.composer = composer;
    this.page = page;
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
    this.store.dispatch({ type: "load", session });
    this.page.showPanel(null);
    if (action.sendImmediately) {
      const prompt = renderPromptTemplate(action.promptTemplate, context.selection, context.context);
      await this.sendMessage(prompt, context.selection);
    } else {
      this.composer.setComposer(context.selection);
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
    // The answer carries the name of the profile it was sent with, whatever
    // is chosen while it streams.
    this.store.dispatch({ type: "requestStarted", requestId, variantMessageId, modelName: model.name });
    try {
      await this.commands.sendChat({
        requestId,
        sessionId: session.id,
        modelProfileId: model.id,
        messages: messages ?? session.messages,
        stream: true,
      });
    } catch (failure) {
      this.store.dispatch({ type: "failed", requestId, message: commandErrorText(failure) });
    }
  }

  async handleStreamEvent(event) {
    const { requestId, requestModelName } = this.state;
    if (!event || requestId === null || event.requestId !== requestId) return;
    if (event.type === "delta") {
      this.store.dispatch({ type: "delta", requestId, kind: event.kind, text: String(event.text ?? "") });
      return;
    }
    if (event.type === "completed") {
      const now = Date.now();
      const name = requestModelName ?? this.activeModel()?.name ?? "AI";
      const assistant = newMessage("assistant", String(event.content ?? ""), now, { modelName: name || "AI" });
      const variant = {
        id: newId(),
        messageId: assistant.id,
        content: assistant.content,
        reasoning: String(event.reasoning ?? ""),
        createdAtMs: now,
      };
      this.store.dispatch({ type: "completed", requestId, assistant, variant });
      // The session the answer completed, taken now: what the user does
      // before the store runs (a new chat, another session opened, a message
      // sent) neither drops nor replaces it.
      const completed = this.state.session;
      // Stored once the finished answer is drawn: handing the whole session to
      // the host is not done in the task that draws it. A failed store is
      // shown; the answer stays on screen but is not stored.
      await this.notices.reportFailure(() => this.storeSession(completed, afterPaint()));
      await this.page.refreshHistory();
      return;
    }
    this.store.dispatch(
      event.type === "cancelled"
        ? { type: "cancelled", requestId }
        : { type: "failed", requestId, message: event.message },
    );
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
    this.store.dispatch({ type: "newConversation" });
    this.composer.setComposer("");
  }
}
