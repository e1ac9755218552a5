import { breakLongRuns, escapeHtml, renderMarkdown, messageText, formatMessageTime } from "../render/index.js";
import { pageMarkdown } from "../render/markdown.js";
import { MarkdownStream } from "../render/markdown_stream.js";
import { renderIcons } from "../shared/index.js";
import { drawnOncePerStep } from "../shared/store.js";
import { streamedSince } from "./conversation_state.js";
import { messageDisclosureKey, requestDisclosureKey } from "./disclosure_state.js";
import { ScrollFollower } from "./scroll_follower.js";
import { keepViewAsRunPartsSettle } from "./late_heights.js";

const isVisible = (message) => !message.hidden && message.role !== "system";

// The variants of a message and the one on screen: the session-wide choice
// when it belongs to this message, else the newest.
export function messageVariants(session, message) {
  const variants = (session.variants ?? []).filter((variant) => variant.messageId === message.id);
  const shown = variants.find((variant) => variant.id === session.selectedVariantId) ?? variants.at(-1) ?? null;
  return { variants, shown };
}

// The text the message shows; copy and replace act on exactly this.
export function shownText(session, message, shown = messageVariants(session, message).shown) {
  if (message.displayContent != null) return message.displayContent;
  return messageText(shown ? shown.content : message.content);
}

export function reasoningMarkup(reasoning, key, open, body = renderMarkdown(reasoning)) {
  if (!reasoning) return "";
  return (
    `<details class="reasoning" data-reasoning-key="${escapeHtml(key)}"${open ? " open" : ""}>` +
    `<summary>思考过程</summary><div class="reasoning-body markdown-body">${body}</div></details>`
  );
}

const TYPING_INDICATOR = '<span class="typing-indicator" aria-label="生成中"><i></i><i></i><i></i></span>';

function streamingBody(content) {
  return content ? renderMarkdown(content) : TYPING_INDICATOR;
}

export function streamingMessageMarkup(content, reasoning, key, open) {
  return (
    '<article class="message message-assistant is-streaming">' +
    '<div class="message-meta"><strong>AI</strong><span class="streaming-label">生成中</span></div>' +
    `<div class="message-body markdown-body">${streamingBody(content)}</div>` +
    `${reasoningMarkup(reasoning, key, open)}</article>`
  );
}

const ACTIONS = [
  { action: "copy", label: "复制", icon: "copy", on: () => true },
  { action: "edit", label: "编辑并重新发送", icon: "pencil", on: (m) => m.role === "user" },
  { action: "retry", label: "重新生成", icon: "refresh-cw", on: (m) => m.role === "assistant" },
  {
    action: "replace",
    label: "替换原选区",
    icon: "clipboard",
    on: (m, s) => m.role === "assistant" && Boolean(s.selectionContext),
  },
  { action: "delete", label: "删除", icon: "trash-2", on: () => true, extra: " danger" },
];

function actionBar(session, message) {
  const buttons = ACTIONS.filter((entry) => entry.on(message, session)).map(
    (entry) =>
      `<button type="button" class="icon-button subtle${entry.extra ?? ""}" data-message-action="${entry.action}"` +
      ` title="${entry.label}" aria-label="${entry.label}"><i data-lucide="${entry.icon}"></i></button>`,
  );
  return `<div class="message-actions">${buttons.join("")}</div>`;
}

function variantTabs(variants, shown) {
  if (variants.length <= 1) return "";
  const tabs = variants.map((variant, index) => {
    const active = variant === shown;
    return (
      `<button type="button" role="tab" class="variant-tab${active ? " is-active" : ""}"` +
      ` data-variant-id="${escapeHtml(variant.id)}" aria-selected="${active}">${index + 1}</button>`
    );
  });
  return `<div class="variant-tabs" role="tablist" aria-label="回答版本">${tabs.join("")}</div>`;
}

