// Shared pieces of the chat page's Chromium tests: settings, a hand-off, and
// a mock host whose send_chat streams like the real back end (events first,
// then the reply), driven step by step by the test.
import { openPage } from "../support/browser.mjs";
import { createMockHost, reject } from "../support/mock_bridge.js";

export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

export const MODEL_A = "11111111-1111-4111-8111-111111111111";
export const MODEL_B = "22222222-2222-4222-8222-222222222222";
export const MODEL_C = "33333333-3333-4333-8333-333333333333";

function profile(id, name, model) {
  return {
    id,
    name,
    endpoint: "http://127.0.0.1:9/v1",
    model,
    temperature: 0.7,
    maxTokens: null,
    customHeaders: {},
    extraBody: {},
    authMode: "none",
    credentialId: null,
    hasCredential: false,
  };
}

export const EXPLAIN = {
  id: "aiExplain",
  label: "解释",
  enabled: true,
  icon: "book-open-text",
  promptTemplate: "请解释以下文本：\n{{selection}}{{context}}",
  systemPrompt: "你是一位擅长清晰解释复杂概念的助手。",
  callback: "none",
  contextMode: "sourceApplication",
  sendImmediately: true,
  isChat: false,
  pin: false,
};

export function settings({ theme = "light", privateMode = false } = {}) {
  return {
    version: 2,
    theme,
    capture: {
      shortcut: "Ctrl+Alt+Z",
      automaticCapture: false,
      clipboardFallback: true,
      clipboardFallbackWithoutPreservation: false,
      clipboardReplacement: false,
      privateMode,
      maxSelectionCharacters: 18000,
      applicationDenylist: [],
    },
    models: [
      profile(MODEL_A, "Nova 3.5", "nova-3.5"),
      profile(MODEL_B, "Nova <b>Lite</b>", "nova-lite"),
      profile(MODEL_C, "Orbit", "orbit-1"),
    ],
    actions: [EXPLAIN],
  };
}

export function handOff({
  action = EXPLAIN,
  selection = "零信任",
  context = "\n（来自 Notepad）",
  capturedAtMs = Date.now(),
} = {}) {
  return {
    action,
    selection: {
      context: {
        id: "44444444-4444-4444-8444-444444444444",
        selection,
        context,
        sourceApplication: { executable: "notepad.exe", displayName: "Notepad", windowTitle: "a.txt - Notepad" },
        capturedAtMs,
      },
      anchor: { left: 10, top: 10, right: 100, bottom: 30 },
    },
  };
}

// A host for the chat page. Each send_chat waits until the test ends it
// through the stream object that `nextStream()` hands out.
export function chatHost({ replies = {}, theme } = {}) {
  const waiting = [];
  const streams = [];
  let host;
  const stream = (request) => {
    let settle;
    const done = new Promise((resolve) => {
      settle = resolve;
    });
    const event = (type, extra = {}) =>
      host.fire(`chat://${type}`, { type, requestId: request.requestId, sessionId: request.sessionId, ...extra });
    const entry = {
      request,
      done,
      delta: (kind, text) => event("delta", { kind, text }),
      async complete(content, reasoning = "") {
        await event("completed", { content, reasoning });
        settle({ requestId: request.requestId, sessionId: request.sessionId, content, reasoning });
      },
      async cancel() {
        await event("cancelled");
        settle(reject("The request was cancelled."));
      },
      async error(message) {
        await event("error", { message });
        settle(reject({ code: "aiUnavailable", message }));
      },
      fail(value) {
        settle(reject(value));
      },
    };
    streams.push(entry);
    waiting.shift()?.(entry);
    return done;
  };
  host = createMockHost({
    replies: {
      get_settings: settings({ theme }),
      list_history: [],
      upsert_session: null,
      cancel_request: null,
      send_chat: ({ request }) => stream(request),
      ...replies,
    },
  });
  let handedOut = 0;
  host.nextStream = () => {
    const index = handedOut++;
    if (streams[index]) return Promise.resolve(streams[index]);
    return new Promise((resolve, rejectWait) => {
      const timer = setTimeout(() => rejectWait(new Error("no send_chat within 15 s")), 15_000);
      waiting.push((entry) => {
        clearTimeout(timer);
        resolve(entry);
      });
    });
  };
  host.streams = streams;
  return host;
}

export async function mounted(page) {
  await page.waitForFunction(
    () =>
      document.querySelector("#messages") &&
      document.querySelector("#model-picker-label")?.textContent !== "未配置模型",
  );
}

// A mounted chat page on `host` whose first request `ask(page)` starts: the
// page, what it reported as wrong, and the host's stream for the request.
async function openAndAsk(browser, host, ask) {
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await ask(page);
  return { host, page, problems, stream: await host.nextStream() };
}

// ... the request sent from the composer with `text`.
export function askFromComposer(browser, text, host = chatHost()) {
  return openAndAsk(browser, host, async (page) => {
    await page.fill("#composer-input", text);
    await page.press("#composer-input", "Enter");
  });
}

// ... the request started by a selection handed off.
export function askFromHandOff(browser, host = chatHost()) {
  return openAndAsk(browser, host, () => host.fire("action://selected", handOff()));
}

export function invokesAfter(host, index, cmd) {
  return host.calls.slice(index).filter((call) => call.kind === "invoke" && (!cmd || call.cmd === cmd));
}
