import { messageDisclosureKey, requestDisclosureKey, transferDisclosure, withDisclosure } from "./disclosure_state.js";

// The open conversation and the one request that may run for it, as one
// immutable value. Events of a request that is no longer active are no-ops:
// every stream-bound action names its request.
//
// Besides the streamed texts, each piece streamed is a link of a chain,
// newest first (`streamTail`: { kind, text, previous }), so that what draws
// the stream reads only the pieces added since the link it drew last and
// never the whole text again. `requestModelName`: the name of the profile
// the request was sent with, which its answer carries whatever is chosen
// while it streams. `expandedReasoning`: the keys of the open reasoning
// panels (disclosure_state.js).

export function initialConversationState() {
  return {
    session: null,
    requestId: null,
    variantMessageId: null,
    requestModelName: null,
    status: "idle",
    streamedContent: "",
    streamedReasoning: "",
    streamTail: null,
    error: null,
    expandedReasoning: [],
  };
}

// The pieces streamed after the link `since` (null: all of them), per kind
// and oldest first; null when `since` is not a link of this chain.
export function streamedSince(state, since) {
  const pieces = { content: [], reasoning: [] };
  let link = state.streamTail;
  for (; link && link !== since; link = link.previous) pieces[link.kind].push(link.text);
  if (link !== since) return null;
  pieces.content.reverse();
  pieces.reasoning.reverse();
  return pieces;
}

const BOUND_TO_REQUEST = new Set(["delta", "completed", "cancelled", "failed"]);
const NEEDS_SESSION = new Set(["appendMessage", "completed", "removeMessage", "selectVariant"]);

// `now` is read only by the transitions that stamp `updatedAtMs` with the
// current time; tests pass it explicitly.
export function reduceConversation(state, action, now = Date.now()) {
  if (!action || typeof action.type !== "string") return state;
  if (BOUND_TO_REQUEST.has(action.type) && (state.requestId === null || action.requestId !== state.requestId)) {
    return state;
  }
  if (NEEDS_SESSION.has(action.type) && !state.session) return state;
  const session = state.session;

  switch (action.type) {
    case "load":
      return { ...initialConversationState(), session: action.session ?? null };

    case "requestStarted":
      return {
        ...state,
        requestId: action.requestId,
        variantMessageId: action.variantMessageId ?? null,
        requestModelName: action.modelName ?? null,
        status: "sending",
        streamedContent: "",
        streamedReasoning: "",
        streamTail: null,
        error: null,
      };

    case "appendMessage":
      return {
        ...state,
        session: {
          ...session,
          messages: [...session.messages, action.message],
          updatedAtMs: action.message.createdAtMs,
        },
      };

    case "delta": {
      const next = { ...state, status: "streaming" };
      if (action.kind === "content") next.streamedContent = state.streamedContent + action.text;
      else if (action.kind === "reasoning") next.streamedReasoning = state.streamedReasoning + action.text;
      else return next;
      if (action.text) next.streamTail = { kind: action.kind, text: action.text, previous: state.streamTail };
      return next;
    }

    case "completed": {
      const target = state.variantMessageId;
      const assistant = action.assistant;
      const variant = target ? { ...action.variant, messageId: target } : action.variant;
      const messages = target
        ? session.messages.map((message) =>
            message.id === target
              ? {
                  ...message,
                  content: assistant.content,
                  modelName: assistant.modelName,
                  createdAtMs: assistant.createdAtMs,
                }
              : message,
          )
        : [...session.messages, assistant];
      return {
        ...state,
        session: {
          ...session,
          messages,
          variants: [...(session.variants ?? []), variant],
          selectedVariantId: variant.id,
          updatedAtMs: assistant.createdAtMs,
        },
        status: "completed",
        requestId: null,
        variantMessageId: null,
        requestModelName: null,
        streamedContent: "",
        streamedReasoning: "",
        streamTail: null,
        expandedReasoning: transferDisclosure(
          state.expandedReasoning,
          requestDisclosureKey(state.requestId),
          messageDisclosureKey(variant.messageId),
        ),
      };
    }

    case "cancelled":
      return { ...endedWithoutAnswer(state), status: "cancelled" };

    case "failed":
      return { ...endedWithoutAnswer(state), status: "error", error: action.message };

    case "reasoningToggled":
      return withExpanded(state, withDisclosure(state.expandedReasoning, action.key, action.open));

    case "removeMessage": {
      const variants = session.variants ?? [];
      const removed = variants.filter((variant) => variant.messageId === action.messageId);
      const chosenRemoved = removed.some((variant) => variant.id === session.selectedVariantId);
      return {
        ...state,
        session: {
          ...session,
          messages: session.messages.filter((message) => message.id !== action.messageId),
          variants: variants.filter((variant) => variant.messageId !== action.messageId),
          selectedVariantId: chosenRemoved ? null : session.selectedVariantId,
          updatedAtMs: now,
        },
      };
    }

    case "selectVariant": {
      const variant = (session.variants ?? []).find((candidate) => candidate.id === action.variantId);
      if (!variant) return state;
      return {
        ...state,
        session: {
          ...session,
          messages: session.messages.map((message) =>
            message.id === variant.messageId
              ? { ...message, content: variant.content, createdAtMs: variant.createdAtMs }
              : message,
          ),
          selectedVariantId: variant.id,
          updatedAtMs: now,
        },
      };
    }

    case "reset":
      return initialConversationState();

    default:
      return state;
  }
}

// A request ended with no answer: its reasoning panel goes with it; the text
// it streamed stays until the next request.
function endedWithoutAnswer(state) {
  return {
    ...state,
    requestId: null,
    variantMessageId: null,
    requestModelName: null,
    expandedReasoning: withDisclosure(state.expandedReasoning, requestDisclosureKey(state.requestId), false),
  };
}

function withExpanded(state, expandedReasoning) {
  return expandedReasoning === state.expandedReasoning ? state : { ...state, expandedReasoning };
}

// Direct edits of the chat page. Each keeps the request fields and `status`.

export function chooseSessionModel(state, modelProfileId) {
  if (!state.session) return state;
  return { ...state, session: { ...state.session, modelProfileId } };
}

function keepMessages(session, count, now) {
  const messages = session.messages.slice(0, count);
  const ids = new Set(messages.map((message) => message.id));
  const variants = (session.variants ?? []).filter((variant) => ids.has(variant.messageId));
  return { ...session, messages, variants, updatedAtMs: now };
}

// Edit and resend of the message at `index`: it and everything after it go.
export function cutForEdit(state, index, now = Date.now()) {
  if (!state.session) return state;
  return { ...state, session: keepMessages(state.session, index, now) };
}

// Regenerate of the answer at `index`: the answer stays, everything after it goes.
export function cutForRegenerate(state, index, now = Date.now()) {
  if (!state.session) return state;
  const session = keepMessages(state.session, index + 1, now);
  let selectedVariantId = state.session.selectedVariantId;
  if (!session.variants.some((variant) => variant.id === selectedVariantId)) {
    const regenerated = session.messages[index]?.id;
    const own = session.variants.filter((variant) => variant.messageId === regenerated);
    selectedVariantId = own.length > 0 ? own[own.length - 1].id : null;
  }
  return { ...state, session: { ...session, selectedVariantId } };
}
