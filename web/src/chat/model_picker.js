import { el, icon } from "../shared/dom.js";

export const NO_MODEL_LABEL = "未配置模型";

export function modelPickerMarkup() {
  return el(
    "div",
    { id: "model-picker", class: "model-picker" },
    el(
      "button",
      {
        type: "button",
        id: "model-picker-trigger",
        class: "model-picker-trigger",
        "aria-label": "当前模型",
        "aria-haspopup": "listbox",
        "aria-expanded": "false",
        "aria-controls": "model-picker-options",
      },
      icon("bot"),
      el("span", { id: "model-picker-label", class: "model-picker-label", text: NO_MODEL_LABEL }),
      icon("chevron-down", "model-picker-chevron"),
    ),
    el("div", {
      id: "model-picker-options",
      class: "model-picker-menu",
      role: "listbox",
      "aria-label": "选择模型",
      hidden: true,
    }),
  );
}

function sameOptions(a, b) {
  return (
    a.length === b.length &&
    a.every((option, i) => option.value === b[i].value && option.label === b[i].label && option.detail === b[i].detail)
  );
}

// The listbox button of the conversation toolbar choosing the model profile.
export class ModelPicker {
  constructor(root, onChange) {
    this.root = root;
    this.onChange = onChange;
    // Looked up inside the picker's own container, never document-wide.
    this.trigger = root.querySelector("#model-picker-trigger");
    this.label = root.querySelector("#model-picker-label");
    this.menu = root.querySelector("#model-picker-options");
    if (!this.trigger || !this.label || !this.menu) throw new Error("Model picker markup is incomplete.");
    this.options = [];
    this.selectedValue = "";
    this.bindEvents();
  }

  bindEvents() {
    this.trigger.addEventListener("click", () => this.toggle());
    this.trigger.addEventListener("keydown", (event) => this.handleTriggerKey(event));
    this.menu.addEventListener("click", (event) => {
      const option = event.target.closest?.("[data-model-value]");
      if (option && this.menu.contains(option) && option.dataset.modelValue) this.select(option.dataset.modelValue);
    });
    this.menu.addEventListener("keydown", (event) => this.handleMenuKey(event));
    this.root.addEventListener("focusout", (event) => {
      if (!event.relatedTarget || !this.root.contains(event.relatedTarget)) this.close();
    });
    this.root.ownerDocument.addEventListener("pointerdown", (event) => {
      if (!this.root.contains(event.target)) this.close();
    });
  }

  setOptions(options, value) {
    const next = options.map((option) => ({ value: option.value, label: option.label, detail: option.detail }));
    const selected = next.some((option) => option.value === value) ? value : (next[0]?.value ?? "");
    // An open menu closes on every feed, changed or not.
    this.close();
    // Fed on every change of the conversation but streamed text: rebuild only on change.
    if (sameOptions(next, this.options) && selected === this.selectedValue) return;
    this.options = next;
    this.selectedValue = selected;
    this.trigger.disabled = next.length === 0;
    this.render();
  }

  selectedOption() {
    return this.options.find((option) => option.value === this.selectedValue) ?? null;
  }

  render() {
    const selected = this.selectedOption();
    this.label.textContent = selected ? selected.label : NO_MODEL_LABEL;
    this.trigger.title = selected ? `${selected.label} · ${selected.detail || selected.value}` : "";
    this.menu.replaceChildren(
      ...this.options.map((option) => {
        const button = el(
          "button",
          {
            type: "button",
            class: "model-picker-option",
            role: "option",
            "aria-selected": option.value === this.selectedValue ? "true" : "false",
          },
          el("span", { text: option.label }),
          el("small", { text: option.detail || option.value }),
        );
        button.dataset.modelValue = option.value;
        button.tabIndex = -1;
        return button;
      }),
    );
  }

  isOpen() {
    return !this.menu.hidden;
  }

  toggle() {
    if (this.isOpen()) this.close();
    else this.open();
  }

  open() {
    if (this.options.length === 0) return;
    this.menu.hidden = false;
    this.trigger.setAttribute("aria-expanded", "true");
    this.root.classList.add("is-open");
  }

  close() {
    this.menu.hidden = true;
    this.trigger.setAttribute("aria-expanded", "false");
    this.root.classList.remove("is-open");
  }

  select(value) {
    if (!this.options.some((option) => option.value === value)) return;
    const previous = this.selectedValue;
    this.selectedValue = value;
    this.render();
    this.close();
    this.trigger.focus();
    if (value !== previous) this.onChange(value);
  }

  optionButtons() {
    return [...this.menu.querySelectorAll(".model-picker-option")];
  }

  handleTriggerKey(event) {
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      this.open();
      const buttons = this.optionButtons();
      const index = Math.max(
        0,
        this.options.findIndex((option) => option.value === this.selectedValue),
      );
      buttons[index]?.focus();
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      this.toggle();
    } else if (event.key === "Escape") {
      this.close();
    }
  }

  handleMenuKey(event) {
    const buttons = this.optionButtons();
    if (buttons.length === 0) return;
    const current = buttons.indexOf(this.root.ownerDocument.activeElement);
    const focusAt = (index) => {
      event.preventDefault();
      buttons[Math.min(Math.max(index, 0), buttons.length - 1)].focus();
    };
    switch (event.key) {
      case "ArrowDown":
        focusAt(current + 1);
        break;
      case "ArrowUp":
        focusAt(current - 1);
        break;
      case "Home":
        focusAt(0);
        break;
      case "End":
        focusAt(buttons.length - 1);
        break;
      case "Enter":
      case " ":
        event.preventDefault();
        if (current >= 0) this.select(buttons[current].dataset.modelValue);
        break;
      case "Escape":
        event.preventDefault();
        this.close();
        this.trigger.focus();
        break;
      default:
    }
  }
}
