// Model profile values as the model form reads and writes them.

export const DEFAULT_ENDPOINT = "https://api.openai.com/v1";
export const DEFAULT_TEMPERATURE_TEXT = "0.7";

export const NUMBER_INVALID = "数值设置无效。";
export const JSON_NOT_OBJECT = "高级设置必须是 JSON 对象。";
export const FIELDS_REQUIRED = "模型名称、接口地址和模型 ID 不能为空。";
export const VERIFY_FAILED = "模型配置保存后校验失败，请重试。";
export const HEADER_VALUE_INVALID = "自定义请求头的值只能是文本、数字或 true/false。";
export const INEXACT_INTEGER = "附加请求体中的整数超出可精确保存的范围（±9007199254740991），请写成字符串。";
export const KEY_FOR_OTHER_ENDPOINT =
  "已保存的 API Key 只会发送到保存时的接口地址；请先在 API Key 中填写此接口的密钥。";

export function newModelProfile(id) {
  return {
    id,
    name: "",
    endpoint: DEFAULT_ENDPOINT,
    model: "",
    temperature: 0.7,
    maxTokens: null,
    customHeaders: {},
    extraBody: {},
    authMode: "bearerCredential",
    credentialId: null,
    hasCredential: false,
  };
}

// Member order counts: both profiles come from the back end's writer.
export function sameProfileIgnoringCredential(a, b) {
  if (a == null || b == null) return false;
  const strip = ({ credentialId, hasCredential, ...rest }) => JSON.stringify(rest);
  return strip(a) === strip(b);
}

export function parseOptionalNumber(text) {
  const trimmed = String(text ?? "").trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) throw new Error(NUMBER_INVALID);
  return value;
}

// The JSON reader's own error for text that is not JSON.
export function parseJsonObject(text) {
  const value = JSON.parse(text);
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    throw new Error(JSON_NOT_OBJECT);
  }
  return value;
}

// Header values become header text; only scalars have one. An object, a list
// or null would otherwise be stored as "[object Object]" or "null".
export function headerTexts(headers) {
  const result = {};
  for (const [name, value] of Object.entries(headers)) {
    if (typeof value === "string") result[name] = value;
    else if ((typeof value === "number" && Number.isFinite(value)) || typeof value === "boolean") {
      result[name] = String(value);
    } else throw new Error(HEADER_VALUE_INVALID);
  }
  return result;
}

// Whether valid JSON text holds an integer literal that a JavaScript number
// cannot hold exactly; reading it would silently round it.
export function hasInexactInteger(jsonText) {
  const source = String(jsonText);
  const limit = BigInt(Number.MAX_SAFE_INTEGER);
  const number = /-?\d+(\.\d+)?([eE][+-]?\d+)?/y;
  for (let i = 0; i < source.length;) {
    const c = source[i];
    if (c === '"') {
      i += 1;
      while (i < source.length && source[i] !== '"') i += source[i] === "\\" ? 2 : 1;
      i += 1;
    } else if (c === "-" || (c >= "0" && c <= "9")) {
      number.lastIndex = i;
      const match = number.exec(source);
      if (match == null) return false;
      if (match[1] === undefined && match[2] === undefined) {
        const digits = BigInt(match[0]);
        if (digits > limit || digits < -limit) return true;
      }
      i = number.lastIndex;
    } else i += 1;
  }
  return false;
}

// The extra-body field at save. Text left as the form showed it keeps the
// stored value untouched; new text holding an integer beyond exact range is
// refused rather than stored rounded.
export function readExtraBody(text, stored) {
  if (stored !== undefined && text === JSON.stringify(stored ?? {}, null, 2)) return stored ?? {};
  const source = text === "" ? "{}" : text;
  const value = parseJsonObject(source);
  if (hasInexactInteger(source)) throw new Error(INEXACT_INTEGER);
  return value;
}

// A stored key is sent only to the endpoint it was stored for: whether the
// profile has a key stored for another endpoint than the one typed. Without
// a stored key the back end answers for itself.
export function storedKeyElsewhere(stored, endpoint) {
  return stored?.hasCredential === true && stored.endpoint !== endpoint;
}