// `expanded`: the keys of the open reasoning panels. `taken`: the body and
// reasoning the caller fills itself (their nodes moved in from the streamed
// answer, or drawn over frames); they are left empty here.
export function messageMarkup(
  session,
  message,
  expanded,
  render = renderMarkdown,
  variantsOf = messageVariants,
  taken = null,
) {
  const { variants, shown } = variantsOf(session, message);
  const text = shownText(session, message, shown);
  const body = taken?.body
    ? ""
    : message.role === "assistant"
      ? render(text)
      : `<p>${escapeHtml(text).replaceAll("\n", "<br>")}</p>`;
  const author = message.role === "user" ? "你" : escapeHtml(message.modelName || "AI");
  const key = messageDisclosureKey(message.id);
  return (
    `<article class="message message-${escapeHtml(message.role)}" data-message-id="${escapeHtml(message.id)}">` +
    `<div class="message-meta"><strong>${author}</strong><time>${escapeHtml(formatMessageTime(message.createdAtMs))}</time></div>` +
    `<div class="message-body markdown-body">${body}</div>` +
    reasoningMarkup(
      shown?.reasoning ?? "",
      key,
      expanded.includes(key),
      taken?.reasoning ? "" : render(shown?.reasoning ?? ""),
    ) +
    variantTabs(variants, shown) +
    actionBar(session, message) +
    "</article>"
  );
}

// Rendered Markdown of the texts on screen, so that redrawing the list (an
// answer completed, a variant chosen) renders only texts it has not shown
// before. Bounded by the characters held; the least recently used go first.
export class MarkupCache {
  constructor(limitChars = 4 << 20) {
    this.limitChars = limitChars;
    this.entries = new Map();
    this.chars = 0;
  }

  render(text) {
    if (!text) return "";
    const cached = this.entries.get(text);
    if (cached !== undefined) {
      this.entries.delete(text);
      this.entries.set(text, cached);
      return cached;
    }
    const html = renderMarkdown(text);
    this.remember(text, html);
    return html;
  }

  // Markup known to equal the text's render.
  remember(text, html) {
    const size = text.length + html.length;
    if (!text || size > this.limitChars) return;
    const old = this.entries.get(text);
    if (old !== undefined) {
      this.entries.delete(text);
      this.chars -= text.length + old.length;
    }
    this.entries.set(text, html);
    this.chars += size;
    for (const [key, value] of this.entries) {
      if (this.chars <= this.limitChars) break;
      this.entries.delete(key);
      this.chars -= key.length + value.length;
    }
  }
}

// An answer at least this long is drawn over several frames when it is not
// taken from the stream: drawn whole, its render and layout would keep the
// page busy for a long spell.
const SLICED_FROM = 65536;

const EMPTY_STATE = '<div class="empty-state"><i data-lucide="message-circle"></i><strong>暂无对话</strong></div>';

// The article of `control`'s own message, when `control` sits directly in the
// given bar of a message of this list; answers cannot stand in for it.
function ownMessageOf(list, control, barClass) {
  const bar = control?.parentElement;
  const article = bar?.parentElement;
  if (!bar?.classList.contains(barClass) || !article?.classList.contains("message")) return null;
  return article.parentElement === list ? article : null;
}

// The message list (#messages) and the conversation's copy button. It owns
// what the list shows: the scroll follower, the streamed answer's bubble and
// the rendered Markdown of the texts on screen. The conversation is read from
// the store and the list follows its changes; the message actions change it
// there and call back into the page for what they start.
//
//   page: { persist, regenerate(index), setComposer(text) }
export class MessageList {
  constructor({ store, commands, elements, notices, page }) {
    this.store = store;
    this.commands = commands;
    this.list = elements.messages;
    this.copyButton = elements.copyChat;
    this.notices = notices;
    this.page = page;
    this.messageScroll = new ScrollFollower();
    this.renderedSettled = null;
    // The article drawn for each settled message, with what it was drawn
    // from; the session they belong to.
    this.drawn = new Map();
    this.drawnSessionId = null;
    this.scrollSnapshot = null;
    this.streamView = null;
    // The animation frame that draws the text streamed since the last one.
    this.streamFrame = null;
    this.drawAfterStep = drawnOncePerStep(() => this.renderMessages());
    this.answerMarkup = new MarkupCache();
    this.actionsHeld = false;
    store.subscribe((state, previous, action) => this.follow(state.conversation, previous.conversation, action));
  }

