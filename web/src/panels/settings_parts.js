// Pieces shared by the sections of the settings panel.
import { el } from "../shared/dom.js";

export const settingsPanel = (surface) => surface.root.querySelector("#settings-panel");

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
  return el("label", { class: `stacked-field ${extraClass}`.trim() }, el("span", { class: "field-label" }, title), control);
}
