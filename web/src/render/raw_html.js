// Cleans one block of an answer's markup at the tokenizer level before any
// parser sees it:
// - inline event handlers and style attributes are taken out: the engines
//   check them against the page's Content-Security-Policy while parsing, even
//   into a document that never renders (measured in Chromium: DOMParser,
//   createHTMLDocument and template all report them), so removing them
//   afterwards is too late for the report;
// - an element the parser reads as raw text (style, script, title, ...) and
//   whose content the sanitiser throws away is cut out with its content, up
//   to its end tag or, when it has none, the end of the block: what the
//   parser would give the block alone, where the rest of the answer is not
//   swallowed into it;
// - a text area becomes its text, as the sanitiser leaves it (the control
//   goes, the words stay);
// - comments go, as the sanitiser drops them;
// - a "<" that is text is written "&lt;", so that nothing cut out after it
//   can join it to what follows into a tag.
// Every other element (svg and math, a select and its options, media) is
// left to the parser and the sanitiser, which keep exactly the words they
// would keep without this step; only the style and script elements inside
// svg or math are cut out too (the policy checks those), with content the
// sanitiser drops with the svg or math around it. The result says whether the block ends
// inside a comment, a tag or a section cut to its end (`open`): such a block
// has to be closed before the next one is joined to it.
// This is not the sanitiser: whatever it misses the sanitiser still removes;
// a miss only costs a policy report.

const SPACE = /[\t\n\f\r ]/;
const TAG_NAME_END = /[\t\n\f\r />]/;
const ATTRIBUTE_NAME_END = /[\t\n\f\r />=]/;
const UNQUOTED_VALUE_END = /[\t\n\f\r >]/;
const ASCII_LETTER = /[A-Za-z]/;

// Elements whose text the parser reads up to their end tag, unparsed, in
// HTML content.
const RAW_TEXT = new Set(["style", "script", "xmp", "iframe", "noembed", "noframes", "title", "textarea"]);
// Elements cut out with their content: the sanitiser drops their content.
const CUT_WITH_CONTENT = new Set([
  ...["style", "script", "xmp", "iframe", "noembed", "noframes", "title"],
  ...["plaintext", "template"],
]);
// Start tags that end svg or math content (the parser goes back to HTML).
const BREAKOUT = new Set(
  (
    "b big blockquote body br center code dd div dl dt em embed h1 h2 h3 h4 h5 h6 head hr i img li listing " +
    "menu meta nobr ol p pre ruby s small span strong strike sub sup table tt u ul var"
  ).split(" "),
);
const FONT_BREAKOUT = new Set(["color", "face", "size"]);
// Elements of svg and of math whose content the parser reads as HTML.
const INTEGRATION = {
  svg: new Set(["foreignobject", "desc", "title"]),
  math: new Set(["mi", "mo", "mn", "ms", "mtext"]),
};

function droppedAttribute(name) {
  const lower = name.toLowerCase();
  return lower === "style" || lower.startsWith("on");
}

// The end of a comment that starts at `at` ("<!--"), as the tokenizer finds
// it; -1 when it does not end in the block.
function commentEnd(html, at) {
  const body = at + 4;
  if (html.startsWith(">", body)) return body + 1;
  if (html.startsWith("->", body)) return body + 2;
  for (let i = body; i < html.length; i += 1) {
    if (html.startsWith("-->", i)) return i + 3;
    if (html.startsWith("--!>", i)) return i + 4;
  }
  return -1;
}

function upTo(html, at, text) {
  const found = html.indexOf(text, at);
  return found < 0 ? -1 : found + text.length;
}

