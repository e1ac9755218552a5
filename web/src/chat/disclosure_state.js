export const requestDisclosureKey = (requestId) => `request:${requestId}`;
export const messageDisclosureKey = (messageId) => `message:${messageId}`;

// Which reasoning panels are open, so a redraw can reopen them.
export class DisclosureState {
  constructor() {
    this.expandedKeys = new Set();
  }

  isExpanded(key) {
    return this.expandedKeys.has(key);
  }

  // False when nothing changes: a redraw that recreates an open panel fires
  // `toggle` for it, and that must not count as the user's action.
  update(key, open) {
    if (this.expandedKeys.has(key) === Boolean(open)) return false;
    if (open) this.expandedKeys.add(key);
    else this.expandedKeys.delete(key);
    return true;
  }

  transfer(oldKey, newKey) {
    if (!this.expandedKeys.delete(oldKey)) return;
    this.expandedKeys.add(newKey);
  }

  remove(key) {
    this.expandedKeys.delete(key);
  }

  reset() {
    this.expandedKeys.clear();
  }
}
