export { escapeHtml } from './escape.js';
export { renderMarkdown, createMarkdownRenderer, MarkdownStream, SANITIZER_CONFIG } from './markdown.js';
export { messageText, formatMessageTime } from './message_text.js';