// One tag from `at` ("<" or "</" then a letter): its name, its end (-1 when
// it does not end in the block), the names of its attributes and the source
// ranges of those to drop.
function readTag(html, at) {
  let i = at + (html[at + 1] === "/" ? 2 : 1);
  const nameStart = i;
  while (i < html.length && !TAG_NAME_END.test(html[i])) i += 1;
  const name = html.slice(nameStart, i).toLowerCase();
  const names = [];
  const dropped = [];
  while (i < html.length) {
    const c = html[i];
    if (c === ">") return { name, end: i + 1, names, dropped };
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
    names.push(attributeName.toLowerCase());
    if (droppedAttribute(attributeName)) dropped.push([attributeStart, i]);
  }
  return { name, end: -1, names, dropped };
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
// ({ end, tag }), or a "<" that is text ({ end, text: true }). `end` is -1
// for markup that does not end in the block. `cdata`: a CDATA section is
// read as one (inside svg or math).
function readMarkup(source, at, cdata) {
  const next = source[at + 1] ?? "";
  if (source.startsWith("<!--", at)) return { end: commentEnd(source, at) };
  if (cdata && source.startsWith("<![CDATA[", at)) return { end: upTo(source, at + 9, "]]>"), cdata: true };
  if (next === "!" || next === "?") return { end: upTo(source, at + 2, ">") };
  if (next === "/") {
    // "</" at the end is text; "</" and no letter, a bogus comment to ">".
    if (at + 2 >= source.length) return { end: at + 1, text: true };
    if (!ASCII_LETTER.test(source[at + 2])) return { end: upTo(source, at + 2, ">") };
  } else if (!ASCII_LETTER.test(next)) {
    return { end: at + 1, text: true };
  }
  const tag = readTag(source, at);
  const selfClosing = tag.end > 0 && source[tag.end - 2] === "/";
  return { end: tag.end, tag: { ...tag, closing: next === "/", selfClosing } };
}

// The end of an HTML element cut with its content, whose start tag ends at
// `from`: past its end tag, or -1 when it has none in the block. (An HTML
// element that is not void opens whether or not its tag ends in "/>".)
function cutElementEnd(source, lower, from, name) {
  if (name === "plaintext") return -1;
  if (RAW_TEXT.has(name)) {
    const end = rawTextEnd(lower, from, name);
    return end < 0 ? -1 : readTag(source, end).end;
  }
  let depth = 1;
  for (let i = source.indexOf("<", from); i >= 0; i = source.indexOf("<", i)) {
    const { end, tag } = readMarkup(source, i, false);
    if (end < 0) return -1;
    i = end;
    if (tag?.name !== name) continue;
    depth += tag.closing ? -1 : 1;
    if (depth === 0) return end;
  }
  return -1;
}

// A breakout start tag: it ends svg or math content.
function breaksOut(tag) {
  return BREAKOUT.has(tag.name) || (tag.name === "font" && tag.names.some((n) => FONT_BREAKOUT.has(n)));
}

// The end of a style or script element of svg or math content whose start
// tag ends at `from`: past its end tag, or where a tag ends it with the
// content around it (a breakout start tag, the end tag of an element it is
// in, given in `around`), or -1 at the end of the block.
function foreignCutEnd(source, from, name, around) {
  let depth = 1;
  for (let i = source.indexOf("<", from); i >= 0; i = source.indexOf("<", i)) {
    const at = i;
    const { end, tag } = readMarkup(source, at, true);
    if (end < 0) return -1;
    i = end;
    if (!tag) continue;
    if (!tag.closing) {
      if (breaksOut(tag)) return at;
      if (tag.name === name && !tag.selfClosing) depth += 1;
    } else if (tag.name === name) {
      depth -= 1;
      if (depth === 0) return end;
    } else if (around.includes(tag.name) || tag.name === "p" || tag.name === "br") {
      return at;
    }
  }
  return -1;
}

// Cleans one block; { html, open } as said above.
export function cleanRawHtml(html) {
  const source = String(html ?? "");
  // ASCII only, so that every index stays the same in both.
  const lower = source.replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
  let out = "";
  let copied = 0; // source before this is in out, or dropped
  const replace = (start, end, text = "") => {
    out += source.slice(copied, start) + text;
    copied = end;
  };
  // The open elements of svg or math content ({ name, ns }), outermost
  // first; empty in HTML content. Inside an integration point (an svg
  // foreignObject, a math mtext, ...) tags are read as in HTML content, and
  // only svg or math is entered again.
  const foreign = [];
  const htmlRules = () => {
    const top = foreign.at(-1);
    return !top || INTEGRATION[top.ns].has(top.name);
  };
  const enter = (name) => {
    const ns = name === "svg" || name === "math" ? name : foreign.at(-1).ns;
    foreign.push({ name, ns });
  };
  let open = false;
  let inSelect = false;
  for (let i = source.indexOf("<"); i >= 0 && i < source.length; i = source.indexOf("<", i)) {
    const at = i;
    const { end, tag, text, cdata } = readMarkup(source, at, !htmlRules());
    if (end < 0) {
      // A comment, tag or declaration the block leaves open: cut to its end.
      replace(at, source.length);
      open = true;
      break;
    }
    i = end;
    if (text) {
      replace(at, at + 1, "&lt;");
      continue;
    }
    if (!tag) {
      // A comment goes (the sanitiser drops it too): the sanitiser removes an
      // element whose markup holds one when its text reads like a tag.
      if (!cdata) replace(at, end);
      continue;
    }
    const { name } = tag;
    if (tag.closing) {
      if (name === "select" && foreign.length === 0) inSelect = false;
      const inForeign = foreign.findLastIndex((element) => element.name === name);
      if (inForeign >= 0) foreign.length = inForeign;
      else if (!htmlRules() && (name === "p" || name === "br")) foreign.length = 0;
      continue;
    }
    if (!htmlRules() && breaksOut(tag)) foreign.length = 0;
    if (!htmlRules() && (name === "style" || name === "script") && !tag.selfClosing) {
      // Not raw text here, yet checked against the page's policy as any
      // style element is: cut out with what it holds, all of it dropped by
      // the sanitiser with the svg or math around it.
      const stop = foreignCutEnd(
        source,
        end,
        name,
        foreign.map((element) => element.name),
      );
      replace(at, stop < 0 ? source.length : stop);
      if (stop < 0) {
        open = true;
        break;
      }
      i = stop;
      continue;
    }
    // In a select the parser ignores the tags of every other element but
    // script and template (their text stays text); a text area, input or
    // another select ends it.
    if (foreign.length === 0 && (name === "select" || name === "textarea" || name === "input" || name === "keygen")) {
      inSelect = name === "select";
    } else if (inSelect && foreign.length === 0 && name !== "script" && name !== "template") {
      // A style (or other raw-text element) tag goes itself: an engine that
      // takes it in a select would check it against the page's policy.
      if (CUT_WITH_CONTENT.has(name)) replace(at, end);
      else for (const [start, stop] of tag.dropped) replace(start, stop);
      continue;
    }
    if (htmlRules() && CUT_WITH_CONTENT.has(name)) {
      const stop = cutElementEnd(source, lower, end, name);
      // An xmp or plaintext start tag closes an open paragraph: an empty xmp
      // keeps that.
      replace(at, stop < 0 ? source.length : stop, name === "xmp" || name === "plaintext" ? "<xmp></xmp>" : "");
      if (stop < 0) {
        open = true;
        break;
      }
      i = stop;
      continue;
    }
    if (htmlRules() && name === "textarea") {
      // Its text, as text: "<" escaped, character references as they are,
      // the line feed right after the start tag left out as the parser does.
      const close = rawTextEnd(lower, end, name);
      const stop = close < 0 ? source.length : close;
      const from = source[end] === "\n" ? end + 1 : end;
      replace(at, stop, source.slice(Math.min(from, stop), stop).replaceAll("<", "&lt;"));
      if (close < 0) break;
      const after = readTag(source, close).end;
      if (after < 0) {
        copied = source.length;
        open = true;
        break;
      }
      copied = after;
      i = after;
      continue;
    }
    for (const [start, stop] of tag.dropped) replace(start, stop);
    if (!tag.selfClosing && (name === "svg" || name === "math" || !htmlRules())) enter(name);
  }
  return { html: out + source.slice(copied), open };
}