  // Draws what changed in the conversation. Streamed text waits for the next
  // animation frame: pieces that arrive between two frames are drawn
  // together, so the cost of a piece falls as the rate rises and the page
  // stays responsive. Every other change is drawn once the step that made it
  // ends (a microtask, before any frame): a send opens a conversation, adds
  // its message and starts its request, and the list is drawn, and laid out,
  // once for the three.
  follow(conversation, before, action) {
    if (conversation === before || action.type === "reasoningToggled") return;
    if (action.type === "delta") {
      this.drawStreamInNextFrame();
      return;
    }
    // A conversation opened, or a new one, is shown from the start: every
    // article drawn anew, following its end.
    if (action.type === "load" || action.type === "newConversation" || action.type === "reset") this.resetView();
    // A request started: the list follows its answer.
    if (action.type === "requestStarted") this.messageScroll.followLatest();
    // An answer completed: the text it streamed since the last frame is drawn
    // into its bubble first, and the finished message then takes that markup
    // instead of rendering the whole answer again.
    if (action.type === "completed") this.drawStreamedTail(before);
    this.drawAfterStep();
  }

  resetView() {
    this.renderedSettled = null;
    this.drawn = new Map();
    this.messageScroll.reset();
  }

  drawStreamInNextFrame() {
    this.streamFrame ??= globalThis.requestAnimationFrame(() => {
      this.streamFrame = null;
      // Drawn meanwhile (its request ended, or another change was drawn).
      if (this.streamBehind(this.store.state.conversation)) this.renderMessages(true);
    });
  }

  // Whether the streamed answer's bubble shows less than `conversation`'s
  // request streamed.
  streamBehind({ requestId, streamTail }) {
    const view = this.streamView;
    return (
      requestId !== null &&
      (view?.key !== requestDisclosureKey(requestId) || !view.article.isConnected || view.tail !== streamTail)
    );
  }

  bind() {
    const list = this.list;
    list.addEventListener("click", (event) => void this.notices.reportFailure(() => this.handleMessageAction(event)));
    list.addEventListener("scroll", () => this.messageScroll.observeScroll(list), { passive: true });
    keepViewAsRunPartsSettle(list, this.messageScroll);
    list.addEventListener("toggle", (event) => this.handleReasoningToggle(event), true);
    this.copyButton.addEventListener("click", () => void this.copyConversation());
  }

  // Redraws the message list. The articles of messages drawn before are kept
  // as they are (same nodes) while what they show is unchanged: a send adds
  // the new message and the streaming bubble, a completed answer takes the
  // bubble's place, and a chunk of streamed text patches only the bubble, so
  // the cost of a redraw does not grow with the length of the conversation.
  // `inFrame`: drawn in an animation frame.
  renderMessages(inFrame = false) {
    const list = this.list;
    const snapshot = this.takeScrollSnapshot();
    const { session } = this.store.state.conversation;
    const settled = {
      session: session
        ? [session.messages, session.variants, session.selectedVariantId, session.selectionContext]
        : null,
    };
    const previous = this.renderedSettled;
    const unchanged =
      previous &&
      (previous.session === settled.session ||
        (previous.session && settled.session && previous.session.every((part, i) => part === settled.session[i])));

    if (!unchanged) {
      this.drawSettled();
      this.renderedSettled = settled;
    }
    this.holdWhileBusy(!unchanged);
    this.renderStreamingMessage(list);
    // Drawn in an animation frame, the list is scrolled in the same frame.
    this.messageScroll.afterRender(list, snapshot, inFrame);
    return !unchanged;
  }

  // While a request runs, retry and edit-and-resend of every message are
  // disabled (they would cut the conversation under the answer still to
  // come); enabled again when it ends. Set when that changes or articles
  // were drawn anew.
  holdWhileBusy(drawn) {
    const busy = Boolean(this.store.state.conversation.requestId);
    if (!drawn && busy === this.actionsHeld) return;
    this.actionsHeld = busy;
    for (const button of this.list.querySelectorAll(
      ':scope > .message > .message-actions > [data-message-action="retry"], ' +
        ':scope > .message > .message-actions > [data-message-action="edit"]',
    )) {
      button.disabled = busy;
    }
  }

