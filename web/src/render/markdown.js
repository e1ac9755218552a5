import { Marked } from "marked";
import createDOMPurify from "dompurify";
import { cleanRawHtml } from "./raw_html.js";

// Answers come from a remote model and are hostile input. Beyond scripts, the
// sanitiser keeps out everything an answer could use to act as part of the
// page: form controls (a fake action button, a field shadowing a settings
// control), ids, names, classes and data attributes the page's own code reads,
// and anything that would load from elsewhere.
const FORBIDDEN_TAGS = [
  "style",
  "iframe",
  "object",
  "embed",
  "form",
  "input",
  "button",
  "textarea",
  "select",
  "option",
  "label",
  "dialog",
  "picture",
  "source",
  "video",
  "audio",
  "track",
];
const FORBIDDEN_ATTRIBUTES = ["style", "id", "name", "target", "download", "srcset", "background", "poster"];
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
    .join(" ");
}

function installHooks(purify) {
  purify.addHook("uponSanitizeAttribute", (node, event) => {
    const name = event.attrName;
    if (name.startsWith("form") || name.startsWith("popover")) {
      event.keepAttr = false;
    } else if (name === "class") {
      const kept = node.nodeName === "CODE" ? keepLanguageClasses(event.attrValue) : "";
      if (kept) event.attrValue = kept;
      else event.keepAttr = false;
    }
  });
  purify.addHook("afterSanitizeAttributes", (node) => {
    const tag = node.nodeName;
    if (tag === "A" || tag === "AREA") {
      const href = node.getAttribute("href");
      if (href !== null && !LINK_SCHEMES.test(href.replace(/[\s\u0000-\u001f]/g, ""))) {
        node.removeAttribute("href");
      }
    } else if (tag === "IMG") {
      // A remote image is dropped here rather than left for the CSP to block.
      const src = node.getAttribute("src");
      if (src === null || !DATA_IMAGE.test(src.trim())) node.remove();
    }
  });
}

// The start or end tag of an inline raw HTML token: whether it ends, its name.
const TAG = /^<(\/?)([A-Za-z][A-Za-z0-9-]*)/;
// Inline elements the HTML parser treats plainly (none of them closes, moves
// or scopes other elements); the void ones among them.
const VOID_INLINE = new Set(["br", "wbr", "img"]);
const PLAIN_INLINE = new Set([
  ...VOID_INLINE,
  ..."a abbr b bdi bdo big cite code data del dfn em font i ins kbd mark q s samp small span strike strong sub sup time tt u var".split(
    " ",
  ),
]);

const XHTML = "http://www.w3.org/1999/xhtml";
// A name no element of the page or an answer has, for the mark after a block.
const END_MARK = "velnara-block-end";
// Elements whose content the sanitiser drops (its own list of elements
// removed with their content, by their HTML names), or in which the parser
// reads what follows as something other than the page's content.
const HIDING = new Set(
  (
    "annotation-xml audio desc foreignobject head iframe math mi mn mo ms mtext noembed noframes noscript " +
    "plaintext script selectedcontent style svg template title video xmp select option optgroup datalist textarea"
  ).split(" "),
);

// Whether the block at the start of `src` may be a setext heading: a line
// before its first blank line is followed by one that starts (after up to
// three spaces) with "=" or "-". The heading's own expression, tried at the
// start of every block, steps through the block a character at a time
// looking for its underline, and in WebKit takes a third of a second for a
// 512 KB paragraph; this takes a search for each line end.
function maySetext(src) {
  for (let at = src.indexOf("\n"); at >= 0; at = src.indexOf("\n", at + 1)) {
    let next = at + 1;
    while (next < at + 4 && src[next] === " ") next += 1;
    if (src[next] === "=" || src[next] === "-") return true;
    while (src[next] === " " || src[next] === "\t") next += 1;
    if (src[next] === "\n") return false;
  }
  return false;
}

