// The toolbar page's state: the user's actions, the selection they act on
// and the status line. It changes only through the store's `dispatch`; the
// buttons and the status line follow it.
import { DEFAULT_SHORTCUT } from "../shared/index.js";

export const STALE_SELECTION_TEXT = `当前选区已失效，请重新选择文字后按 ${DEFAULT_SHORTCUT}。`;

// `selection`: the latest capture, or null once the back end said there is
// none; `status`: the text of the status line.
export function initialToolbarState({ selection = null } = {}) {
  return { actions: [], selection, status: "" };
}

export function reduceToolbar(state, action) {
  switch (action?.type) {
    // What list_actions answered; anything but a list is no actions.
    case "actionsLoaded":
      return { ...state, actions: Array.isArray(action.actions) ? action.actions : [] };
    case "actionsFailed":
      return { ...state, actions: [], status: action.message };
    // A capture replaces the last one; its warning, or nothing, is the status.
    case "selectionCaptured":
      return { ...state, selection: action.selection, status: action.selection?.warning?.message ?? "" };
    case "selectionUnavailable":
      return { ...state, selection: null, status: action.message };
    // An action clicked with no selection to act on.
    case "selectionStale":
      return state.status === STALE_SELECTION_TEXT ? state : { ...state, status: STALE_SELECTION_TEXT };
    // Handing an action to the chat page failed.
    case "handOffFailed":
      return { ...state, status: action.message };
    default:
      return state;
  }
}