  // The scroll position is read before the redraw writes anything: read
  // between writes it would lay the list out twice in one task.
  takeScrollSnapshot() {
    const snapshot = this.scrollSnapshot ?? this.messageScroll.beforeRender(this.list);
    this.scrollSnapshot = null;
    return snapshot;
  }

  // Draws what the streamed answer received since the last redraw, in the
  // task that ends its request (before the answer replaces the bubble):
  // `conversation` is the state the request ended from.
  drawStreamedTail(conversation) {
    if (!this.streamBehind(conversation)) return;
    this.scrollSnapshot ??= this.messageScroll.beforeRender(this.list);
    this.renderStreamingMessage(this.list, conversation);
  }

  // Brings the settled messages' articles in line with the session: an
  // article whose message, variants and shown variant are those it was drawn
  // from stays; the others are drawn anew (icons only in them), and the
  // streamed answer's bubble becomes the message that finished it.
  drawSettled() {
    const list = this.list;
    const { session, requestId } = this.store.state.conversation;
    if (!session || session.id !== this.drawnSessionId) this.drawn = new Map();
    this.drawnSessionId = session?.id ?? null;
    const byMessage = new Map();
    for (const variant of session?.variants ?? []) {
      const own = byMessage.get(variant.messageId);
      if (own) own.push(variant);
      else byMessage.set(variant.messageId, [variant]);
    }
    const variantsOf = (current, message) => {
      const variants = byMessage.get(message.id) ?? [];
      const shown = variants.find((variant) => variant.id === current.selectedVariantId) ?? variants.at(-1) ?? null;
      return { variants, shown };
    };
    const render = (text) => this.answerMarkup.render(text);
    const hasSelection = Boolean(session?.selectionContext);
    const next = new Map();
    const articles = [];
    for (const message of session?.messages ?? []) {
      if (!isVisible(message)) continue;
      const { variants, shown } = variantsOf(session, message);
      const old = this.drawn.get(message.id);
      const same =
        old &&
        old.message === message &&
        old.shown === shown &&
        old.hasSelection === hasSelection &&
        old.variants.length === variants.length &&
        old.variants.every((variant, i) => variant === variants[i]);
      let article = same ? old.article : null;
      if (!article) {
        // The streamed answer, once its request ended, until a message took it.
        const stream = !requestId && this.streamView?.article.isConnected ? this.streamView : null;
        article = this.drawArticle(session, message, { variants, shown }, variantsOf, render, stream);
      }
      next.set(message.id, { article, message, shown, variants, hasSelection });
      articles.push(article);
    }
    this.drawn = next;

    const keep = new Set(articles);
    const bubble = this.streamView?.article;
    for (const child of [...list.children]) if (!keep.has(child) && child !== bubble) child.remove();
    let cursor = list.firstElementChild;
    for (const article of articles) {
      if (cursor === article) cursor = cursor.nextElementSibling;
      else list.insertBefore(article, cursor);
    }
    if (articles.length === 0 && !requestId) {
      list.innerHTML = EMPTY_STATE;
      this.streamView = null;
      renderIcons(list);
    }
  }

