import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../support/browser.mjs";
import {
  PROFILE_A,
  expectToast,
  fakeBackEnd,
  invokedCommands,
  openChat,
  openHistory,
  screenshot,
  settled,
} from "./panels_fixture.mjs";

const DAY = new Date(2024, 11, 15, 10, 0).getTime();

const summaries = () => [
  {
    id: "aaaaaaaa-0000-4000-8000-000000000001",
    title: '<img src=x onerror="alert(1)">零信任',
    preview: "",
    updatedAtMs: DAY,
    sourceApplication: null,
  },
  {
    id: "aaaaaaaa-0000-4000-8000-000000000002",
    title: "翻译邮件",
    preview: "<b>Dear</b> team",
    updatedAtMs: DAY - 86_400_000 * 30,
    sourceApplication: "Notepad <script>",
  },
];

const session = (id, overrides = {}) => ({
  id,
  title: "翻译邮件",
  modelProfileId: PROFILE_A,
  messages: [
    {
      id: "bbbbbbbb-0000-4000-8000-000000000001",
      role: "user",
      content: [{ type: "text", text: "你好" }],
      displayContent: null,
      hidden: false,
      modelName: null,
      createdAtMs: DAY,
    },
  ],
  variants: [],
  selectedVariantId: null,
  selectionContext: null,
  sourceApplication: null,
  isPrivate: false,
  createdAtMs: DAY,
  updatedAtMs: DAY,
  ...overrides,
});

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("rows show title, preview or 无预览, source or Velnara and the date, all as text", async () => {
  const backEnd = fakeBackEnd({ history: summaries() });
  const { page, problems } = await openChat(browser, backEnd);
  await openHistory(page);
  await page.waitForSelector(".history-row");
  const rows = await page.$$eval(".history-row", (list) =>
    list.map((row) => ({
      id: row.dataset.sessionId,
      title: row.querySelector(".history-title").textContent,
      preview: row.querySelector(".history-preview").textContent,
      meta: row.querySelector(".history-meta").textContent,
    })),
  );
  assert.deepEqual(rows, [
    {
      id: summaries()[0].id,
      title: '<img src=x onerror="alert(1)">零信任',
      preview: "无预览",
      meta: "Velnara · 12月15日",
    },
    { id: summaries()[1].id, title: "翻译邮件", preview: "<b>Dear</b> team", meta: "Notepad <script> · 11月15日" },
  ]);
  assert.equal(
    await page.$$eval("#history-list img, #history-list b, #history-list script", (found) => found.length),
    0,
  );
  await settled(page);
  await screenshot(page, "history-panel.png");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("delete refreshes the list; clear asks first and empties it without reading it again", async () => {
  const backEnd = fakeBackEnd({ history: summaries() });
  const { page, bridge, problems, dialogs, answerDialogs } = await openChat(browser, backEnd);
  await openHistory(page);
  await page.click(".history-row:first-child [data-history-action='delete']");
  await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1);
  assert.deepEqual(
    bridge.invokes("delete_session").map((c) => c.args),
    [{ sessionId: summaries()[0].id }],
  );
  assert.equal(dialogs.length, 0);

  answerDialogs(false);
  await page.click("#clear-history");
  await page.waitForTimeout(100);
  assert.deepEqual(dialogs, ["确认清空全部本地历史记录？"]);
  assert.equal(bridge.invokes("clear_history").length, 0);

  answerDialogs(true);
  const reads = bridge.invokes("list_history").length;
  await page.click("#clear-history");
  await page.waitForSelector("#history-list .empty-state.compact");
  assert.equal(await page.textContent("#history-list"), "暂无历史");
  assert.equal(bridge.invokes("clear_history").length, 1);
  assert.equal(bridge.invokes("list_history").length, reads);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("a row opens its conversation and closes the panel; a vanished one opens nothing", async () => {
  const [first, second] = summaries();
  const backEnd = fakeBackEnd({ history: summaries(), sessions: { [second.id]: session(second.id) } });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openHistory(page);
  await page.click(".history-row:first-child .history-open");
  await bridge.waitFor((c) => c.cmd === "load_session" && c.args.sessionId === first.id);
  await page.waitForTimeout(100);
  assert.equal(await page.textContent("#conversation-title"), "新对话");
  assert.ok(await page.$("#history-panel.is-open"));

  await page.click(".history-row:nth-child(2) .history-open");
  await page.waitForFunction(() => document.querySelector("#conversation-title").textContent === "翻译邮件");
  assert.equal(await page.$("#history-panel.is-open"), null);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("export stores the conversation, then downloads the reply's file as Markdown", async () => {
  const [, second] = summaries();
  const backEnd = fakeBackEnd({
    history: summaries(),
    sessions: { [second.id]: session(second.id), private: session("private", { isPrivate: true }) },
  });
  backEnd.replies.export_session = () => ({ filename: "翻译邮件-20241215.md", markdown: "# 翻译邮件\n\n你好\n" });
  const { page, bridge, problems } = await openChat(browser, backEnd);

  await page.click("#export-chat");
  assert.equal(await expectToast(page, "当前对话尚未保存。"), "error");
  assert.equal(bridge.invokes("export_session").length, 0);

  await openHistory(page);
  await page.click(".history-row:nth-child(2) .history-open");
  await page.waitForFunction(() => document.querySelector("#conversation-title").textContent === "翻译邮件");
  await page.evaluate(() => {
    const create = URL.createObjectURL;
    window.exportedTypes = [];
    URL.createObjectURL = (blob) => {
      window.exportedTypes.push(blob.type);
      return create(blob);
    };
  });
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-chat")]);
  assert.equal(download.suggestedFilename(), "翻译邮件-20241215.md");
  assert.deepEqual(await page.evaluate(() => window.exportedTypes), ["text/markdown;charset=utf-8"]);
  const order = invokedCommands(bridge).filter((cmd) => cmd === "upsert_session" || cmd === "export_session");
  assert.deepEqual(order, ["upsert_session", "export_session"]);
  assert.equal(bridge.invokes("upsert_session")[0].args.session.id, second.id);
  assert.deepEqual(problems, []);
  await page.context().close();
});
