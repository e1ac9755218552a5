import { pageMarkdown } from "./markdown.js";
import { breakLongRuns, LONG_RUN, hasLongRun } from "./long_runs.js";

// A block is settled once a later block has begun: nothing added at the end
// of the text can change it. Two things reach back across blocks and are kept
// in view here: a link reference definition applies to every block of the
// text, and a raw HTML block may open an element that a later block closes.
const isHtml = (token) => token.type === "html";
const LEAD = {
  type: "paragraph",
  raw: "x",
  text: "x",
  tokens: [{ type: "text", raw: "x", text: "x", escaped: false }],
};
const LEAD_HTML = "<p>x</p>\n";
const linkKey = (link) => `${link.href}\u0000${link.title ?? ""}`;

// The HTML parser cuts a text longer than this into several nodes, and the
// engine lays out a long unbroken word so cut several times slower than
// whole; such texts are joined again (the markup stays the same), and long
// runs of text with no place to wrap are broken as a whole render breaks them.
const PARSER_TEXT_LIMIT = 65536;

function insertMarkup(element, html) {
  const from = element.childNodes.length;
  element.insertAdjacentHTML("beforeend", html);
  if (html.length <= LONG_RUN) return;
  const added = [...element.childNodes].slice(from);
  for (const node of added) breakLongRuns(node, html.length > PARSER_TEXT_LIMIT);
}

// Open markup at least this long is laid over the nodes already shown
// rather than replacing them.
const KEEP_FROM = 8192;

// An element kept gains at most this many children. The engine lays out
// children added to an inline block already laid out at a cost that grows
// with what the block holds: thousands of them (the pieces of a long
// unbroken word) take many times as long as laying out the whole block anew.
const KEEP_ADDING = 256;

// Makes the children of `parent` from index `from` on equal to `fresh`: the
// leading nodes equal to their counterparts stay, and so does the first one
// that differs only in what it holds (the paragraph a text grows in), its
// own children treated alike, unless it would gain many; the rest is
// replaced.
function keepCommon(parent, from, fresh) {
  const old = [...parent.childNodes].slice(from);
  let i = 0;
  while (i < old.length && i < fresh.length && old[i].isEqualNode(fresh[i])) i += 1;
  if (
    i < old.length &&
    i < fresh.length &&
    old[i].nodeType === 1 &&
    fresh[i].childNodes.length - old[i].childNodes.length <= KEEP_ADDING &&
    old[i].cloneNode(false).isEqualNode(fresh[i].cloneNode(false))
  ) {
    keepCommon(old[i], 0, [...fresh[i].childNodes]);
    i += 1;
  }
  for (const node of old.slice(i)) node.remove();
  if (i >= fresh.length) return;
  const added = parent.ownerDocument.createDocumentFragment();
  for (const node of fresh.slice(i)) added.appendChild(node);
  parent.appendChild(added);
}