  drawArticle(session, message, own, variantsOf, render, stream) {
    const text = message.role === "assistant" ? shownText(session, message, own.shown) : null;
    const reasoning = own.shown?.reasoning ?? "";
    // Text of a large last batch may still wait for later frames.
    stream?.contentStream.flush();
    stream?.reasoningStream.flush();
    // The streamed answer's DOM equals a whole render of its text: when the
    // finished message shows that text, the bubble becomes the message in
    // place, its body never leaving the page (nor drawn, nor laid out anew).
    const taken = stream && {
      body: text !== null && text !== "" && text === stream.content,
      reasoning: reasoning !== "" && reasoning === stream.reasoning && !stream.reasoningTaken,
    };
    // A long answer or reasoning not taken from the stream (a session
    // opened from history) is drawn as a streamed one is: a slice at a
    // time, over frames.
    const sliced = !taken?.body && text !== null && text.length >= SLICED_FROM;
    const reasoningSliced = !taken?.reasoning && reasoning.length >= SLICED_FROM;
    const template = document.createElement("template");
    const { expandedReasoning } = this.store.state.conversation;
    template.innerHTML = messageMarkup(session, message, expandedReasoning, render, variantsOf, {
      body: sliced || Boolean(taken?.body),
      reasoning: reasoningSliced || Boolean(taken?.reasoning),
    });
    const article = template.content.firstElementChild;
    renderIcons(article);
    // Long unbroken runs as the streamed answer breaks them (the text nodes
    // the parser cut a long text into are joined first).
    for (const body of article.querySelectorAll(":scope > .message-body, :scope > details.reasoning > .reasoning-body"))
      breakLongRuns(body, true);
    if (sliced) this.drawInSlices(article.querySelector(":scope > .message-body"), text);
    if (reasoningSliced)
      this.drawInSlices(article.querySelector(":scope > details.reasoning > .reasoning-body"), reasoning);
    if (taken?.reasoning) {
      const from = stream.article.querySelector(":scope > details.reasoning > .reasoning-body");
      const to = article.querySelector(":scope > details.reasoning > .reasoning-body");
      if (from && to) to.append(...from.childNodes);
      stream.reasoningTaken = true;
    }
    if (!taken?.body) return article;
    const bubble = stream.article;
    const body = stream.body;
    for (const child of [...bubble.children]) if (child !== body) child.remove();
    for (const name of bubble.getAttributeNames()) bubble.removeAttribute(name);
    for (const { name, value } of article.attributes) bubble.setAttribute(name, value);
    const emptyBody = article.querySelector(":scope > .message-body");
    const before = [];
    for (let node = article.firstChild; node && node !== emptyBody; node = node.nextSibling) before.push(node);
    body.before(...before);
    body.after(...[...article.childNodes].slice(1));
    // The bubble is now this message's article, no longer the stream's.
    this.streamView = null;
    return bubble;
  }

  // Draws `text` into `body` through the same slices and frames as a large
  // batch of a streamed answer, the list following it in each frame; the
  // DOM ends equal to a whole render. A body no longer on the page (its
  // message redrawn, another session opened) is left as it is.
  drawInSlices(body, text) {
    const schedule = this.inFrames(() => body.isConnected);
    new MarkdownStream(pageMarkdown(), { schedule }).append(body, text);
  }

  // The scheduler of a drawing done a slice at a time: each slice runs in
  // an animation frame, the list following it as it follows a redraw, while
  // `live()` says the drawing is still wanted.
  inFrames(live = () => true) {
    return (draw) =>
      globalThis.requestAnimationFrame(() => {
        if (!live()) return;
        const snapshot = this.takeScrollSnapshot();
        draw();
        this.messageScroll.afterRender(this.list, snapshot, true);
      });
  }

  renderStreamingMessage(list, conversation = this.store.state.conversation) {
    const { requestId, streamedContent, streamedReasoning, expandedReasoning } = conversation;
    const view = this.streamView;
    if (!requestId) {
      if (view) view.article.remove();
      this.streamView = null;
      if (view && !list.firstElementChild) {
        list.innerHTML = EMPTY_STATE;
        renderIcons(list);
      }
      return;
    }
    const key = requestDisclosureKey(requestId);
    let current = view;
    if (!current || current.key !== key || !current.article.isConnected) {
      current?.article.remove();
      list.querySelector(":scope > .empty-state")?.remove();
      list.insertAdjacentHTML("beforeend", streamingMessageMarkup("", "", key, false));
      const article = list.lastElementChild;
      // A large batch of text is drawn over several frames.
      const schedule = this.inFrames();
      current = {
        key,
        article,
        body: article.querySelector(":scope > .message-body"),
        content: "",
        reasoning: "",
        // The last streamed piece drawn.
        tail: null,
        contentStream: new MarkdownStream(pageMarkdown(), { schedule }),
        reasoningStream: new MarkdownStream(pageMarkdown(), { schedule }),
      };
      this.streamView = current;
    }
    // Only the part that changed is redrawn, and of it only its last block.
    // The texts only grow while the request runs: their lengths tell whether
    // they changed, and the pieces streamed since the last redraw are all
    // that is read of them (a long answer is not read whole each frame).
    const added = streamedSince(conversation, current.tail);
    current.tail = conversation.streamTail;
    const grow = (stream, element, shown, text, pieces) => {
      const size = pieces?.reduce((sum, piece) => sum + piece.length, 0);
      if (pieces && shown.length + size === text.length) stream.append(element, pieces.join(""));
      else stream.update(element, text);
    };
    if (current.content.length !== streamedContent.length) {
      if (streamedContent) grow(current.contentStream, current.body, current.content, streamedContent, added?.content);
      else current.body.innerHTML = streamingBody("");
      current.content = streamedContent;
    }
    if (current.reasoning.length !== streamedReasoning.length) {
      let panel = current.article.querySelector(":scope > details.reasoning");
      if (!streamedReasoning) {
        panel?.remove();
      } else {
        if (!panel) {
          current.article.insertAdjacentHTML(
            "beforeend",
            reasoningMarkup(streamedReasoning, key, expandedReasoning.includes(key), ""),
          );
          panel = current.article.lastElementChild;
        }
        grow(
          current.reasoningStream,
          panel.querySelector(":scope > .reasoning-body"),
          current.reasoning,
          streamedReasoning,
          added?.reasoning,
        );
      }
      current.reasoning = streamedReasoning;
    }
  }

