import { commandErrorText } from "../shared/index.js";

export const TOAST_MS = 3200;

// The page's notice line (#toast) and the report of a failed step on it.
export class Notices {
  constructor(element) {
    this.element = element;
  }

  toast(text, kind = "normal") {
    const element = this.element;
    if (!element) return;
    element.textContent = String(text ?? "");
    element.className = kind === "error" ? "toast is-visible is-error" : "toast is-visible";
    setTimeout(() => element.classList.remove("is-visible"), TOAST_MS);
  }

  // Runs a command step; its failure becomes an error notice.
  async reportFailure(step) {
    try {
      await step();
      return true;
    } catch (failure) {
      this.toast(commandErrorText(failure), "error");
      return false;
    }
  }
}
