// The text parts of a message, one line each; image parts add nothing.
export function messageText(parts) {
  if (!Array.isArray(parts)) return "";
  return parts
    .filter((part) => part && part.type === "text")
    .map((part) => String(part.text ?? ""))
    .join("\n");
}

const timeFormat = new Intl.DateTimeFormat("zh-CN", { hour: "2-digit", minute: "2-digit" });

// Time of day of a message, two-digit hour and minute in the zh-CN locale.
export function formatMessageTime(ms) {
  const date = new Date(ms);
  return Number.isNaN(date.getTime()) ? "" : timeFormat.format(date);
}
