import { Marked } from 'marked';
import createDOMPurify from 'dompurify';
import { cleanRawHtml } from './raw_html.js';

// Answers come from a remote model and are hostile input. Beyond scripts, the
// sanitiser keeps out everything an answer could use to act as part of the
// page: form controls (a fake action button, a field shadowing a settings
// control), ids, names, classes and data attributes the page's own code reads,
// and anything that would load from elsewhere.
const FORBIDDEN_TAGS = [
  'style', 'iframe', 'object', 'embed', 'form',
  'input', 'button', 'textarea', 'select', 'option', 'label', 'dialog',
  'picture', 'source', 'video', 'audio', 'track',
];
const FORBIDDEN_ATTRIBUTES = [
  'style', 'id', 'name', 'target', 'download', 'srcset', 'background', 'poster',
];
const LINK_SCHEMES = /^(?:https?|mailto|tel):/i;
// DOMPurify's own URI rule without the schemes a page of ours has no use for.
const ALLOWED_URI = /^(?:(?:https?|mailto|tel):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;
const DATA_IMAGE = /^data:image\//i;
const LANGUAGE_CLASS = /^language-[\w+#.-]+$/;

export const SANITIZER_CONFIG = Object.freeze({
  USE_PROFILES: { html: true },
  FORBID_TAGS: FORBIDDEN_TAGS,
  FORBID_ATTR: FORBIDDEN_ATTRIBUTES,
  ALLOW_DATA_ATTR: false,
  ALLOWED_URI_REGEXP: ALLOWED_URI,
});

function keepLanguageClasses(value) {
  return String(value)
    .split(/\s+/)
    .filter((token) => LANGUAGE_CLASS.test(token))
    .join(' ');
}

function installHooks(purify) {
  purify.addHook('uponSanitizeAttribute', (node, event) => {
    const name = event.attrName;
    if (name.startsWith('form') || name.startsWith('popover')) {
      event.keepAttr = false;
    } else if (name === 'class') {
      const kept = node.nodeName === 'CODE' ? keepLanguageClasses(event.attrValue) : '';
      if (kept) event.attrValue = kept;
      else event.keepAttr = false;
    }
  });
  purify.addHook('afterSanitizeAttributes', (node) => {
    const tag = node.nodeName;
    if (tag === 'A' || tag === 'AREA') {
      const href = node.getAttribute('href');
      if (href !== null && !LINK_SCHEMES.test(href.replace(/[\s\u0000-\u001f]/g, ''))) {
        node.removeAttribute('href');
      }
    } else if (tag === 'IMG') {
      // A remote image is dropped here rather than left for the CSP to block.
      const src = node.getAttribute('src');
      if (src === null || !DATA_IMAGE.test(src.trim())) node.remove();
    }
  });
}

// Builds the Markdown renderer for one window (the page's own, or a test
// document's). GitHub-flavoured, a single line feed is a line break.
export function createMarkdownRenderer(win) {
  const marked = new Marked({ gfm: true, breaks: true });
  const purify = createDOMPurify(win);
  installHooks(purify);
  // Raw HTML in an answer is shown cleaned. Each top-level block is cleaned on
  // its own (cleanRawHtml), so a discarded fragment left open ends with its
  // block; the sanitiser then sees the whole answer, so an element spanning
  // blocks (a details around Markdown) stays whole.
  const renderTokens = (tokens) => {
    let html = '';
    for (const token of tokens) html += cleanRawHtml(marked.parser([token]));
    return purify.sanitize(html, SANITIZER_CONFIG);
  };
  const render = (text) => renderTokens(marked.lexer(String(text ?? '')));
  // The two halves, for rendering a growing answer piece by piece.
  render.lex = (text) => marked.lexer(text);
  render.renderTokens = renderTokens;
  return render;
}

let pageRenderer = null;

function pageMarkdown() {
  pageRenderer ??= createMarkdownRenderer(globalThis.window);
  return pageRenderer;
}

// Markdown text to sanitised markup; only this markup is ever inserted.
export function renderMarkdown(text) {
  return pageMarkdown()(text);
}

// Renders a text that only grows (a streamed answer) into one element. A
// Markdown block is settled once another block follows it, so the blocks
// before the last one are lexed, rendered and sanitised once and kept; each
// update works on the last block and the text added after it. The whole text
// is rendered afresh when it stops being an extension of what was shown, or
// when it defines link references, which may change any earlier block.
export class MarkdownStream {
  constructor(markdown = pageMarkdown()) {
    this.markdown = markdown;
    this.element = null;
    this.settledSource = '';
    this.settledNodes = 0;
  }

  update(element, text) {
    if (element !== this.element || !text.startsWith(this.settledSource)) {
      element.replaceChildren();
      this.element = element;
      this.settledSource = '';
      this.settledNodes = 0;
    }
    while (element.childNodes.length > this.settledNodes) element.lastChild.remove();
    const tokens = this.markdown.lex(text.slice(this.settledSource.length));
    if (tokens.links && Object.keys(tokens.links).length > 0) {
      element.innerHTML = this.markdown(text);
      this.settledSource = '';
      this.settledNodes = 0;
      return;
    }
    let last = tokens.length - 1;
    while (last > 0 && tokens[last].type === 'space') last -= 1;
    if (last > 0) {
      const settled = tokens.slice(0, last);
      const source = settled.map((token) => token.raw).join('');
      // The lexer normalises line ends; a text it changed is not cached.
      if (text.startsWith(source, this.settledSource.length)) {
        element.insertAdjacentHTML('beforeend', this.markdown.renderTokens(settled));
        this.settledNodes = element.childNodes.length;
        this.settledSource += source;
      } else {
        element.innerHTML = this.markdown(text);
        this.settledSource = '';
        this.settledNodes = 0;
        return;
      }
    }
    element.insertAdjacentHTML('beforeend', this.markdown.renderTokens(tokens.slice(Math.max(last, 0))));
  }
}