// A long stretch of letters, digits and "+/=" (a hash, an unbroken word,
// base64 text) holds nothing the inline lexer reads, yet its text
// expression tries a dozen alternatives at each of its characters (a tenth
// of a second for 512 KB in WebKit). Such a stretch of at least STRETCH
// characters is taken as text whole, but for its last STRETCH_TAIL
// characters, which the expression reads on with what follows (a scheme such
// as "http" ends at the next character). Not when the character before or
// after it could join it to an e-mail address or a domain name, which the
// lexer finds by reading back from the "@", an "&" before it to a
// character reference, or a ":" before it to a link's "//" after the scheme:
// the text there is left to the expression.
const STRETCH = 256;
const STRETCH_TAIL = 8;
const STRETCH_LOOK = 1024;
// The characters of a stretch, and those that join it to an address after
// it or before it (an "&" before it may begin a character reference running
// into it, and a ":" a link whose "//" begins it).
const STRETCH_CHARS = "A-Za-z0-9+/=";
const ADDRESS_CHARS = "._+\\-@";
const BEFORE_CHARS = `${ADDRESS_CHARS}&:`;
const STRETCH_CHAR = new RegExp(`[${STRETCH_CHARS}]`);
const STRETCH_RUN = new RegExp(`[${STRETCH_CHARS}]*`, "y");
const NEAR_ADDRESS = new RegExp(`[${ADDRESS_CHARS}]`);
const JOINS_BEFORE = new RegExp(`[${BEFORE_CHARS}]`);
const STRETCH_AHEAD = new RegExp(`[^${STRETCH_CHARS}${BEFORE_CHARS}][${STRETCH_CHARS}]{${STRETCH}}`);

// The end of the stretch that begins at `at`, when it is at least STRETCH
// long and nothing after it joins it to an address; -1 otherwise.
function stretchEnd(src, at) {
  STRETCH_RUN.lastIndex = at;
  STRETCH_RUN.test(src);
  const end = STRETCH_RUN.lastIndex;
  return end - at >= STRETCH && !NEAR_ADDRESS.test(src[end] ?? "") ? end : -1;
}

const stretches = {
  name: "stretch",
  level: "inline",
  // Where the text before a stretch ends (relative to `src`, the text after
  // the lexer's position): the expression stops there. Looked for only so
  // far ahead, as this is asked at every step of the inline lexer.
  start(src) {
    const near = src.slice(0, STRETCH_LOOK + STRETCH + 1);
    const found = near.search(STRETCH_AHEAD);
    if (found < 0 || stretchEnd(src, found + 1) < 0) return undefined;
    return found + 1;
  },
  tokenizer(src, tokens) {
    if (!STRETCH_CHAR.test(src[0] ?? "")) return undefined;
    const before = tokens.at(-1)?.raw.at(-1) ?? "";
    if (STRETCH_CHAR.test(before) || JOINS_BEFORE.test(before)) return undefined;
    const end = stretchEnd(src, 0);
    if (end < 0) return undefined;
    const raw = src.slice(0, end - STRETCH_TAIL);
    return { type: "text", raw, text: raw, escaped: this.lexer.state.inRawBlock };
  },
};

