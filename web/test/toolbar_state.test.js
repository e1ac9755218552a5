import { test } from "node:test";
import assert from "node:assert/strict";
import { STALE_SELECTION_TEXT, initialToolbarState, reduceToolbar } from "../src/toolbar/toolbar_state.js";

const selection = (warning) => ({ context: { id: "sel", selection: "text" }, warning });

test("the toolbar's actions, selection and status line follow its actions", () => {
  const held = { ...initialToolbarState({ selection: selection() }), actions: [{ id: "a" }], status: "old" };
  const cases = [
    // [name, action, expected actions, selection, status]
    ["actions listed", { type: "actionsLoaded", actions: [{ id: "b" }] }, [{ id: "b" }], selection(), "old"],
    ["not a list: no actions", { type: "actionsLoaded", actions: { id: "b" } }, [], selection(), "old"],
    ["list failed", { type: "actionsFailed", message: "设置无法读取" }, [], selection(), "设置无法读取"],
    [
      "a capture clears the status",
      { type: "selectionCaptured", selection: selection() },
      [{ id: "a" }],
      selection(),
      "",
    ],
    [
      "a capture's warning is the status",
      { type: "selectionCaptured", selection: selection({ message: "剪贴板未保留" }) },
      [{ id: "a" }],
      selection({ message: "剪贴板未保留" }),
      "剪贴板未保留",
    ],
    ["no selection", { type: "selectionUnavailable", message: "没有选中文字" }, [{ id: "a" }], null, "没有选中文字"],
    ["stale click", { type: "selectionStale" }, [{ id: "a" }], selection(), STALE_SELECTION_TEXT],
    [
      "hand-off failed",
      { type: "handOffFailed", message: "聊天窗口不可用" },
      [{ id: "a" }],
      selection(),
      "聊天窗口不可用",
    ],
  ];
  for (const [name, action, actions, expectedSelection, status] of cases) {
    assert.deepEqual(reduceToolbar(held, action), { actions, selection: expectedSelection, status }, name);
  }
  assert.deepEqual(held.actions, [{ id: "a" }], "the state given is never changed");
  const stale = reduceToolbar(held, { type: "selectionStale" });
  assert.equal(reduceToolbar(stale, { type: "selectionStale" }), stale, "a second stale click changes nothing");
  assert.equal(reduceToolbar(held, { type: "unknown" }), held);
});
