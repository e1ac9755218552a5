// Entry of both pages: decides which surface this page becomes.
import { isInShell, currentWindow } from "./bridge/index.js";
import { surfaceTitle } from "./shared/index.js";
import { ChatSurface } from "./chat/chat_surface.js";

export function pageSurface(search = window.location.search) {
  const requested = new URLSearchParams(search).get("surface");
  if (requested !== null) return requested;
  return isInShell() ? currentWindow().label : "chat";
}

export async function mountApp() {
  const root = document.querySelector("#app");
  if (!root) return;
  if (pageSurface() === "toolbar") {
    // Loaded on demand; it shares this module's bridge and helpers.
    const { mountToolbar } = await import("./toolbar/toolbar.js");
    document.title = surfaceTitle("Toolbar");
    await mountToolbar(root);
    return;
  }
  document.title = surfaceTitle("Chat");
  await new ChatSurface(root).mount();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void mountApp(), { once: true });
} else {
  void mountApp();
}
