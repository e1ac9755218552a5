// The open conversation and the one request that may run for it, as one
// immutable value. Events of a request that is no longer active are no-ops:
// every stream-bound action names its request.

export function initialConversationState() {
  return {
    session: null,
    requestId: null,
    variantMessageId: null,
    status: "idle",
    streamedContent: "",
    streamedReasoning: "",
    error: null,
  };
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
        status: "sending",
        streamedContent: "",
        streamedReasoning: "",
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
        streamedContent: "",
        streamedReasoning: "",
      };
    }

    case "cancelled":
      return { ...state, requestId: null, variantMessageId: null, status: "cancelled" };

    case "failed":
      return { ...state, requestId: null, variantMessageId: null, status: "error", error: action.message };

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
