// The chat page's shared state, in one value owned by one store: the open
// conversation with its request, and what the parts of the page read besides
// it (the settings, the history list, the latest capture, the images waiting
// to be sent, the model chosen while no conversation is open). It changes only
// through `dispatch`; a part that draws a piece of it subscribes.
import { Store } from "../shared/store.js";
import {
  chooseSessionModel,
  cutForEdit,
  cutForRegenerate,
  initialConversationState,
  reduceConversation,
} from "./conversation_state.js";

export function initialChatState({ latestSelection = null } = {}) {
  return {
    conversation: initialConversationState(),
    settings: null,
    history: [],
    latestSelection,
    pendingImages: [],
    preferredModelId: null,
  };
}

const CONVERSATION_ACTIONS = new Set([
  "load",
  "requestStarted",
  "appendMessage",
  "delta",
  "completed",
  "cancelled",
  "failed",
  "removeMessage",
  "selectVariant",
  "reasoningToggled",
  "reset",
]);

// Whether a change of the state is one the conversation's parts redraw for
// at once. Streamed text is drawn by the message list in the next frame, and
// a reasoning panel toggled is already as the user left it.
export function redrawsConversation(state, previous, action) {
  return state.conversation !== previous.conversation && action.type !== "delta" && action.type !== "reasoningToggled";
}

function withConversation(state, conversation) {
  return conversation === state.conversation ? state : { ...state, conversation };
}

// The conversation's own actions go to reduceConversation; the rest are the
// page's. `now` is read only where reduceConversation or a cut reads it.
export function reduceChat(state, action, now = Date.now()) {
  if (!action || typeof action.type !== "string") return state;
  if (CONVERSATION_ACTIONS.has(action.type)) {
    return withConversation(state, reduceConversation(state.conversation, action, now));
  }
  switch (action.type) {
    case "newConversation":
      return { ...state, conversation: initialConversationState() };
    // The picker's choice: kept for the next conversation, and the open
    // one's profile when there is one.
    case "chooseModel":
      return {
        ...state,
        preferredModelId: action.modelProfileId,
        conversation: chooseSessionModel(state.conversation, action.modelProfileId),
      };
    case "cutForEdit":
      return withConversation(state, cutForEdit(state.conversation, action.index, now));
    case "cutForRegenerate":
      return withConversation(state, cutForRegenerate(state.conversation, action.index, now));

    // Settings read with get_settings: a preferred model the settings no
    // longer have falls back to their first profile.
    case "settingsLoaded": {
      const models = action.settings?.models ?? [];
      const known = models.some((profile) => profile.id === state.preferredModelId);
      return {
        ...state,
        settings: action.settings,
        preferredModelId: known ? state.preferredModelId : (models[0]?.id ?? null),
      };
    }
    // Settings as stored by a save or shown by the preview.
    case "settingsChanged":
      return { ...state, settings: action.settings };
    case "actionsChanged":
      if (!state.settings) return state;
      return { ...state, settings: { ...state.settings, actions: action.actions } };
    case "denylistChanged":
      if (!state.settings) return state;
      return {
        ...state,
        settings: {
          ...state.settings,
          capture: { ...state.settings.capture, applicationDenylist: action.applicationDenylist },
        },
      };

    case "historyLoaded":
      return { ...state, history: action.history };
    case "selectionCaptured":
      return { ...state, latestSelection: action.selection };

    case "imageAdded":
      return { ...state, pendingImages: [...state.pendingImages, action.image] };
    case "imageRemoved":
      return { ...state, pendingImages: state.pendingImages.filter((_, i) => i !== action.index) };
    // What was sent leaves the list; images added meanwhile stay.
    case "imagesSent":
      return { ...state, pendingImages: state.pendingImages.filter((image) => !action.images.includes(image)) };

    default:
      return state;
  }
}

export class ChatStore extends Store {
  constructor(state = initialChatState()) {
    super(reduceChat, state);
  }
}