  handleReasoningToggle(event) {
    const panel = event.target;
    if (!(panel instanceof HTMLDetailsElement) || !panel.classList.contains("reasoning")) return;
    const key = panel.dataset.reasoningKey;
    if (!key || !this.list.contains(panel)) return;
    const before = this.store.state;
    this.store.dispatch({ type: "reasoningToggled", key, open: panel.open });
    if (this.store.state === before) return;
    if (panel.open) this.messageScroll.stopFollowing();
    else this.messageScroll.observeScroll(this.list);
  }

  async handleMessageAction(event) {
    const { store, page, notices } = this;
    const list = this.list;
    const target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    // A plain click on a link of an answer would replace the page; links open
    // through the desktop's link opener (Ctrl or Shift click), which this leaves alone.
    const link = target.closest("a[href]");
    if (link && list.contains(link) && event.button === 0 && !event.ctrlKey && !event.shiftKey && !event.metaKey) {
      event.preventDefault();
      return;
    }
    const tab = target.closest("button.variant-tab");
    if (tab && ownMessageOf(list, tab, "variant-tabs")) {
      if (!store.state.conversation.session || !tab.dataset.variantId) return;
      store.dispatch({ type: "selectVariant", variantId: tab.dataset.variantId });
      await notices.reportFailure(() => page.persist());
      return;
    }
    const button = target.closest("button[data-message-action]");
    const article = button && ownMessageOf(list, button, "message-actions");
    const session = store.state.conversation.session;
    if (!article || !session) return;
    const index = session.messages.findIndex((message) => message.id === article.dataset.messageId);
    if (index < 0) return;
    const message = session.messages[index];
    switch (button.dataset.messageAction) {
      case "copy":
        await notices.reportFailure(async () => {
          await this.commands.copyText(shownText(session, message));
          notices.toast("已复制");
        });
        break;
      case "delete":
        store.dispatch({ type: "removeMessage", messageId: message.id });
        await notices.reportFailure(() => page.persist());
        break;
      case "edit":
        // While an answer streams it would land after the cut; wait for it.
        if (store.state.conversation.requestId) return;
        page.setComposer(messageText(message.content));
        store.dispatch({ type: "cutForEdit", index });
        await notices.reportFailure(() => page.persist());
        break;
      case "retry":
        await page.regenerate(index);
        break;
      case "replace": {
        const selectionId = session.selectionContext?.id;
        if (!selectionId) return;
        await notices.reportFailure(async () => {
          const result = await this.commands.replaceSelection(selectionId, shownText(session, message));
          notices.toast(String(result?.message ?? ""));
        });
        break;
      }
      default:
    }
  }

  async copyConversation() {
    const session = this.store.state.conversation.session;
    if (!session) return;
    const text = session.messages
      .filter(isVisible)
      .map((message) => {
        const label = message.role === "user" ? "你" : message.modelName || "AI";
        return `${label}:\n${shownText(session, message)}`;
      })
      .join("\n\n");
    await this.notices.reportFailure(async () => {
      await this.commands.copyText(text);
      this.notices.toast("对话已复制");
    });
  }
}
