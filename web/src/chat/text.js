// The 25 White_Space code points, the same set the back end trims.
const WHITE_SPACE = "\\t\\n\\u000b\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const WHITE_SPACE_RUN = new RegExp(`[${WHITE_SPACE}]+`, "g");
const EDGE_WHITE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "g");

export const TITLE_LIMIT = 32;

export function trimWhiteSpace(text) {
  return String(text ?? "").replace(EDGE_WHITE_SPACE, "");
}

// A conversation title: white space collapsed, at most 32 UTF-16 units and
// never cut between the two halves of a surrogate pair.
export function titleFromText(text) {
  const collapsed = trimWhiteSpace(String(text ?? "").replace(WHITE_SPACE_RUN, " "));
  if (!collapsed) return "新对话";
  if (collapsed.length <= TITLE_LIMIT) return collapsed;
  let end = TITLE_LIMIT;
  const last = collapsed.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${collapsed.slice(0, end)}...`;
}

// Literal replacement of the two placeholders; "{{context}}" is replaced in
// the result of the first step, so also inside the selected text.
export function renderPromptTemplate(template, selection, context) {
  return String(template ?? "")
    .split("{{selection}}")
    .join(String(selection ?? ""))
    .split("{{context}}")
    .join(String(context ?? ""));
}
