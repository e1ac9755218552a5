// The pages' one DOM builder. Everything given here enters the DOM through
// DOM calls: texts become text nodes or attribute values, never markup, so
// names, titles and codes from outside cannot reach the markup parser.

// attributes: `class`, `text` (the element's text), `dataset` (an object) and
// plain attributes; a value of null, undefined or false leaves the attribute
// out, true sets it empty. Children are nodes or texts; null, undefined and
// false are skipped, lists are flattened.
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") element.className = value;
    else if (name === "text") element.textContent = value;
    else if (name === "dataset") Object.assign(element.dataset, value);
    else element.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

// A placeholder that renderIcons replaces by the named icon.
export function icon(name, className) {
  return el("i", { "data-lucide": name, class: className, "aria-hidden": "true" });
}

// An icon button whose title and accessible name carry the same text.
export function iconButton(id, label, iconName, className = "icon-button", attributes = {}) {
  return el(
    "button",
    { type: "button", id, class: className, title: label, "aria-label": label, ...attributes },
    icon(iconName),
  );
}

export function option(value, text, { selected = false, disabled = false } = {}) {
  const element = el("option", { value }, text);
  element.selected = selected;
  element.disabled = disabled;
  return element;
}

// Form access within a root, by selector; a missing element reads as empty.
export function fieldValue(root, selector) {
  return root?.querySelector(selector)?.value ?? "";
}

export function setFieldValue(root, selector, value) {
  const element = root?.querySelector(selector);
  if (element) element.value = value;
}

export function isChecked(root, selector) {
  return root?.querySelector(selector)?.checked === true;
}

export function setChecked(root, selector, on) {
  const element = root?.querySelector(selector);
  if (element) element.checked = Boolean(on);
}
