// DOM building for the panels. Every text given here becomes a text node, so
// names, titles and codes from outside never reach the markup parser.

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value == null || value === false) continue;
    if (name === "class") node.className = value;
    else if (name === "dataset") Object.assign(node.dataset, value);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  node.append(...children.flat().filter((child) => child != null && child !== false));
  return node;
}

// A placeholder that renderIcons replaces by the named icon.
export function icon(name) {
  return el("i", { "data-lucide": name, "aria-hidden": "true" });
}

export function option(value, text, { selected = false, disabled = false } = {}) {
  const node = el("option", { value }, text);
  node.selected = selected;
  node.disabled = disabled;
  return node;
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
