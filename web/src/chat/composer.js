import { el, icon } from "../shared/dom.js";
import { renderIcons } from "../shared/index.js";
import { redrawsConversation } from "./chat_store.js";
import { ModelPicker } from "./model_picker.js";

export const COMPOSER_MIN_PX = 42;
export const COMPOSER_MAX_PX = 132;
export const IMAGES_PER_PICK = 4;
export const IMAGE_MAX_BYTES = 8 * 1024 * 1024;

export function readImageFile(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener("load", () => {
      if (typeof reader.result === "string") resolve(reader.result);
      else reject(new Error("图片读取失败。"));
    });
    reader.addEventListener("error", () => reject(new Error("图片读取失败。")));
    reader.readAsDataURL(file);
  });
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// The composer area (text box, send and stop, attachments, status line) and
// the model picker of the conversation toolbar. The pending images, the
// request's status and the settings' profiles are read from the store; the
// chips, the buttons, the status line and the picker's options follow it.
// The text box is the user's: the page writes it through `setComposer`.
//
//   page: { submit, cancel, chooseModel(id) }
export class Composer {
  constructor({ store, elements, notices, page }) {
    this.store = store;
    this.elements = elements;
    this.notices = notices;
    this.page = page;
    this.modelPicker = new ModelPicker(elements.modelPicker, (id) => page.chooseModel(id));
    store.subscribe((state, previous, action) => {
      if (state.pendingImages !== previous.pendingImages) this.renderAttachments();
      // Streamed text changes no model: the picker is fed (and an open menu
      // closed) by every other redraw of the conversation, so it stays usable
      // while an answer streams.
      const redrawn = redrawsConversation(state, previous, action);
      if (redrawn || state.settings?.models !== previous.settings?.models) this.renderModels();
      if (redrawn) this.renderRequest();
    });
  }

  bind() {
    const e = this.elements;
    const { notices, page } = this;
    e.composerInput.addEventListener("input", () => this.resizeComposer(e.composerInput));
    e.composerInput.addEventListener("keydown", (event) => this.handleComposerKey(event));
    e.sendButton.addEventListener("click", () => void notices.reportFailure(() => page.submit()));
    e.stopButton.addEventListener("click", () => void page.cancel());
    e.attachButton.addEventListener("click", () => e.imageInput.click());
    e.imageInput.addEventListener("change", (event) => void notices.reportFailure(() => this.addImages(event)));
    e.attachmentList.addEventListener("click", (event) => this.removeAttachment(event));
  }

  text() {
    return this.elements.composerInput.value;
  }

  focus() {
    this.elements.composerInput.focus();
  }

  setComposer(text) {
    this.elements.composerInput.value = text;
    this.resizeComposer(this.elements.composerInput);
  }

  // The box keeps its height while the text area is measured at zero height;
  // otherwise the message list would grow for that moment, lose its scroll
  // position at the end and stop following the answer.
  resizeComposer(textarea) {
    const box = textarea.parentElement;
    box.style.minHeight = `${box.offsetHeight}px`;
    textarea.style.height = "0px";
    const height = Math.min(Math.max(textarea.scrollHeight, COMPOSER_MIN_PX), COMPOSER_MAX_PX);
    textarea.style.height = `${height}px`;
    box.style.minHeight = "";
  }

  handleComposerKey(event) {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    void this.notices.reportFailure(() => this.page.submit());
  }

  async addImages(event) {
    const input = event.target;
    const files = [...(input.files ?? [])].slice(0, IMAGES_PER_PICK);
    for (const file of files) {
      if (!file.type.startsWith("image/") || file.size > IMAGE_MAX_BYTES) {
        this.notices.toast("仅支持 8MB 以内的图片。", "error");
        continue;
      }
      try {
        const url = await readImageFile(file);
        this.store.dispatch({ type: "imageAdded", image: { type: "image_url", image_url: url, detail: "auto" } });
      } catch (failure) {
        // One unreadable file is reported; the rest of the pick is still taken.
        this.notices.toast(failure.message, "error");
      }
    }
    input.value = "";
  }

  renderAttachments() {
    const list = this.elements.attachmentList;
    list.replaceChildren(
      ...this.store.state.pendingImages.map((image, index) =>
        el(
          "span",
          { class: "attachment-chip" },
          el("img", { src: image.image_url, alt: `待发送图片 ${index + 1}` }),
          el(
            "button",
            { type: "button", "aria-label": "移除图片", dataset: { removeAttachment: String(index) } },
            icon("x"),
          ),
        ),
      ),
    );
    renderIcons(list);
  }

  removeAttachment(event) {
    const button = event.target.closest?.("button[data-remove-attachment]");
    if (!button || button.parentElement?.parentElement !== this.elements.attachmentList) return;
    this.store.dispatch({ type: "imageRemoved", index: Number(button.dataset.removeAttachment) });
  }

  // Send or stop, and the line under the box: how the last request ended.
  renderRequest() {
    const { status, error } = this.store.state.conversation;
    const busy = status === "sending" || status === "streaming";
    this.elements.sendButton.classList.toggle("is-hidden", busy);
    this.elements.stopButton.classList.toggle("is-hidden", !busy);
    const statusLine = this.elements.requestStatus;
    // Written only when changed: a write replaces the text and lays out its
    // line again.
    setText(statusLine, status === "error" ? error || "请求失败" : status === "cancelled" ? "已停止" : "");
    statusLine.classList.toggle("is-error", status === "error");
  }

  // Feeds the model picker from the settings' profiles.
  renderModels() {
    const { settings, conversation, preferredModelId } = this.store.state;
    const models = settings?.models ?? [];
    const value = conversation.session?.modelProfileId ?? preferredModelId ?? models[0]?.id ?? "";
    this.modelPicker.setOptions(
      models.map((model) => ({ value: model.id, label: model.name, detail: model.model })),
      value,
    );
  }
}

export function composerArea() {
  const attachmentList = el("div", { id: "attachment-list", class: "attachment-list" });
  const attachButton = el(
    "button",
    {
      type: "button",
      id: "attach-button",
      class: "icon-button composer-tool",
      title: "添加图片",
      "aria-label": "添加图片",
    },
    icon("paperclip"),
  );
  const composerInput = el("textarea", {
    id: "composer-input",
    rows: "1",
    placeholder: "输入消息",
    "aria-label": "消息内容",
  });
  const sendButton = el(
    "button",
    { type: "button", id: "send-button", class: "icon-button primary", title: "发送", "aria-label": "发送" },
    icon("send"),
  );
  const stopButton = el(
    "button",
    {
      type: "button",
      id: "stop-button",
      class: "icon-button stop is-hidden",
      title: "停止生成",
      "aria-label": "停止生成",
    },
    icon("circle-stop"),
  );
  const imageInput = el("input", {
    type: "file",
    id: "image-input",
    class: "visually-hidden",
    accept: "image/*",
    multiple: true,
  });
  const requestStatus = el("p", { id: "request-status", class: "request-status", "aria-live": "polite" });
  const footer = el(
    "footer",
    { class: "composer-area" },
    attachmentList,
    el("div", { class: "composer-box" }, attachButton, composerInput, sendButton, stopButton, imageInput),
    requestStatus,
  );
  return { footer, attachmentList, attachButton, composerInput, sendButton, stopButton, imageInput, requestStatus };
}
