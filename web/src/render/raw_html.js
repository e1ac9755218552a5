// Cleans one block of an answer's markup at the tokenizer level before any
// parser sees it:
// - inline event handlers and style attributes are taken out: the engines
//   check them against the page's Content-Security-Policy while parsing, even
//   into a document that never renders (measured in Chromium: DOMParser,
//   createHTMLDocument and template all report them), so removing them
//   afterwards is too late for the report;
// - an element whose content the sanitiser throws away (style, script, svg,
//   math, media, a select and its options, and their kind) goes with
//   everything up to its end tag, or to the end of the block when it has
//   none, so a fragment left open cannot swallow the rest of the answer.
// This is not the sanitiser: whatever it misses the sanitiser still removes;
// a miss only costs a policy report.

const SPACE = /[\t\n\f\r ]/;
const TAG_NAME_END = /[\t\n\f\r />]/;
const ATTRIBUTE_NAME_END = /[\t\n\f\r />=]/;
const UNQUOTED_VALUE_END = /[\t\n\f\r >]/;
const ASCII_LETTER = /[A-Za-z]/;

// Elements whose text the parser reads up to their end tag, unparsed.
const RAW_TEXT = new Set(["style", "script", "xmp", "iframe", "noembed", "noframes", "title", "textarea"]);
// Elements dropped with their content.
const DROPPED_WITH_CONTENT = new Set([
  ...RAW_TEXT,
  "plaintext",
  "noscript",
  "template",
  "head",
  "svg",
  "math",
  "audio",
  "video",
  "select",
]);

function droppedAttribute(name) {
  const lower = name.toLowerCase();
  return lower === "style" || lower.startsWith("on");
}

// The end of a comment that starts at `at` ("<!--"), as the tokenizer finds it.
function commentEnd(html, at) {
  const body = at + 4;
  if (html.startsWith(">", body)) return body + 1;
  if (html.startsWith("->", body)) return body + 2;
  for (let i = body; i < html.length; i += 1) {
    if (html.startsWith("-->", i)) return i + 3;
    if (html.startsWith("--!>", i)) return i + 4;
  }
  return html.length;
}

function upTo(html, at, text) {
  const found = html.indexOf(text, at);
  return found < 0 ? html.length : found + text.length;
}

// One tag from `at` ("<" or "</" then a letter): its name, its end, and the
// source ranges of the attributes to drop.
function readTag(html, at) {
  let i = at + (html[at + 1] === "/" ? 2 : 1);
  const nameStart = i;
  while (i < html.length && !TAG_NAME_END.test(html[i])) i += 1;
  const name = html.slice(nameStart, i).toLowerCase();
  const dropped = [];
  while (i < html.length) {
    const c = html[i];
    if (c === ">") return { name, end: i + 1, dropped };
    if (SPACE.test(c) || c === "/") {
      i += 1;
      continue;
    }
    const attributeStart = i;
    i += 1; // a first "=" belongs to the name
    while (i < html.length && !ATTRIBUTE_NAME_END.test(html[i])) i += 1;
    const attributeName = html.slice(attributeStart, i);
    let j = i;
    while (j < html.length && SPACE.test(html[j])) j += 1;
    if (html[j] === "=") {
      j += 1;
      while (j < html.length && SPACE.test(html[j])) j += 1;
      const quote = html[j];
      if (quote === '"' || quote === "'") {
        const close = html.indexOf(quote, j + 1);
        j = close < 0 ? html.length : close + 1;
      } else {
        while (j < html.length && !UNQUOTED_VALUE_END.test(html[j])) j += 1;
      }
      i = j;
    }
    if (droppedAttribute(attributeName)) dropped.push([attributeStart, i]);
  }
  return { name, end: html.length, dropped };
}

// Where the text of a raw-text element that starts at `from` ends: at its
// end tag "</name" followed by a space, "/" or ">", or nowhere (-1). `lower`
// is the markup in lower case.
function rawTextEnd(lower, from, name) {
  for (let i = lower.indexOf(`</${name}`, from); i >= 0; i = lower.indexOf(`</${name}`, i + 1)) {
    const after = lower[i + name.length + 2];
    if (after === undefined || TAG_NAME_END.test(after)) return i;
  }
  return -1;
}

// Markup from `at`: a comment or other "<!" / "<?" construct ({ end }), a tag
// ({ end, tag }), or a lone "<" that is text ({ end }).
function readMarkup(source, at) {
  const next = source[at + 1] ?? "";
  const closing = next === "/";
  if (source.startsWith("<!--", at)) return { end: commentEnd(source, at) };
  if (next === "!" || next === "?" || (closing && !ASCII_LETTER.test(source[at + 2] ?? ""))) {
    return { end: upTo(source, at + 2, ">") };
  }
  if (!ASCII_LETTER.test(next) && !closing) return { end: at + 1 };
  const tag = readTag(source, at);
  return { end: tag.end, tag: { ...tag, closing, selfClosing: source[tag.end - 2] === "/" } };
}

// The end of an element dropped with its content, whose start tag ends at
// `from`: past its end tag, or the end of the block.
function droppedElementEnd(source, lower, from, name) {
  if (name === "plaintext") return source.length;
  if (RAW_TEXT.has(name)) {
    const end = rawTextEnd(lower, from, name);
    return end < 0 ? source.length : readTag(source, end).end;
  }
  let depth = 1;
  for (let i = source.indexOf("<", from); i >= 0; i = source.indexOf("<", i)) {
    const { end, tag } = readMarkup(source, i);
    i = end;
    if (tag?.name !== name || (!tag.closing && tag.selfClosing)) continue;
    depth += tag.closing ? -1 : 1;
    if (depth === 0) return end;
  }
  return source.length;
}

export function cleanRawHtml(html) {
  const source = String(html ?? "");
  // ASCII only, so that every index stays the same in both.
  const lower = source.replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
  let out = "";
  let copied = 0; // source before this is in out, or dropped
  const drop = (start, end) => {
    out += source.slice(copied, start);
    copied = end;
  };
  for (let i = source.indexOf("<"); i >= 0 && i < source.length; i = source.indexOf("<", i)) {
    const at = i;
    const { end, tag } = readMarkup(source, at);
    i = end;
    if (!tag || tag.closing) continue;
    if (DROPPED_WITH_CONTENT.has(tag.name)) {
      i = tag.selfClosing && !RAW_TEXT.has(tag.name) ? end : droppedElementEnd(source, lower, end, tag.name);
      drop(at, i);
      continue;
    }
    for (const [start, stop] of tag.dropped) drop(start, stop);
  }
  return out + source.slice(copied);
}
