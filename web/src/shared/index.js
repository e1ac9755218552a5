// Helpers shared by every surface of the pages.
export { TITLE_WORD, GENERIC_FAILURE_TEXT, surfaceTitle, commandErrorText, unavailableText } from "./text.js";
export {
  SELECTION_KEY,
  PENDING_ACTION_KEY,
  readStoredJson,
  readStoredText,
  writeStoredText,
  removeStored,
} from "./storage.js";
export { ICONS, renderIcons } from "./icons.js";
export { DEFAULT_SHORTCUT } from "./defaults.js";
export {
  ENVELOPE_VERSION,
  FRESHNESS_MS,
  INBOX_MAX_ENTRIES,
  encodePendingAction,
  decodePendingAction,
  isHandOffPayload,
  isFreshHandOff,
  handOffKey,
  PendingActionInbox,
  consumeAction,
  consumeStoredAction,
  bindHandOffTriggers,
} from "./handoff.js";
