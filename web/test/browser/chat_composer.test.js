import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage } from "../support/browser.mjs";
import { chatHost, mounted, MODEL_A, MODEL_B, MODEL_C } from "./chat_support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A 1 by 1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
  "base64",
);
const image = (name) => ({ name, mimeType: "image/png", buffer: PNG });
const height = (page) => page.$eval("#composer-input", (area) => area.getBoundingClientRect().height);

test("composer keys, sizing, and what a send clears", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  const input = page.locator("#composer-input");

  assert.equal(await height(page), 42);
  await input.fill("   \n ");
  await input.press("Enter");
  await input.fill("第一行");
  await input.press("Shift+Enter");
  await input.pressSequentially("第二行");
  assert.equal(await input.inputValue(), "第一行\n第二行");
  await page.evaluate(() => {
    const area = document.querySelector("#composer-input");
    area.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true }),
    );
  });
  await input.fill(Array.from({ length: 12 }, (_, i) => `行 ${i}`).join("\n"));
  assert.equal(await height(page), 132);
  await page.waitForTimeout(100);
  assert.equal(host.invokes("send_chat").length, 0, "white space, Shift+Enter and a composing Enter send nothing");

  await page.setInputFiles("#image-input", [image("a.png"), image("b.png")]);
  await page.waitForFunction(() => document.querySelectorAll(".attachment-chip").length === 2);
  await input.fill("看图");
  await input.press("Control+Enter");
  const stream = await host.nextStream();
  const user = stream.request.messages.at(-1);
  assert.deepEqual(
    user.content.map((part) => part.type),
    ["text", "image_url", "image_url"],
  );
  assert.match(user.content[1].image_url, /^data:image\/png;base64,/);
  assert.equal(user.content[1].detail, "auto");
  assert.equal(
    stream.request.messages[0].content[0].text,
    "你是一个全能的 AI 助手。请提供准确、清晰、有条理的回答，必要时使用 Markdown。",
  );
  assert.equal(await page.textContent("#conversation-title"), "看图");

  // Sent text and images leave at once; what comes while the answer streams stays.
  assert.equal(await input.inputValue(), "");
  assert.equal(await height(page), 42);
  assert.equal(await page.locator(".attachment-chip").count(), 0);
  await input.fill("下一条");
  await page.setInputFiles("#image-input", [image("c.png")]);
  await input.press("Enter");
  await stream.delta("content", "…");
  await stream.complete("看到了");
  await page.waitForSelector("#messages .message-assistant:not(.is-streaming)");
  assert.equal(host.invokes("send_chat").length, 1, "Enter while an answer streams does nothing");
  assert.equal(await input.inputValue(), "下一条");
  assert.equal(await page.locator(".attachment-chip").count(), 1);

  await input.press("Enter");
  const next = await host.nextStream();
  assert.deepEqual(
    next.request.messages.map((m) => m.role),
    ["system", "user", "assistant", "user"],
  );
  assert.deepEqual(
    next.request.messages[3].content.map((part) => part.type),
    ["text", "image_url"],
  );
  await next.complete("好");
  assert.deepEqual(problems, []);
  await page.close();
});

test("image picks: four per pick, and the size refusal", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  await page.setInputFiles(
    "#image-input",
    ["1", "2", "3", "4", "5"].map((n) => image(`${n}.png`)),
  );
  await page.waitForFunction(() => document.querySelectorAll(".attachment-chip").length === 4);
  assert.equal(await page.getAttribute("#toast", "class"), "toast", "the fifth is ignored without a notice");
  assert.deepEqual(await page.$$eval(".attachment-chip img", (imgs) => imgs.map((img) => img.alt)), [
    "待发送图片 1",
    "待发送图片 2",
    "待发送图片 3",
    "待发送图片 4",
  ]);

  await page.setInputFiles("#image-input", [
    { name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(8 * 1024 * 1024 + 1) },
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") },
  ]);
  await page.waitForSelector("#toast.is-visible.is-error");
  assert.equal(await page.textContent("#toast"), "仅支持 8MB 以内的图片。");
  assert.equal(await page.locator(".attachment-chip").count(), 4);

  await page.locator(".attachment-chip").nth(1).locator("button").click();
  assert.deepEqual(await page.$$eval(".attachment-chip img", (imgs) => imgs.map((img) => img.alt)), [
    "待发送图片 1",
    "待发送图片 2",
    "待发送图片 3",
  ]);

  // Images alone: a session titled "图片问答" with image parts only.
  await page.click("#send-button");
  const stream = await host.nextStream();
  assert.deepEqual(
    stream.request.messages.at(-1).content.map((part) => part.type),
    ["image_url", "image_url", "image_url"],
  );
  assert.equal(await page.textContent("#conversation-title"), "图片问答");
  await stream.complete("好");
  assert.deepEqual(problems, []);
  await page.close();
});