// Builds the Markdown renderer for one window (the page's own, or a test
// document's). GitHub-flavoured, a single line feed is a line break.
export function createMarkdownRenderer(win) {
  const marked = new Marked({ gfm: true, breaks: true });
  // A block that cannot be a setext heading is not tried as one (undefined
  // ends the attempt; false hands it to the heading's own tokenizer), and a
  // long stretch of letters, digits and "+/=" is taken as text whole.
  marked.use({
    tokenizer: { lheading: (src) => (maySetext(src) ? false : undefined) },
    extensions: [stretches],
  });
  const purify = createDOMPurify(win);
  installHooks(purify);
  // Raw HTML in an answer is shown cleaned. Each top-level block is cleaned on
  // its own (cleanRawHtml) and ends where Markdown ends it: what it leaves
  // open that would hide or swallow the blocks after it (a comment, a tag or
  // attribute quote, svg or math, a template, a select, an element cut to
  // the block's end) is closed there (closeBlock), so the rest of the answer
  // shows however the block ends. The sanitiser then sees the whole answer,
  // so an element of a raw HTML block spanning blocks (a details around
  // Markdown) stays whole. Whatever a tag inside another block leaves open
  // (an unclosed <b>, which the parser would reopen in every later block, or
  // a <div>) ends with that block, so a block looks the same however much
  // text follows it.
  const renderTokens = (tokens) => {
    let html = "";
    for (const token of tokens) {
      const { html: block, open } = cleanRawHtml(marked.parser([token]));
      const raw = token.type === "html";
      html += raw || open || mayLeaveOpen(token) ? closeBlock(block, raw) : block;
    }
    return purify.sanitize(html, SANITIZER_CONFIG);
  };
  // Whether the raw HTML inside a block may leave an element open after it.
  // Not when it has none, nor when its tags are all of plain inline elements
  // and pair up start to end: such tags never make the parser move content
  // around, and each end tag takes back what a start tag of its name put on
  // the parser's list of formatting elements to reopen.
  const mayLeaveOpen = (token) => {
    if (!token.raw.includes("<")) return false;
    const open = [];
    let unpaired = false;
    marked.walkTokens([token], (inner) => {
      if (inner.type !== "html" || unpaired) return;
      const tag = inner.block ? null : TAG.exec(inner.raw);
      if (!inner.block && !tag) return; // a comment or declaration
      const name = tag?.[2].toLowerCase();
      if (!PLAIN_INLINE.has(name)) unpaired = true;
      else if (tag[1]) unpaired = open.pop() !== name;
      else if (!VOID_INLINE.has(name)) open.push(name);
    });
    return unpaired || open.length > 0;
  };
  // A document like the one the sanitiser parses into (no doctype), which
  // loads and runs nothing.
  let scratch = null;
  // The markup of one block, closed: as it is when nothing is left open
  // after it, else as parsing it alone gives it, the line end after it kept
  // outside. A mark put after the block tells: it lands at the top level
  // when nothing is open (a formatting element left open would be reopened
  // around it). A raw HTML block (`raw`) may leave plain elements open around
  // the blocks after it; it is closed only when the mark is hidden: not an
  // element of the page's content (in a comment, a tag, a template), inside
  // svg or math, or in an element whose content the sanitiser drops or whose
  // parsing takes what follows as something else.
  const closeBlock = (block, raw) => {
    scratch ??= new win.DOMParser().parseFromString("", "text/html").body;
    const markup = block.trimEnd();
    scratch.innerHTML = `${markup}<${END_MARK}></${END_MARK}>`;
    const mark = scratch.querySelector(END_MARK);
    let hidden = !mark;
    for (let node = mark; !hidden && node !== scratch; node = node.parentElement) {
      hidden = node.namespaceURI !== XHTML || HIDING.has(node.localName);
    }
    let closed = block;
    if (hidden || (!raw && mark.parentNode !== scratch)) {
      scratch.innerHTML = markup;
      closed = scratch.innerHTML + block.slice(markup.length);
    }
    scratch.replaceChildren();
    return closed;
  };
  const render = (text) => renderTokens(marked.lexer(String(text ?? "")));
  // The two halves, for rendering a growing answer piece by piece.
  render.lex = (text) => marked.lexer(text);
  render.renderTokens = renderTokens;
  return render;
}

let pageRenderer = null;

// The window's own renderer, made once and shared by whole renders and streams.
export function pageMarkdown() {
  pageRenderer ??= createMarkdownRenderer(globalThis.window);
  return pageRenderer;
}

// Markdown text to sanitised markup; only this markup is ever inserted.
export function renderMarkdown(text) {
  return pageMarkdown()(text);
}
