export { escapeHtml } from "./escape.js";
export { renderMarkdown, createMarkdownRenderer, SANITIZER_CONFIG } from "./markdown.js";
export { MarkdownStream } from "./markdown_stream.js";
export { messageText, formatMessageTime } from "./message_text.js";
export { breakLongRuns } from "./long_runs.js";