test("model picker keys, choice, and the name an answer carries", async () => {
  const host = chatHost();
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  const trigger = page.locator("#model-picker-trigger");
  const focusedValue = () => page.evaluate(() => document.activeElement?.dataset.modelValue ?? null);

  assert.equal(await page.textContent("#model-picker-label"), "Nova 3.5");
  assert.equal(await trigger.getAttribute("title"), "Nova 3.5 · nova-3.5");
  // Names from the settings are text.
  assert.equal(await page.locator("#model-picker-options b").count(), 0);
  assert.equal(await page.locator(".model-picker-option span").nth(1).textContent(), "Nova <b>Lite</b>");

  await trigger.focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedValue(), MODEL_A);
  await page.keyboard.press("End");
  await page.keyboard.press("Enter");
  assert.equal(await page.textContent("#model-picker-label"), "Orbit");
  assert.equal(await page.getAttribute("#model-picker-options", "hidden"), "");

  await trigger.focus();
  await page.keyboard.press("ArrowDown");
  assert.equal(await trigger.getAttribute("aria-expanded"), "true");
  assert.equal(await focusedValue(), MODEL_C, "opens on the selected option");
  await page.keyboard.press("Home");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focusedValue(), MODEL_A, "ArrowUp on the first stays on the first");
  await page.keyboard.press("ArrowDown");
  assert.equal(await focusedValue(), MODEL_B);
  await page.keyboard.press("Escape");
  assert.equal(await trigger.getAttribute("aria-expanded"), "false");
  assert.equal(await page.evaluate(() => document.activeElement.id), "model-picker-trigger");

  // A session on Orbit; choosing Orbit again calls nothing.
  await page.fill("#composer-input", "你好");
  await page.press("#composer-input", "Enter");
  const stream = await host.nextStream();
  assert.equal(stream.request.modelProfileId, MODEL_C);
  const before = host.calls.length;
  await trigger.click();
  await page.locator(`[data-model-value="${MODEL_C}"]`).click();
  await page.waitForTimeout(100);
  assert.equal(host.calls.length, before);

  // Choosing another model while the answer streams stores the session at once;
  // the answer still names the model it was sent to.
  await trigger.click();
  await page.locator(`[data-model-value="${MODEL_A}"]`).click();
  const stored = await host.waitFor((call, i) => i >= before && call.cmd === "upsert_session");
  assert.equal(stored.args.session.modelProfileId, MODEL_A);
  assert.equal(
    stored.args.session.messages.some((m) => m.role === "assistant"),
    false,
  );
  // Streamed text leaves an open menu open; any other redraw closes it, even
  // though the models did not change.
  await trigger.click();
  assert.equal(await trigger.getAttribute("aria-expanded"), "true");
  await stream.delta("content", "你");
  await page.waitForFunction(() =>
    document.querySelector("#messages .message-assistant .message-body")?.textContent.includes("你"),
  );
  assert.equal(await trigger.getAttribute("aria-expanded"), "true");
  await stream.complete("你好！");
  await page.waitForFunction(
    () => document.querySelector("#model-picker-trigger").getAttribute("aria-expanded") === "false",
  );
  assert.equal(await page.getAttribute("#model-picker-options", "hidden"), "");
  const final = await host.waitFor((call, i) => i > host.calls.indexOf(stored) && call.cmd === "upsert_session");
  assert.equal(final.args.session.messages.at(-1).modelName, "Orbit");
  await page.waitForFunction(
    () => document.querySelector("#messages .message-assistant .message-meta strong")?.textContent === "Orbit",
  );

  // Clicking outside closes the menu.
  await trigger.click();
  await page.mouse.click(200, 400);
  assert.equal(await trigger.getAttribute("aria-expanded"), "false");
  assert.deepEqual(problems, []);
  await page.close();
});
