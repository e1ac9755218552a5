// The hand-off between the two real pages in one browser context (shared
// storage), with one mock host delivering the emit to both, as the desktop
// host does.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { createMockHost } from "../support/mock_bridge.js";
import { action, profile } from "./panels_fixture.mjs";

const MODEL = "11111111-1111-4111-8111-111111111111";
const ACTIONS = [
  action("aiExplain", { label: "解释", promptTemplate: "{{selection}}{{context}}" }),
  action("aiTranslate", { label: "翻译", icon: "languages", promptTemplate: "{{selection}}{{context}}" }),
];
const SETTINGS = {
  version: 2,
  theme: "light",
  capture: {
    shortcut: "Ctrl+Alt+Z",
    automaticCapture: false,
    clipboardFallback: true,
    clipboardFallbackWithoutPreservation: false,
    clipboardReplacement: false,
    privateMode: false,
    maxSelectionCharacters: 18000,
    applicationDenylist: [],
  },
  models: [
    profile(MODEL, {
      name: "Loopback",
      endpoint: "http://127.0.0.1:9/v1",
      model: "m-1",
      temperature: null,
      authMode: "none",
    }),
  ],
  actions: ACTIONS,
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("one click reaches the chat page by storage, focus and event, and starts one conversation", async () => {
  const context = await browser.newContext({ viewport: { width: 420, height: 640 }, colorScheme: "light" });
  let chatPage;
  const host = createMockHost({
    replies: {
      list_actions: ACTIONS,
      get_settings: SETTINGS,
      list_history: [],
      upsert_session: null,
      // The shell shows and focuses the chat window.
      show_chat: async () => {
        await chatPage.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
        return null;
      },
      send_chat: async ({ request }) => {
        const ids = { requestId: request.requestId, sessionId: request.sessionId };
        await host.fire(
          "chat://completed",
          { type: "completed", ...ids, content: "好的。", reasoning: "" },
          { label: "chat" },
        );
        return { ...ids, content: "好的。", reasoning: "" };
      },
    },
  });
  try {
    const chat = await openPage(browser, "/", { context, bridge: host, label: "chat" });
    chatPage = chat.page;
    await host.waitFor((call) => call.label === "chat" && call.kind === "listen" && call.event === "action://selected");
    const toolbar = await openPage(browser, "/", {
      context,
      bridge: host,
      label: "toolbar",
      viewport: { width: 380, height: 52 },
    });
    await host.waitFor(
      (call) => call.label === "toolbar" && call.kind === "listen" && call.event === "selection://unavailable",
    );

    const sends = () => host.calls.filter((call) => call.kind === "invoke" && call.cmd === "send_chat");
    const quiet = () => new Promise((resolve) => setTimeout(resolve, 750));
    const capture = (id) => ({
      context: { id, selection: "零信任", context: "", sourceApplication: null, capturedAtMs: Date.now() },
      anchor: { left: 0, top: 0, right: 10, bottom: 10 },
    });

    await host.fire("selection://captured", capture("sel-1"), { label: "toolbar" });
    await toolbar.page.waitForFunction(() => localStorage.getItem("velnara.selection")?.includes("sel-1"));
    await toolbar.page.click('[data-action-id="aiExplain"]');
    await host.waitFor((call) => call.kind === "invoke" && call.cmd === "send_chat");
    await host.waitFor((call) => call.label === "toolbar" && call.kind === "invoke" && call.cmd === "hide_toolbar");
    await quiet();
    assert.equal(sends().length, 1);
    assert.equal(sends()[0].label, "chat");
    assert.equal(await chatPage.evaluate(() => localStorage.getItem("velnara.pendingAction")), null);

    // The same action for the same capture starts nothing; another action does.
    await toolbar.page.click('[data-action-id="aiExplain"]');
    await quiet();
    assert.equal(sends().length, 1);
    await toolbar.page.click('[data-action-id="aiTranslate"]');
    await host.waitFor(() => sends().length === 2);
    await quiet();
    assert.equal(sends().length, 2);

    // A malformed event is ignored without an error.
    await host.fire("action://selected", { action: { id: "aiAsk" }, selection: null }, { label: "chat" });
    await host.fire("action://selected", "not a hand-off", { label: "chat" });
    await quiet();
    assert.equal(sends().length, 2);

    assert.deepEqual(chat.problems, []);
    assert.deepEqual(toolbar.problems, []);
  } finally {
    await context.close();
  }
});
