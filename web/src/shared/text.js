// Texts the pages derive from values: window titles and failure texts.

export const TITLE_WORD = "Velnara";
export const GENERIC_FAILURE_TEXT = "操作未完成，请重试。";

export function surfaceTitle(suffix) {
  const rest = typeof suffix === "string" ? suffix.trim() : "";
  return rest ? `${TITLE_WORD} - ${rest}` : TITLE_WORD;
}

// A failure may be the framework's text, a CommandError, a SelectionUnavailable
// or an Error thrown by the pages' own checks; its code is never looked at.
export function commandErrorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure !== null && typeof failure === "object" && typeof failure.message === "string") {
    return failure.message;
  }
  return GENERIC_FAILURE_TEXT;
}

export function unavailableText(payload) {
  const message = payload?.message ?? "";
  const diagnostic = payload?.diagnostic;
  if (diagnostic == null) return message;
  const code = diagnostic.nativeCode ? ` · ${diagnostic.nativeCode}` : "";
  return `${message} [${diagnostic.phase}${code}]`;
}
