import { test } from "node:test";
import assert from "node:assert/strict";
import { installDom } from "./support/dom.mjs";
import { el, icon, option } from "../src/shared/dom.js";

test("the DOM builder puts outside text in as text and attribute values only", () => {
  const page = installDom();
  try {
    const hostile = '<img src=x onerror="alert(1)">';
    const node = el(
      "button",
      {
        class: "a b",
        title: hostile,
        "data-id": hostile,
        hidden: true,
        disabled: false,
        name: null,
        dataset: { v: hostile },
      },
      hostile,
      [el("span", { text: hostile }), null, false, undefined],
      icon("x"),
      option(hostile, hostile, { selected: true }),
    );
    assert.equal(node.querySelectorAll("img").length, 0);
    assert.equal(node.title, hostile);
    assert.equal(node.getAttribute("data-id"), hostile);
    assert.equal(node.dataset.v, hostile);
    assert.equal(node.getAttribute("hidden"), "");
    assert.equal(node.hasAttribute("disabled"), false);
    assert.equal(node.hasAttribute("name"), false);
    assert.equal(node.className, "a b");
    assert.deepEqual(
      [...node.childNodes].map((child) => child.nodeName),
      ["#text", "SPAN", "I", "OPTION"],
    );
    assert.equal(node.firstChild.textContent, hostile);
    assert.equal(node.querySelector("span").textContent, hostile);
    assert.equal(node.querySelector("i").getAttribute("aria-hidden"), "true");
    assert.equal(node.querySelector("option").textContent, hostile);
  } finally {
    page.restore();
  }
});
