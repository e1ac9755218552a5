export const requestDisclosureKey = (requestId) => `request:${requestId}`;
export const messageDisclosureKey = (messageId) => `message:${messageId}`;

// Which reasoning panels are open, as a list of keys the conversation state
// holds, so that a redraw can reopen them. Each change returns the list it
// was given when nothing changes: a redraw that recreates an open panel fires
// `toggle` for it, and that must not count as the user's action.

export function withDisclosure(keys, key, open) {
  if (keys.includes(key) === Boolean(open)) return keys;
  return open ? [...keys, key] : keys.filter((candidate) => candidate !== key);
}

// A running request's panel becomes its message's when the answer completes.
export function transferDisclosure(keys, oldKey, newKey) {
  if (!keys.includes(oldKey)) return keys;
  return withDisclosure(withDisclosure(keys, oldKey, false), newKey, true);
}
