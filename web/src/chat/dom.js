// Builds an element with DOM calls: text always enters as text.
// attrs: `class`, `text`, `dataset` (object) and plain attributes; a value of
// null, undefined or false leaves the attribute out, true sets it empty.
export function el(tag, attrs = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === null || value === undefined || value === false) continue;
    if (name === 'class') element.className = value;
    else if (name === 'text') element.textContent = value;
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else element.setAttribute(name, value === true ? '' : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : String(child));
  }
  return element;
}

export function icon(name, className) {
  return el('i', { 'data-lucide': name, class: className, 'aria-hidden': 'true' });
}

// An icon button whose title and accessible name carry the same text.
export function iconButton(id, label, iconName, className = 'icon-button', attrs = {}) {
  return el('button', { type: 'button', id, class: className, title: label, 'aria-label': label, ...attrs }, icon(iconName));
}
