// Pieces shared by the sections of the settings panel.
import { el } from "../shared/dom.js";

// A switch: the real checkbox lies over the drawn track and takes the clicks.
export function toggleRow(id, title, hint) {
  return el(
    "label",
    { class: "toggle-row" },
    el("span", { class: "toggle-text" }, el("strong", {}, title), el("small", {}, hint)),
    el("input", { type: "checkbox", id }),
    el("i", { class: "switch", "aria-hidden": "true" }),
  );
}

export function stackedField(title, control, extraClass = "") {
  return el(
    "label",
    { class: `stacked-field ${extraClass}`.trim() },
    el("span", { class: "field-label" }, title),
    control,
  );
}

// Binds a panel control's handler; its failure, thrown or rejected, is
// reported. The handler gets the event and the element.
export function on(element, type, handler, report) {
  element?.addEventListener(type, (event) => {
    try {
      Promise.resolve(handler(event, element)).catch(report);
    } catch (failure) {
      report(failure);
    }
  });
}