// An open paragraph at least this long grows at its end: its text up to a
// word boundary on its first line (the head) is held as it is shown, and only
// what follows the boundary (the live part) is lexed and rendered again. The
// head is plain text: nothing that opens or closes inline markup, a link, an
// autolink or an entity, a table cell or a line end, so nothing after it can
// reach back into it, and the live part reads behind STAND_IN as it reads
// behind the head.
const GROW_FROM = 8192;
const NOT_PLAIN = /[\n\r|<>\\`*_~[\]!&:@]|www\./i;
const STAND_IN = "x ";

// The end of the plain text at the start of `text` that a word follows: just
// past its last space; 0 when there is none.
function plainEnd(text) {
  if (!text.includes(" ")) return 0;
  const bad = text.search(NOT_PLAIN);
  let end = bad < 0 ? text.length : bad;
  while (end > 0 && text[end - 1] === " ") end -= 1;
  const cut = text.lastIndexOf(" ", end - 1) + 1;
  return cut > 0 && !hasLongRun(text.slice(0, cut)) ? cut : 0;
}

// With a scheduler, a batch of text is drawn a slice at a time, in as many
// slices as fit in a frame's budget, the rest in later frames; only while
// slicing costs no more than drawing the batch at once (the open paragraph
// grows at its end, or is short).
const SLICE = 16384;
const BUDGET_MS = 30;

// Renders a text that only grows (an answer being streamed) into one element
// so that the DOM always equals a whole render of the text. Settled blocks
// are lexed, rendered and sanitised once and stay in the element; an update
// works on the open tail (the last block and what came after it), so the
// cost of a whole answer grows with its length, not with its length times
// the number of updates. When a new link reference definition appears the
// text is rendered afresh once, since earlier blocks may use it.
//
// `schedule(callback)`: runs the callback later (in the next frame); given,
// a large batch is drawn over several frames, `budgetMs` of drawing in each.
export class MarkdownStream {
  constructor(markdown = pageMarkdown(), { schedule = null, budgetMs = BUDGET_MS } = {}) {
    this.markdown = markdown;
    this.schedule = schedule;
    this.budgetMs = budgetMs;
    this.scheduled = false;
    this.reset(null);
  }

  reset(element) {
    this.element = element;
    element?.replaceChildren();
    // Source of the settled blocks and the nodes they made, the source after
    // them, and the whole text of the last update (null after an append).
    this.settledSource = "";
    this.settledNodes = 0;
    this.tail = "";
    this.text = "";
    // Definitions among the settled blocks, given to each lexing of the tail
    // so that its references resolve; and each label already applied, with
    // what it stood for (a definition in the tail grows with the text).
    this.definitions = "";
    this.definitionCount = 0;
    this.labels = new Map();
    // Text handed over and not yet drawn, and the open paragraph growing at
    // its end (see grow).
    this.backlog = "";
    this.growing = null;
  }

  // Shows `text`: what it adds when it extends the last text shown here,
  // else the whole of it.
  update(element, text) {
    if (element === this.element && this.text !== null && text.startsWith(this.text)) {
      this.append(element, text.slice(this.text.length));
    } else {
      this.reset(element);
      this.append(element, text);
    }
    this.text = text;
  }

  // Shows the text shown so far followed by `piece`. A caller that knows its
  // text only grows passes the pieces and the whole text is never read again.
  append(element, piece) {
    if (element !== this.element) this.reset(element);
    this.text = null;
    this.backlog += piece;
    this.drain();
  }

  // Draws whatever is still waiting for a later frame, now: the element then
  // equals a whole render of every piece handed over.
  flush() {
    const { schedule } = this;
    this.schedule = null;
    this.drain();
    this.schedule = schedule;
  }

  drain() {
    const start = performance.now();
    while (this.backlog) {
      let size = this.backlog.length;
      if (this.schedule && this.sliceable()) {
        size = Math.min(size, SLICE);
        const last = this.backlog.charCodeAt(size - 1);
        if (last >= 0xd800 && last <= 0xdbff) size += 1;
      }
      const piece = this.backlog.slice(0, size);
      this.backlog = this.backlog.slice(size);
      this.step(piece);
      // Text that is drawn whole goes on in this task: shown in part first,
      // it would be laid out twice.
      if (this.backlog && this.schedule && this.sliceable() && performance.now() - start >= this.budgetMs) {
        if (!this.scheduled) {
          this.scheduled = true;
          this.schedule(() => {
            this.scheduled = false;
            this.drain();
          });
        }
        return;
      }
    }
  }

  // Whether drawing part of the text now and the rest later costs no more
  // than drawing it at once: the open paragraph grows at its end, or is short.
  sliceable() {
    return this.growing !== null || this.tail.length < GROW_FROM;
  }

  step(piece) {
    if (this.growing && this.grow(piece)) return;
    this.growing = null;
    this.tail += piece;
    let tokens = this.lexTail();
    if (tokens === null || this.settlesAnew(tokens)) {
      // Start over from the whole text: every block rendered with every label.
      const whole = this.settledSource + this.tail;
      const backlog = this.backlog;
      this.reset(this.element);
      this.text = null;
      this.tail = whole;
      this.backlog = backlog;
      tokens = this.lexTail();
    }
    this.labels = new Map(Object.entries(tokens.links ?? {}).map(([label, link]) => [label, linkKey(link)]));
    this.settle(tokens);
    this.renderOpen(tokens);
    this.growing = this.startGrowing(tokens);
  }

  // The open paragraph as it starts to grow at its end: the whole open tail,
  // at least GROW_FROM characters, with no link reference definitions in the
  // text, beginning with plain text shown as it is.
  startGrowing(tokens) {
    const tail = this.tail;
    if (tail.length < GROW_FROM || this.definitionCount > 0 || Object.keys(tokens.links ?? {}).length > 0) return null;
    if (tokens.length !== 1 || tokens[0].type !== "paragraph" || tokens[0].raw !== tail || /^\s/.test(tail))
      return null;
    const cut = plainEnd(tail);
    const paragraph = this.element.childNodes[this.settledNodes];
    const text = paragraph?.nodeName === "P" ? paragraph.firstChild : null;
    if (cut === 0 || text?.nodeType !== 3 || !text.data.startsWith(tail.slice(0, cut))) return null;
    return { paragraph, text, head: cut, lead: text.data.slice(cut), live: tail.slice(cut) };
  }

  // Adds `piece` to the growing paragraph: the plain text it completes joins
  // the head, and the live part is rendered behind STAND_IN. Its lines read
  // there as they do behind the head (neither holds anything a later line
  // could join up with), so its lexing also tells whether the text is still
  // one paragraph. False when it is not (a setext heading, a table, a block
  // after it), and nothing was changed.
  grow(piece) {
    const growing = this.growing;
    let live = growing.live + piece;
    const cut = plainEnd(live);
    const plain = live.slice(0, cut);
    live = live.slice(cut);
    const tokens = this.markdown.lex(STAND_IN + live);
    if (tokens.length !== 1 || tokens[0].type !== "paragraph" || Object.keys(tokens.links ?? {}).length > 0)
      return false;
    const scratch = this.element.cloneNode(false);
    insertMarkup(scratch, this.markdown.renderTokens(tokens));
    const [paragraph, ...after] = scratch.childNodes;
    const first = paragraph?.nodeName === "P" ? paragraph.firstChild : null;
    if (first?.nodeType !== 3 || !first.data.startsWith(STAND_IN)) return false;
    // The shown text is the head, then the live part's leading text.
    const lead = first.data.slice(STAND_IN.length);
    const added = plain + lead;
    const { text } = growing;
    if (added.startsWith(growing.lead)) text.appendData(added.slice(growing.lead.length));
    else text.replaceData(growing.head, growing.lead.length, added);
    while (text.nextSibling) text.nextSibling.remove();
    first.remove();
    growing.paragraph.append(...paragraph.childNodes);
    while (growing.paragraph.nextSibling) growing.paragraph.nextSibling.remove();
    this.element.append(...after);
    growing.head += plain.length;
    growing.lead = lead;
    growing.live = live;
    this.tail += piece;
    return true;
  }

  // The tokens of the text after the settled blocks, lexed behind the settled
  // definitions; null when those did not come back as they went in.
  lexTail() {
    const tokens = this.markdown.lex(this.definitions + this.tail);
    const count = this.definitionCount;
    for (let i = 0; i < count; i += 1) if (tokens[i]?.type !== "def") return null;
    const rest = tokens.slice(count);
    rest.links = tokens.links;
    return rest;
  }

  // Whether a label defined for the first time, defined otherwise than
  // before, or no longer defined (the tail's text read anew) may be used by a
  // settled block (labels match without regard to case and runs of space).
  settlesAnew(tokens) {
    const links = tokens.links ?? {};
    const fresh = Object.entries(links)
      .filter(([label, link]) => this.labels.get(label) !== linkKey(link))
      .map(([label]) => label);
    for (const label of this.labels.keys()) if (!Object.hasOwn(links, label)) fresh.push(label);
    if (fresh.length === 0 || this.settledSource === "") return false;
    const fold = (text) => text.replace(/\s+/g, " ").toLowerCase().toUpperCase().toLowerCase();
    const settled = fold(this.settledSource);
    return fresh.some((label) => settled.includes(fold(label)));
  }

  // Moves every block but the last into the settled part. A raw HTML block
  // stays open with everything after it and the block before it: the
  // sanitiser reads a piece that begins with markup (a comment, say)
  // otherwise than the same markup inside the whole text.
  settle(tokens) {
    let last = tokens.length - 1;
    while (last > 0 && tokens[last].type === "space") last -= 1;
    const firstHtml = tokens.findIndex(isHtml);
    let end = last;
    if (firstHtml >= 0) {
      end = Math.min(end, firstHtml - 1);
      while (end > 0 && tokens[end].type === "space") end -= 1;
    }
    if (end <= 0) return;
    const settled = tokens.slice(0, end);
    const source = settled.map((token) => token.raw).join("");
    // The lexer rewrites line ends; a text it changed is left open.
    if (!this.tail.startsWith(source)) return;
    this.dropOpen();
    insertMarkup(this.element, this.markdown.renderTokens(settled));
    this.settledNodes = this.element.childNodes.length;
    this.settledSource += source;
    this.tail = this.tail.slice(source.length);
    for (const token of settled) {
      if (token.type !== "def") continue;
      this.definitions += token.raw.endsWith("\n") ? token.raw : `${token.raw}\n`;
      this.definitionCount += 1;
    }
    tokens.splice(0, end);
  }

  renderOpen(tokens) {
    if (tokens.length === 0) {
      this.dropOpen();
      return;
    }
    let html = null;
    if (tokens.some(isHtml)) {
      // Behind a paragraph the markup is read as it is inside the whole text.
      const marked = this.markdown.renderTokens([LEAD, ...tokens]);
      if (marked.startsWith(LEAD_HTML)) html = marked.slice(LEAD_HTML.length);
    }
    html ??= this.markdown.renderTokens(tokens);
    const element = this.element;
    if (html.length < KEEP_FROM || element.childNodes.length === this.settledNodes) {
      this.dropOpen();
      insertMarkup(element, html);
      return;
    }
    // A long open block keeps the nodes its new markup makes again: the
    // engine then styles and lays out only what changed at its end.
    const scratch = element.cloneNode(false);
    insertMarkup(scratch, html);
    keepCommon(element, this.settledNodes, [...scratch.childNodes]);
  }

  dropOpen() {
    const element = this.element;
    while (element.childNodes.length > this.settledNodes) element.lastChild.remove();
  }
}
