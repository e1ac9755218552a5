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
// A run of more than PART_PIECES pieces also has each whole stretch of
// PART_PIECES pieces in a span of its own (class PART_CLASS, an inline block
// as wide as the line that the engine lays out only while it is near the
// view; the <wbr> between two stretches stays outside them): the engine
// then lays out what was added to a growing run and what is on screen
// rather than the whole paragraph, which takes a third of a second at
// 512 KB. The pieces after the last whole stretch stay in the paragraph's
// own lines.
export const LONG_RUN = 256;
export const PIECE = 16;
export const PART_PIECES = 256;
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

// Where the pieces of the run from `start` to `end` of `data` begin.
function cutsOf(data, start, end) {
  const cuts = [start];
  let at = start;
  while (end - at > PIECE) {
    let cut = at + PIECE;
    while (cut < end && (JOINED.test(data[cut]) || data[cut - 1] === "\u200D")) cut += 1;
    if (cut >= end) break;
    cuts.push(cut);
    at = cut;
  }
  return cuts;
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
    const cuts = cutsOf(data, match.index, end);
    cuts.push(end);
    const count = cuts.length - 1;
    // The whole stretches of PART_PIECES pieces, then the rest of the run.
    const parts = count > PART_PIECES ? Math.floor(count / PART_PIECES) : 0;
    for (let part = 0; part < parts; part += 1) {
      if (pending) fragment.append(pending);
      pending = "";
      const span = doc.createElement("span");
      span.className = PART_CLASS;
      const first = part * PART_PIECES;
      for (let i = first; i < first + PART_PIECES; i += 1) {
        if (i > first) span.append(doc.createElement("wbr"));
        span.append(data.slice(cuts[i], cuts[i + 1]));
      }
      fragment.append(span);
      if (first + PART_PIECES < count) fragment.append(doc.createElement("wbr"));
    }
    for (let i = parts * PART_PIECES; i < count - 1; i += 1) {
      fragment.append(pending + data.slice(cuts[i], cuts[i + 1]), doc.createElement("wbr"));
      pending = "";
    }
    if (parts * PART_PIECES < count) pending += data.slice(cuts[count - 1], end);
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
