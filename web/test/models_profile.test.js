import { test } from "node:test";
import assert from "node:assert/strict";
import {
  newModelProfile,
  sameProfileIgnoringCredential,
  parseOptionalNumber,
  parseJsonObject,
} from "../src/panels/index.js";
import { headerTexts, hasInexactInteger, readExtraBody, storedKeyElsewhere } from "../src/panels/model_profile.js";

test("a new profile has the editor's defaults in the record's member order", () => {
  const profile = newModelProfile("id-1");
  assert.deepEqual(Object.keys(profile), [
    "id",
    "name",
    "endpoint",
    "model",
    "temperature",
    "maxTokens",
    "customHeaders",
    "extraBody",
    "authMode",
    "credentialId",
    "hasCredential",
  ]);
  assert.equal(profile.temperature, 0.7);
  assert.equal(profile.authMode, "bearerCredential");
  assert.equal(profile.hasCredential, false);
});

test("optional numbers: empty is null, text that is no finite number is refused", () => {
  assert.equal(parseOptionalNumber("  "), null);
  assert.equal(parseOptionalNumber(" 0.2 "), 0.2);
  assert.equal(parseOptionalNumber("4096"), 4096);
  for (const bad of ["abc", "Infinity", "1e999", "NaN"]) {
    assert.throws(() => parseOptionalNumber(bad), { message: "数值设置无效。" }, bad);
  }
});

test("JSON objects: the reader's message for non-JSON, our own for non-objects", () => {
  assert.deepEqual(parseJsonObject('{"a": 1}'), { a: 1 });
  assert.throws(() => parseJsonObject("   "), SyntaxError);
  assert.throws(() => parseJsonObject("{a:1}"), SyntaxError);
  for (const notObject of ["[]", "null", "3", '"x"']) {
    assert.throws(() => parseJsonObject(notObject), { message: "高级设置必须是 JSON 对象。" }, notObject);
  }
});

test("header values: scalars become text, anything else is refused", () => {
  assert.deepEqual(headerTexts({ "X-N": 5, "X-B": true, "X-S": "v" }), { "X-N": "5", "X-B": "true", "X-S": "v" });
  for (const value of [{ a: 1 }, [1], null]) {
    assert.throws(() => headerTexts({ "X-Bad": value }), { message: /自定义请求头的值/ });
  }
});

test("profiles compare without their credential members, member order counting", () => {
  const a = { ...newModelProfile("p"), name: "n", model: "m" };
  assert.ok(sameProfileIgnoringCredential(a, { ...a, credentialId: "model:p", hasCredential: true }));
  assert.ok(!sameProfileIgnoringCredential(a, { ...a, temperature: null }));
  const { id, ...rest } = a;
  assert.ok(!sameProfileIgnoringCredential(a, { ...rest, id }));
  assert.ok(!sameProfileIgnoringCredential(a, undefined));
});

test("integers beyond exact range are found outside strings only", () => {
  assert.ok(hasInexactInteger('{"seed": 9007199254740993}'));
  assert.ok(hasInexactInteger('{"a": [1, -12345678901234567890]}'));
  assert.ok(!hasInexactInteger('{"seed": 9007199254740991, "f": 1.5e300, "g": 12345678901234567890.5}'));
  assert.ok(!hasInexactInteger('{"s": "12345678901234567890", "k\\"99999999999999999999": 1}'));
});

test("the extra body keeps a stored value the field did not change, and refuses new inexact integers", () => {
  const stored = { seed: 2 ** 60 };
  const shown = JSON.stringify(stored, null, 2);
  assert.equal(readExtraBody(shown, stored), stored);
  assert.deepEqual(readExtraBody("", undefined), {});
  assert.throws(() => readExtraBody('{"seed": 12345678901234567890}', undefined), { message: /超出可精确保存的范围/ });
  assert.throws(() => readExtraBody(shown.replace("}", ', "x": 1}'), stored), { message: /超出可精确保存的范围/ });
  assert.throws(() => readExtraBody("[1]", stored), { message: "高级设置必须是 JSON 对象。" });
});

test("a typed endpoint is refused only when a key is stored for another one", () => {
  const at = "https://a.example/v1/chat/completions";
  const stored = { ...newModelProfile("p"), endpoint: at, hasCredential: true };
  assert.equal(storedKeyElsewhere(stored, at), false);
  assert.equal(storedKeyElsewhere(stored, "https://b.example/v1/chat/completions"), true);
  // No key stored, or no stored profile: the back end answers.
  assert.equal(storedKeyElsewhere({ ...stored, hasCredential: false }, "https://b.example/v1"), false);
  assert.equal(storedKeyElsewhere(undefined, at), false);
});
