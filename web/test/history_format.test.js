import { test } from "node:test";
import assert from "node:assert/strict";
import { formatHistoryDate } from "../src/panels/index.js";

test("history rows show the month and day only, in the zh-CN form", () => {
  assert.equal(formatHistoryDate(new Date(2024, 11, 15, 9, 30).getTime()), "12月15日");
  assert.equal(formatHistoryDate(new Date(2025, 0, 3, 23, 59).getTime()), "1月3日");
  // Same day in another year looks alike.
  assert.equal(
    formatHistoryDate(new Date(2019, 11, 15).getTime()),
    formatHistoryDate(new Date(2024, 11, 15).getTime()),
  );
  assert.equal(formatHistoryDate(Number.NaN), "");
});
