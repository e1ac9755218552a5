// Browser storage shared by the toolbar and chat pages (one origin).

export const SELECTION_KEY = "velnara.selection";
export const PENDING_ACTION_KEY = "velnara.pendingAction";

function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage refused by the engine: behave as if empty
  }
}

export function readStoredText(key, storage = pageStorage()) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function readStoredJson(key, storage = pageStorage()) {
  const text = readStoredText(key, storage);
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeStoredText(key, text, storage = pageStorage()) {
  storage?.setItem(key, text);
}

export function removeStored(key, storage = pageStorage()) {
  try {
    storage?.removeItem(key);
  } catch {
    // nothing stored that could be removed
  }
}
