import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { ARTIFACTS, launchBrowser, openPage } from "../support/browser.mjs";

const TOOLBAR_VIEWPORT = { width: 380, height: 52 };
const HOSTILE_LABEL = '"><img src=x onerror=alert(1)>';

const actionsWithHostileLabel = [
  { id: "aiExplain", label: "解释", icon: "book-open-text" },
  { id: "aiTranslate", label: "翻译", icon: "languages" },
  { id: "11111111-2222-4333-8444-555555555555", label: HOSTILE_LABEL, icon: "search" },
];

const capturedNow = (id) => ({
  context: { id, selection: "选中的文字", context: "", sourceApplication: null, capturedAtMs: Date.now() },
  anchor: { left: 10, top: 10, right: 50, bottom: 30 },
});

// The platform fonts Chromium used to draw the text of the first match.
async function fontsUsedFor(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  await cdp.send("CSS.enable");
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  await cdp.detach();
  return fonts.map((font) => font.familyName);
}

describe("toolbar page in Chromium", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  test("preview: six built-in actions with icons in the 372 by 44 bar, light palette", async () => {
    const { page, problems, context } = await openPage(browser, "/?surface=toolbar", { viewport: TOOLBAR_VIEWPORT });
    try {
      await page.waitForSelector("button.toolbar-action svg");
      assert.equal(await page.title(), "Velnara - Toolbar");
      const buttons = await page.$$eval("button.toolbar-action", (all) =>
        all.map((button) => ({
          id: button.dataset.actionId,
          label: button.textContent,
          aria: button.getAttribute("aria-label"),
          icon: button.querySelector(":scope > svg")?.getAttribute("data-lucide") ?? null,
        })),
      );
      assert.deepEqual(buttons, [
        { id: "aiExplain", label: "解释", aria: "解释", icon: "book-open-text" },
        { id: "aiTranslate", label: "翻译", aria: "翻译", icon: "languages" },
        { id: "aiSpellCheck", label: "纠错", aria: "纠错", icon: "spell-check" },
        { id: "aiSummary", label: "总结", aria: "总结", icon: "list-collapse" },
        { id: "aiAsk", label: "问答", aria: "问答", icon: "wand-sparkles" },
        { id: "aiChat", label: "聊天", aria: "聊天", icon: "message-circle" },
      ]);

      const look = await page.evaluate(() => {
        const box = (element) => {
          const rect = element.getBoundingClientRect();
          return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
        };
        const bar = document.querySelector(".selection-toolbar");
        const barStyle = getComputedStyle(bar);
        const action = document.querySelector(".toolbar-action");
        const close = document.querySelector("#toolbar-close");
        return {
          bar: box(bar),
          barRole: bar.getAttribute("role"),
          barBackground: barStyle.backgroundColor,
          barBorder: `${barStyle.borderTopWidth} ${barStyle.borderTopStyle} ${barStyle.borderTopColor}`,
          barRadius: barStyle.borderTopLeftRadius,
          barShadow: barStyle.boxShadow !== "none",
          canvas: getComputedStyle(document.documentElement).backgroundColor,
          actionHeight: box(action).height,
          actionColor: getComputedStyle(action).color,
          actionFont: `${getComputedStyle(action).fontSize} ${getComputedStyle(action).fontWeight}`,
          iconColor: getComputedStyle(action.querySelector("svg")).color,
          iconSize: [box(action.querySelector("svg")).width, box(action.querySelector("svg")).height],
          close: box(close),
          closeLabel: close.getAttribute("aria-label"),
          statusShown: getComputedStyle(document.querySelector("#toolbar-status")).display !== "none",
          pageScrolls:
            document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight,
        };
      });
      assert.deepEqual(look, {
        bar: { x: 4, y: 4, width: 372, height: 44 },
        barRole: "toolbar",
        barBackground: "rgb(255, 255, 255)",
        barBorder: "1px solid rgb(227, 231, 236)",
        barRadius: "8px",
        barShadow: true,
        canvas: "rgb(246, 247, 249)",
        actionHeight: 36,
        actionColor: "rgb(105, 113, 128)",
        actionFont: "12px 600",
        iconColor: "rgb(37, 99, 235)",
        iconSize: [16, 16],
        close: { x: 4 + 1 + 4 + 328 + 2 + 2, y: 8, width: 30, height: 36 },
        closeLabel: "关闭工具栏",
        statusShown: false,
        pageScrolls: false,
      });

      const fonts = await fontsUsedFor(page, ".toolbar-action span");
      assert.ok(
        fonts.some((name) => /CJK/.test(name)),
        `labels drawn with ${fonts.join(", ")}`,
      );

      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: fileURLToPath(new URL("toolbar-light.png", ARTIFACTS)) });

      // The palette follows data-theme ("system" follows the system's scheme, light
      // here); is-hidden beats the action's own display rule.
      const themed = await page.evaluate(() => {
        const surface = () => getComputedStyle(document.documentElement).getPropertyValue("--surface").trim();
        const seen = {};
        for (const theme of [null, "light", "dark", "system"]) {
          if (theme === null) document.documentElement.removeAttribute("data-theme");
          else document.documentElement.setAttribute("data-theme", theme);
          seen[theme ?? "none"] = surface();
        }
        document.documentElement.removeAttribute("data-theme");
        const action = document.querySelector(".toolbar-action");
        action.classList.add("is-hidden");
        const hidden = getComputedStyle(action).display;
        action.classList.remove("is-hidden");
        return { ...seen, hidden };
      });
      assert.deepEqual(themed, {
        none: "#ffffff",
        light: "#ffffff",
        dark: "#181b20",
        system: "#ffffff",
        hidden: "none",
      });
      await page.emulateMedia({ colorScheme: "dark" });
      const systemDark = await page.evaluate(() => {
        document.documentElement.setAttribute("data-theme", "system");
        const value = getComputedStyle(document.documentElement).getPropertyValue("--surface").trim();
        document.documentElement.removeAttribute("data-theme");
        return value;
      });
      assert.equal(systemDark, "#181b20");
      await page.emulateMedia({ colorScheme: "light" });

      // Preview has no back end: the click stores the envelope and fails at show_chat.
      await page.click('[data-action-id="aiSummary"]');
      await page.waitForFunction(() => document.querySelector("#toolbar-status").textContent !== "");
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("velnara.pendingAction")));
      assert.equal(stored.version, 1);
      assert.equal(stored.payload.action.id, "aiSummary");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("with the bridge: a click stores, shows the chat, emits, hides, in that order; labels stay text", async () => {
    const { page, problems, bridge, context } = await openPage(browser, "/", {
      viewport: TOOLBAR_VIEWPORT,
      bridge: { label: "toolbar", replies: { list_actions: actionsWithHostileLabel } },
    });
    try {
      await bridge.waitFor((call) => call.kind === "listen" && call.event === "selection://unavailable");
      assert.equal(await page.title(), "Velnara - Toolbar");
      const hostile = page.locator('[data-action-id="11111111-2222-4333-8444-555555555555"]');
      assert.equal(await hostile.locator("span").textContent(), HOSTILE_LABEL);
      assert.equal(await hostile.getAttribute("title"), HOSTILE_LABEL);
      assert.equal(await page.locator("img").count(), 0);

      const selection = capturedNow("sel-click");
      await bridge.fire("selection://captured", selection);
      await page.waitForFunction(() => localStorage.getItem("velnara.selection") !== null);
      bridge.calls.length = 0;

      await page.click('[data-action-id="aiTranslate"]');
      await bridge.waitFor((call) => call.kind === "invoke" && call.cmd === "hide_toolbar");
      const sequence = bridge.calls.filter((call) => call.kind !== "listen" && call.kind !== "window");
      const payload = { action: actionsWithHostileLabel[1], selection };
      const envelope = JSON.stringify({ version: 1, payload });
      assert.deepEqual(sequence, [
        { label: "toolbar", kind: "storage", op: "set", key: "velnara.pendingAction", value: envelope },
        { label: "toolbar", kind: "invoke", cmd: "show_chat", args: {} },
        { label: "toolbar", kind: "emit", event: "action://selected", payload },
        { label: "toolbar", kind: "invoke", cmd: "hide_toolbar", args: {} },
      ]);
      assert.ok(!envelope.includes("\n"));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the surface comes from the query, else the window label, else chat", async () => {
    const cases = [
      ["/?surface=toolbar", "chat", "Velnara - Toolbar"],
      ["/?surface=chat", "toolbar", "Velnara - Chat"],
      ["/?surface=", "toolbar", "Velnara - Chat"],
      ["/", null, "Velnara - Chat"],
      ["/?surface=toolbar", null, "Velnara - Toolbar"],
    ];
    for (const [path, label, title] of cases) {
      const bridge = label ? { label, replies: { list_actions: [] } } : undefined;
      const { page, context } = await openPage(browser, path, { viewport: TOOLBAR_VIEWPORT, bridge });
      try {
        await page.waitForFunction((expected) => document.title === expected, title, { timeout: 15_000 });
        assert.equal(
          await page.locator(".toolbar-root").count(),
          title.endsWith("Toolbar") ? 1 : 0,
          `${path} ${label}`,
        );
      } finally {
        await context.close();
      }
    }
  });

  test("with the bridge: an untouched toolbar hides itself 2,000 ms after the capture", async () => {
    const { page, problems, bridge, context } = await openPage(browser, "/?surface=toolbar", {
      viewport: TOOLBAR_VIEWPORT,
      bridge: { label: "chat", replies: { list_actions: actionsWithHostileLabel } },
    });
    try {
      await bridge.waitFor((call) => call.kind === "listen" && call.event === "selection://unavailable");
      const firedAt = Date.now();
      await bridge.fire("selection://captured", capturedNow("sel-idle"));
      await bridge.waitFor((call) => call.kind === "invoke" && call.cmd === "hide_toolbar", { timeout: 20_000 });
      assert.ok(Date.now() - firedAt >= 1900, `hid after ${Date.now() - firedAt} ms`);
      const reads = bridge.calls.filter((call) => call.kind === "window").map((call) => call.op);
      assert.deepEqual(reads.sort(), ["cursorPosition", "cursorPosition", "outerPosition", "outerSize"]);
      assert.equal(await page.title(), "Velnara - Toolbar");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
