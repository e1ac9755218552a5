import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "../support/browser.mjs";
import {
  PROFILE_A,
  PROFILE_B,
  expectToast,
  fakeBackEnd,
  invokedCommands,
  openChat,
  openSettings,
  profile,
  reject,
  reopenSettings,
  settingsDocument,
} from "./panels_fixture.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const twoProfiles = () =>
  settingsDocument({
    models: [
      profile(PROFILE_A, { name: "云端 <b>A</b>", hasCredential: true, credentialId: `model:${PROFILE_A}` }),
      profile(PROFILE_B, { name: "本地", endpoint: "http://127.0.0.1:9/v1/chat/completions", authMode: "none" }),
    ],
  });

const keyState = (page) =>
  page.evaluate(() => [
    document.querySelector("#model-credential").placeholder,
    document.querySelector("#credential-status").textContent,
  ]);

const savedModels = (bridge) => bridge.invokes("save_settings").at(-1).args.settings.models;

test("the select lists profiles as text; the key field shows whether a key is stored", async () => {
  const { page, problems } = await openChat(browser, fakeBackEnd({ settings: twoProfiles() }));
  await openSettings(page);
  const options = await page.$$eval("#settings-model-select option", (list) =>
    list.map((o) => [o.value, o.textContent]),
  );
  assert.deepEqual(options, [
    [PROFILE_A, "云端 <b>A</b>"],
    [PROFILE_B, "本地"],
  ]);
  assert.deepEqual(await keyState(page), ["已安全保存，留空不修改", "已配置"]);
  assert.equal(await page.isDisabled("#delete-model"), false);
  await page.selectOption("#settings-model-select", PROFILE_B);
  assert.deepEqual(await keyState(page), ["输入 API Key", "未配置"]);
  assert.equal(await page.inputValue("#model-endpoint"), "http://127.0.0.1:9/v1/chat/completions");
  assert.equal(await page.inputValue("#model-auth-mode"), "none");
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("adding a profile keeps the select on the stored one and saves the new profile with its key", async () => {
  const backEnd = fakeBackEnd({ settings: twoProfiles() });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.click("#add-model");
  assert.equal(await page.inputValue("#settings-model-select"), PROFILE_A);
  assert.equal(await page.inputValue("#model-name"), "");
  assert.equal(await page.inputValue("#model-temperature"), "0.7");
  assert.equal(await page.isDisabled("#delete-model"), true);
  const newId = await page.$eval("#model-form", (form) => form.dataset.modelId);
  assert.match(newId, /^[0-9a-f-]{36}$/);

  await page.fill("#model-name", "  新模型  ");
  await page.fill("#model-endpoint", "https://b.example/v1");
  await page.fill("#model-id", "m-1");
  await page.fill("#model-temperature", "");
  await page.fill("#model-max-tokens", "2048");
  await page.click(".advanced-settings summary");
  await page.fill("#model-headers", '{"X-Num": 5, "X-On": true}');
  await page.fill("#model-credential", "sk-b");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  const added = savedModels(bridge).at(-1);
  assert.deepEqual(added, {
    id: newId,
    name: "新模型",
    endpoint: "https://b.example/v1",
    model: "m-1",
    temperature: null,
    maxTokens: 2048,
    customHeaders: { "X-Num": "5", "X-On": "true" },
    extraBody: {},
    authMode: "bearerCredential",
    credentialId: null,
    hasCredential: false,
  });
  assert.deepEqual(
    bridge.invokes("set_model_credential").map((c) => c.args.request.modelProfileId),
    [newId],
  );
  // The saved profile stays selected; an empty temperature shows as 0.7 again.
  assert.equal(await page.inputValue("#settings-model-select"), newId);
  assert.equal(await page.inputValue("#model-temperature"), "0.7");
  assert.deepEqual(await keyState(page), ["已安全保存，留空不修改", "已配置"]);
  assert.equal(await page.isDisabled("#delete-model"), false);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("with no profile, the first input makes a draft; an untouched form adds nothing", async () => {
  const backEnd = fakeBackEnd({ settings: settingsDocument({ models: [] }) });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  assert.equal(await page.textContent("#settings-model-select"), "暂无模型");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  assert.deepEqual(savedModels(bridge), []);

  await page.type("#model-name", "x");
  assert.equal(await page.textContent("#settings-model-select"), "未保存的新模型");
  await page.click("#save-settings");
  assert.equal(await expectToast(page, "模型名称、接口地址和模型 ID 不能为空。"), "error");
  assert.equal(bridge.invokes("save_settings").length, 1);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("the form's checks refuse at save with their messages, nothing stored", async () => {
  const backEnd = fakeBackEnd({ settings: twoProfiles() });
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.click(".advanced-settings summary");
  const cases = [
    ["#model-headers", "[1]", "高级设置必须是 JSON 对象。"],
    ["#model-headers", '{"X-Obj": {"a": 1}}', "自定义请求头的值只能是文本、数字或 true/false。"],
    ["#model-headers", '{"X-Null": null}', "自定义请求头的值只能是文本、数字或 true/false。"],
    [
      "#model-extra-body",
      '{"seed": 12345678901234567890}',
      "附加请求体中的整数超出可精确保存的范围（±9007199254740991），请写成字符串。",
    ],
    ["#model-extra-body", "null", "高级设置必须是 JSON 对象。"],
    ["#model-id", "   ", "模型名称、接口地址和模型 ID 不能为空。"],
  ];
  for (const [field, text, message] of cases) {
    await reopenSettings(page);
    await page.fill(field, text);
    await page.click("#save-settings");
    assert.equal(await expectToast(page, message), "error", message);
    assert.equal(await page.inputValue(field), text);
  }
  await reopenSettings(page);
  await page.fill("#model-headers", "  ");
  await page.click("#save-settings");
  await page.waitForFunction(() => document.querySelector("#toast").textContent.includes("JSON"));
  assert.equal(bridge.invokes("save_settings").length, 0);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("a stored extra body, even one beyond exact range, is kept as it is through an unrelated save", async () => {
  const settings = twoProfiles();
  // 2^60 is held exactly, but its literal lies beyond the range typed values may use.
  settings.models[0].extraBody = { top_k: 40, nested: { seed: 2 ** 60 } };
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings }));
  await openSettings(page);
  await page.selectOption("#theme-select", "dark");
  await page.click("#save-settings");
  await expectToast(page, "设置已保存");
  assert.deepEqual(savedModels(bridge)[0].extraBody, { top_k: 40, nested: { seed: 2 ** 60 } });
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("discovery fills the picker, takes the first id for an empty field and shows ids as text", async () => {
  const backEnd = fakeBackEnd({ settings: twoProfiles() });
  backEnd.replies.discover_models = ["m-<b>1</b>", "m-2"];
  const { page, bridge, problems } = await openChat(browser, backEnd);
  await openSettings(page);
  await page.fill("#model-id", "");
  await page.fill("#model-credential", " sk-typed ");
  await page.click("#discover-models");
  assert.equal(await expectToast(page, "已获取 2 个模型"), "normal");
  assert.deepEqual(bridge.invokes("discover_models")[0].args, {
    request: {
      modelProfileId: PROFILE_A,
      endpoint: "https://a.example/v1/chat/completions",
      authMode: "bearerCredential",
      customHeaders: {},
      credential: "sk-typed",
    },
  });
  const options = await page.$$eval("#model-id-options option", (list) =>
    list.map((o) => [o.value, o.textContent, o.disabled]),
  );
  assert.deepEqual(options, [
    ["", "选择已获取的模型 ID（2）", true],
    ["m-<b>1</b>", "m-<b>1</b>", false],
    ["m-2", "m-2", false],
  ]);
  assert.equal(await page.inputValue("#model-id"), "m-<b>1</b>");
  await page.selectOption("#model-id-options", "m-2");
  assert.equal(await page.inputValue("#model-id"), "m-2");

  bridge.replies.discover_models = [];
  await page.click("#discover-models");
  assert.equal(await expectToast(page, "接口未返回模型 ID"), "normal");
  assert.equal(await page.isDisabled("#model-id-options"), true);
  assert.equal(await page.textContent("#model-id-options"), "暂无已获取的模型 ID");

  bridge.replies.discover_models = reject({ code: "invalidInput", message: "自定义请求头无效。" });
  await page.click("#discover-models");
  assert.equal(await expectToast(page, "自定义请求头无效。"), "error");
  assert.equal(await page.isDisabled("#discover-models"), false);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("a stored key is used for discovery only at the endpoint it was stored for", async () => {
  const { page, bridge, problems } = await openChat(browser, fakeBackEnd({ settings: twoProfiles() }));
  await openSettings(page);
  await page.click("#discover-models");
  await expectToast(page, "接口未返回模型 ID");
  assert.equal(bridge.invokes("discover_models")[0].args.request.credential, null);

  await page.fill("#model-endpoint", "https://elsewhere.example/v1");
  await page.click("#discover-models");
  assert.equal(
    await expectToast(page, "已保存的 API Key 只会发送到保存时的接口地址；请先在 API Key 中填写此接口的密钥。"),
    "error",
  );
  assert.equal(bridge.invokes("discover_models").length, 1);

  // No key is involved without authentication.
  await page.selectOption("#model-auth-mode", "none");
  await page.click("#discover-models");
  await expectToast(page, "接口未返回模型 ID");
  assert.equal(bridge.invokes("discover_models").length, 2);

  // A new profile, or a stored one without a key, has no key to keep to its
  // endpoint: the back end is asked, and its answer shown.
  bridge.replies.discover_models = reject({
    code: "aiUnavailable",
    message: "The model credential is not configured.",
  });
  await page.click("#add-model");
  await page.fill("#model-endpoint", "https://new.example/v1");
  await page.selectOption("#model-auth-mode", "bearerCredential");
  await page.click("#discover-models");
  assert.equal(await expectToast(page, "The model credential is not configured."), "error");
  assert.equal(bridge.invokes("discover_models").length, 3);
  assert.equal(bridge.invokes("discover_models")[2].args.request.credential, null);
  await page.selectOption("#settings-model-select", PROFILE_B);
  await page.selectOption("#model-auth-mode", "bearerCredential");
  await page.fill("#model-endpoint", "https://other.example/v1");
  await page.click("#discover-models");
  await expectToast(page, "The model credential is not configured.");
  assert.equal(bridge.invokes("discover_models").length, 4);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test("deleting asks first, stores the settings without the profile, then removes its key", async () => {
  const backEnd = fakeBackEnd({ settings: twoProfiles() });
  const { page, bridge, problems, dialogs, answerDialogs } = await openChat(browser, backEnd);
  await openSettings(page);
  answerDialogs(false);
  await page.click("#delete-model");
  await page.waitForTimeout(100);
  assert.deepEqual(dialogs, ["确认删除这个模型配置？"]);
  assert.equal(bridge.invokes("save_settings").length, 0);

  // A failed save removes nothing: the profile keeps its key.
  answerDialogs(true);
  bridge.replies.save_settings = reject({
    code: "settingsUnavailable",
    message: "Settings could not be loaded or saved.",
  });
  await page.click("#delete-model");
  assert.equal(await expectToast(page, "Settings could not be loaded or saved."), "error");
  assert.equal(bridge.invokes("delete_model_credential").length, 0);
  assert.equal(await page.inputValue("#settings-model-select"), PROFILE_A);

  bridge.replies.save_settings = backEnd.replies.save_settings;
  const before = bridge.invokes().length;
  await page.click("#delete-model");
  await page.waitForFunction(() => document.querySelectorAll("#settings-model-select option").length === 1);
  const sequence = bridge
    .invokes()
    .slice(before)
    .map((call) => call.cmd);
  assert.deepEqual(sequence, ["save_settings", "delete_model_credential"]);
  assert.deepEqual(
    savedModels(bridge).map((p) => p.id),
    [PROFILE_B],
  );
  assert.equal(await page.inputValue("#settings-model-select"), PROFILE_B);

  // A profile without a stored key is removed without touching the key store.
  await page.click("#delete-model");
  await page.waitForFunction(() => document.querySelector("#settings-model-select").textContent === "暂无模型");
  assert.equal(bridge.invokes("delete_model_credential").length, 1);
  assert.equal(await page.isDisabled("#delete-model"), true);
  assert.ok(invokedCommands(bridge).every((cmd) => cmd !== "set_model_credential"));
  assert.deepEqual(problems, []);
  await page.context().close();
});
