// Shared pieces of the panel tests: a small in-memory back end behind the mock
// bridge (settings with credential flags, history, running applications) and
// helpers to open the chat page and drive its panels.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { ARTIFACTS, openPage } from "../support/browser.mjs";
import { reject } from "../support/mock_bridge.js";

export { reject };

export const PROFILE_A = "11111111-1111-4111-8111-111111111111";
export const PROFILE_B = "22222222-2222-4222-8222-222222222222";

export function action(id, overrides = {}) {
  return {
    id,
    label: id,
    enabled: true,
    icon: "book-open-text",
    promptTemplate: "请处理：{{selection}}",
    systemPrompt: "",
    callback: "none",
    contextMode: "none",
    sendImmediately: true,
    isChat: false,
    pin: false,
    ...overrides,
  };
}

export function profile(id, overrides = {}) {
  return {
    id,
    name: `模型 ${id.slice(0, 4)}`,
    endpoint: "https://a.example/v1/chat/completions",
    model: "nova-3.5",
    temperature: 0.7,
    maxTokens: null,
    customHeaders: {},
    extraBody: {},
    authMode: "bearerCredential",
    credentialId: null,
    hasCredential: false,
    ...overrides,
  };
}

export function settingsDocument(overrides = {}) {
  return {
    version: 2,
    theme: "light",
    capture: {
      shortcut: "Ctrl+Alt+Z",
      automaticCapture: false,
      clipboardFallback: false,
      clipboardFallbackWithoutPreservation: true,
      clipboardReplacement: false,
      privateMode: false,
      maxSelectionCharacters: 24000,
      applicationDenylist: ["keepass.exe"],
    },
    models: [profile(PROFILE_A, { hasCredential: true, credentialId: `model:${PROFILE_A}` })],
    actions: [
      action("aiExplain", { label: "解释" }),
      action("aiTranslate", { label: "翻译", icon: "languages" }),
      action("aiSummary", { label: "总结", icon: "list-collapse", enabled: false }),
    ],
    ...overrides,
  };
}

const copy = (value) => JSON.parse(JSON.stringify(value));

// The back end's behaviour where the panels depend on it: credential flags come
// from the key store, save_settings answers the document as stored, and
// delete_model_credential refuses an id no stored profile has.
export function fakeBackEnd({ settings = settingsDocument(), history = [], sessions = {}, applications = [] } = {}) {
  const state = {
    settings: copy(settings),
    keys: new Set(settings.models.filter((p) => p.hasCredential).map((p) => p.id)),
    history: copy(history),
    sessions: copy(sessions),
  };
  const withFlags = (document) => {
    const result = copy(document);
    for (const p of result.models) {
      p.hasCredential = state.keys.has(p.id);
      p.credentialId = p.hasCredential ? `model:${p.id}` : p.credentialId;
    }
    return result;
  };
  const replies = {
    get_settings: () => withFlags(state.settings),
    save_settings: ({ settings: next }) => {
      state.settings = copy(next);
      return withFlags(state.settings);
    },
    set_model_credential: ({ request }) => {
      state.keys.add(request.modelProfileId);
      return { modelProfileId: request.modelProfileId, configured: true };
    },
    delete_model_credential: ({ modelProfileId }) => {
      if (!state.settings.models.some((p) => p.id === modelProfileId)) {
        return reject({ code: "invalidInput", message: "The selected model does not exist." });
      }
      state.keys.delete(modelProfileId);
      return { modelProfileId, configured: false };
    },
    list_history: () => copy(state.history),
    load_session: ({ sessionId }) => state.sessions[sessionId] ?? null,
    delete_session: ({ sessionId }) => {
      state.history = state.history.filter((s) => s.id !== sessionId);
      return null;
    },
    clear_history: () => {
      state.history = [];
      return null;
    },
    upsert_session: () => null,
    list_running_applications: () => copy(applications),
    exclude_application: ({ executable }) => {
      state.settings.capture.applicationDenylist.push(executable.trim());
      return copy(state.settings.capture.applicationDenylist);
    },
    clipboard_diagnostics: () => ({
      checks: ["foregroundUia", "openClipboard", "oleInitialize", "oleGetClipboard"].map((check) => ({
        check,
        available: true,
      })),
    }),
    reset_actions: () => {
      state.settings.actions = [
        action("aiExplain", { label: "解释" }),
        action("aiChat", { label: "聊天", icon: "message-circle" }),
      ];
      return copy(state.settings.actions);
    },
    restart_application: () => null,
    discover_models: () => [],
  };
  return { state, replies };
}

// Opens the chat page on the mock bridge and waits until mount has finished.
export async function openChat(browser, backEnd, { viewport } = {}) {
  const opened = await openPage(browser, "/", { viewport, bridge: { label: "chat", replies: backEnd.replies } });
  await opened.bridge.waitFor((call) => call.kind === "listen" && call.event === "navigation://requested");
  await opened.page.waitForFunction(() => document.querySelector("#settings-panel .settings-scroll") !== null);
  opened.dialogs = [];
  opened.answerDialogs = (accept) => {
    opened.page.removeAllListeners("dialog");
    opened.page.on("dialog", (dialog) => {
      opened.dialogs.push(dialog.message());
      void (accept ? dialog.accept() : dialog.dismiss());
    });
  };
  return opened;
}

export async function openSettings(page) {
  await page.click("#settings-toggle");
  await page.waitForSelector("#settings-panel.is-open");
}

// Closes and opens the settings panel: it renders again from the page's copy.
export async function reopenSettings(page) {
  await page.click("#settings-panel [data-close-panel]");
  await openSettings(page);
}

export async function openHistory(page) {
  await page.click("#history-toggle");
  await page.waitForSelector("#history-panel.is-open");
}

// Waits for the notice to read `text`; returns its kind.
export async function expectToast(page, text) {
  try {
    await page.waitForFunction((expected) => document.querySelector("#toast")?.textContent === expected, text, {
      timeout: 10_000,
    });
  } catch {
    throw new Error(
      `notice ${JSON.stringify(text)} not shown; it reads ${JSON.stringify(await page.textContent("#toast"))}`,
    );
  }
  return page.$eval("#toast", (toast) => (toast.classList.contains("is-error") ? "error" : "normal"));
}

export const invokedCommands = (bridge) => bridge.invokes().map((call) => call.cmd);

export async function screenshot(page, name, selector) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const path = fileURLToPath(new URL(name, ARTIFACTS));
  if (selector) await page.locator(selector).screenshot({ path });
  else await page.screenshot({ path });
}

// Waits until the settings panel's slide has ended.
export async function settled(page) {
  await page.waitForFunction(() => {
    const panel = document.querySelector(".side-panel.is-open");
    const transform = panel && getComputedStyle(panel).transform;
    return transform === "none" || transform === "matrix(1, 0, 0, 1, 0, 0)";
  });
}
