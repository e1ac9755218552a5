import { test } from "node:test";
import assert from "node:assert/strict";
import { appendDenylistEntry, fallbackSwitchedOn } from "../src/panels/index.js";

test("a deny-list entry is appended to trimmed, non-empty lines unless present in any case", () => {
  assert.equal(appendDenylistEntry("  a.exe \n\n b.exe ", " c.exe "), "a.exe\nb.exe\nc.exe");
  assert.equal(appendDenylistEntry("Notepad.EXE", "notepad.exe"), "Notepad.EXE");
  assert.equal(appendDenylistEntry("", "x.exe"), "x.exe");
  assert.equal(appendDenylistEntry("a.exe", "   "), "a.exe");
});

test("only a switch from off to on counts", () => {
  assert.equal(fallbackSwitchedOn(false, true), true);
  for (const [before, after] of [
    [true, true],
    [true, false],
    [false, false],
    [undefined, true],
  ]) {
    assert.equal(fallbackSwitchedOn(before, after), false);
  }
});
