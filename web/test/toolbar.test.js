import { test, describe, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import { installDom } from "./support/dom.mjs";
import { installMockHost, reject } from "./support/mock_bridge.js";
import { PENDING_ACTION_KEY, SELECTION_KEY, decodePendingAction } from "../src/shared/index.js";
import { STALE_SELECTION_TEXT, mountToolbar } from "../src/toolbar/toolbar.js";

const WINDOW = { x: 100, y: 200, width: 380, height: 52 };
const CAPTURE_CURSOR = { x: 150, y: 220 };
const ACTIONS = [
  { id: "aiExplain", label: "解释", icon: "book-open-text" },
  { id: "aiTranslate", label: "翻译", icon: "languages" },
];
const captured = (id = "sel-1") => ({
  context: { id, selection: "text", context: "", sourceApplication: null, capturedAtMs: Date.now() },
  anchor: { left: 0, top: 0, right: 10, bottom: 10 },
});

const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve();
};

describe("toolbar page", () => {
  let page;
  let fake;
  let cursor;
  let root;

  beforeEach(async () => {
    page = installDom({ url: "http://127.0.0.1/?surface=toolbar" });
    cursor = { ...CAPTURE_CURSOR };
    fake = installMockHost({
      label: "toolbar",
      replies: { list_actions: ACTIONS },
      window: {
        cursorPosition: () => ({ ...cursor }),
        outerPosition: { x: WINDOW.x, y: WINDOW.y },
        outerSize: { width: WINDOW.width, height: WINDOW.height },
      },
    });
    mock.timers.enable({ apis: ["setTimeout"] });
    root = page.document.querySelector("#app");
    await mountToolbar(root);
  });

  afterEach(() => {
    mock.timers.reset();
    fake.uninstall();
    page.restore();
  });

  const hides = () => fake.invokes("hide_toolbar").length;

  async function capture(id) {
    cursor = { ...CAPTURE_CURSOR };
    await fake.fire("selection://captured", captured(id));
    await flush();
  }

  async function idleFor(ms) {
    mock.timers.tick(ms);
    await flush();
  }

  test("the cursor keeps the toolbar only on the window and after moving 2 px", async () => {
    const { x, y, width, height } = WINDOW;
    const cases = [
      ["moved 2 px on x, inside", { x: 152, y: 220 }, true],
      ["moved 2 px on y, inside", { x: 150, y: 222 }, true],
      ["moved 1 px on both axes", { x: 151, y: 221 }, false],
      ["not moved", { x: 150, y: 220 }, false],
      ["left and top edges are inside", { x, y }, true],
      ["last pixel inside", { x: x + width - 1, y: y + height - 1 }, true],
      ["right edge is outside", { x: x + width, y: 220 }, false],
      ["bottom edge is outside", { x: 200, y: y + height }, false],
      ["far away", { x: 900, y: 900 }, false],
    ];
    for (const [name, point, keeps] of cases) {
      await capture(`sel-${name}`);
      const before = hides();
      cursor = point;
      await idleFor(2000);
      assert.equal(hides() - before, keeps ? 0 : 1, name);
      if (keeps) {
        // the wait started again: a cursor gone from the window now hides it
        cursor = { x: 900, y: 900 };
        await idleFor(2000);
        assert.equal(hides() - before, 1, `${name}, second wait`);
      }
    }
  });

  test("a failed window read counts as a cursor away", async () => {
    await capture("sel-a");
    fake.window.outerSize = () => reject("permission denied");
    cursor = { x: 152, y: 220 };
    await idleFor(2000);
    assert.equal(hides(), 1);
  });

  test("pointer movement holds the toolbar until the pointer leaves", async () => {
    await capture("sel-a");
    root.dispatchEvent(new page.window.Event("pointermove", { bubbles: true }));
    await idleFor(10_000);
    assert.equal(hides(), 0);
    root.dispatchEvent(new page.window.Event("mouseleave"));
    await idleFor(1999);
    assert.equal(hides(), 0);
    await idleFor(1);
    assert.equal(hides(), 1);
  });

  test("a capture during the check's reads makes the older check do nothing", async () => {
    await capture("sel-a");
    let answerRead;
    fake.window.cursorPosition = () => new Promise((resolve) => (answerRead = resolve));
    await idleFor(2000);
    assert.equal(typeof answerRead, "function");
    fake.window.cursorPosition = () => ({ ...CAPTURE_CURSOR });
    await fake.fire("selection://captured", captured("sel-b"));
    answerRead({ x: 900, y: 900 });
    await flush();
    assert.equal(hides(), 0);
    await idleFor(2000);
    assert.equal(hides(), 1);
  });

  test("a click with no remembered selection only sets the status line", async () => {
    await fake.fire("selection://unavailable", { reason: "noSelection", message: "没有选中文字" });
    assert.equal(root.querySelector("#toolbar-status").textContent, "没有选中文字");
    fake.calls.length = 0;
    root.querySelector('[data-action-id="aiExplain"]').click();
    await flush();
    assert.equal(root.querySelector("#toolbar-status").textContent, STALE_SELECTION_TEXT);
    assert.deepEqual(fake.calls, []);
    assert.equal(localStorage.getItem(PENDING_ACTION_KEY), null);
  });

  test("a capture is remembered in storage, its warning shown and cleared", async () => {
    const warned = { ...captured("sel-w"), warning: { code: "clipboardNotPreserved", message: "剪贴板未保留" } };
    await fake.fire("selection://captured", warned);
    assert.deepEqual(JSON.parse(localStorage.getItem(SELECTION_KEY)), warned);
    assert.equal(root.querySelector("#toolbar-status").textContent, "剪贴板未保留");
    await capture("sel-x");
    assert.equal(root.querySelector("#toolbar-status").textContent, "");
  });

  test("a failing show_chat keeps the envelope, shows the failure and lets the idle timer run again", async () => {
    await capture("sel-a");
    fake.replies.show_chat = reject({ code: "window", message: "聊天窗口不可用" });
    root.querySelector('[data-action-id="aiTranslate"] span').click();
    await flush();
    assert.equal(root.querySelector("#toolbar-status").textContent, "聊天窗口不可用");
    assert.equal(decodePendingAction(localStorage.getItem(PENDING_ACTION_KEY)).action.id, "aiTranslate");
    assert.equal(
      fake.calls.some((call) => call.kind === "emit"),
      false,
    );
    await idleFor(2000);
    assert.equal(hides(), 1);
  });
});

test("a failing list_actions leaves no buttons and its text in the status line", async () => {
  const page = installDom();
  const fake = installMockHost({
    label: "toolbar",
    replies: { list_actions: reject({ code: "settings", message: "设置无法读取" }) },
  });
  try {
    const root = page.document.querySelector("#app");
    await mountToolbar(root);
    assert.equal(root.querySelectorAll(".toolbar-action").length, 0);
    assert.equal(root.querySelector("#toolbar-status").textContent, "设置无法读取");
  } finally {
    fake.uninstall();
    page.restore();
  }
});
