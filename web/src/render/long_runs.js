// A text that gives the line breaker no place to wrap (a long unbroken word,
// a blob of base64) is broken by `overflow-wrap: anywhere` one line at a
// time, and the engine measures every character of it to do so: about a
// second of layout for 512 KB, redone on every change around it and on every
// resize. A run of such text longer than LONG_RUN characters is given a
// <wbr> after every PIECE characters instead: the lines wrap at those points
// (a line ends up to PIECE characters short of the edge), layout costs about
// what ordinary words of the same length cost, and the text, its copy and
// its selection read as before (<wbr> holds no text). Code blocks keep their
// lines as they are: they scroll instead of wrapping.
//
// A run longer than PART characters is cut into stretches of PART characters
// instead, each a text in a span of its own (class PART_CLASS, an inline
// block as wide as the line that the engine lays out only while it is near
// the view, breaking its lines anywhere), with a <wbr> between them; what
// is left after the last whole stretch is given pieces as above. Styling
// tens of thousands of <wbr> (a quarter of a second for 512 KB) and laying
// out the whole run on every change then give way to laying out the
// stretches on screen and what changed.
export const LONG_RUN = 256;
export const PIECE = 16;
export const PART = 4096;
export const PART_CLASS = "run-part";
// Characters with no wrap point between them: not white space, and not the
// scripts that wrap between any two characters of their own.
const RUN = new RegExp(
  `[^\\s\\p{Script=Han}\\p{Script=Hiragana}\\p{Script=Katakana}\\p{Script=Hangul}]{${LONG_RUN + 1},}`,
  "gu",
);
// A cut never separates a character from what joins it to the next or
// changes how it shows: the low half of a surrogate pair, a combining mark,
// a variation selector or a zero-width joiner.
const JOINED = /[\uDC00-\uDFFF\p{M}\u200D]/u;

// Whether `text` holds a run that breakLongRuns would break.
export function hasLongRun(text) {
  RUN.lastIndex = 0;
  return RUN.test(text);
}

// Where a stretch of `data` from `at` to at most `end` that is about `size`
// characters long ends: never inside a character's joined sequence.
function cutAfter(data, at, end, size) {
  let cut = at + size;
  while (cut < end && (JOINED.test(data[cut]) || data[cut - 1] === "\u200D")) cut += 1;
  return cut;
}

function pieces(doc, data) {
  RUN.lastIndex = 0;
  let match = RUN.exec(data);
  if (!match) return null;
  const fragment = doc.createDocumentFragment();
  // Text not yet added: it joins the next piece added to the fragment itself.
  let pending = "";
  let from = 0;
  for (; match; match = RUN.exec(data)) {
    const end = match.index + match[0].length;
    pending += data.slice(from, match.index);
    let at = match.index;
    while (end - at > PART) {
      const cut = cutAfter(data, at, end, PART);
      if (cut >= end) break;
      if (pending) fragment.append(pending);
      pending = "";
      const span = doc.createElement("span");
      span.className = PART_CLASS;
      span.append(data.slice(at, cut));
      fragment.append(span, doc.createElement("wbr"));
      at = cut;
    }
    while (end - at > PIECE) {
      const cut = cutAfter(data, at, end, PIECE);
      if (cut >= end) break;
      fragment.append(pending + data.slice(at, cut), doc.createElement("wbr"));
      pending = "";
      at = cut;
    }
    pending += data.slice(at, end);
    from = end;
  }
  pending += data.slice(from);
  if (pending) fragment.append(pending);
  return fragment;
}

function breakText(text) {
  if (text.data.length <= LONG_RUN || text.parentElement?.closest("pre")) return;
  const fragment = pieces(text.ownerDocument, text.data);
  if (fragment) text.replaceWith(fragment);
}

// Breaks the long runs of `node` (an element and what it holds, or a text).
// `joined`: the text nodes that the HTML parser cut a long text into (above
// 65,536 characters) are joined first, so that a run reads the same however
// the markup came in.
export function breakLongRuns(node, joined = false) {
  if (node.nodeType === 3) {
    breakText(node);
    return;
  }
  if (node.nodeType !== 1) return;
  if (joined) node.normalize();
  const doc = node.ownerDocument;
  const walker = doc.createTreeWalker(node, 4);
  const long = [];
  for (let text = walker.nextNode(); text; text = walker.nextNode()) if (text.data.length > LONG_RUN) long.push(text);
  for (const text of long) breakText(text);
}
