import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { JSDOM } from "jsdom";
import { buildPages } from "../build.mjs";

let dist;
before(async () => {
  dist = mkdtempSync(join(tmpdir(), "velnara-dist-"));
  await buildPages(dist);
});
after(() => rmSync(dist, { recursive: true, force: true }));

const asset = (path) => readFileSync(join(dist, path), "utf8");

test("the entry document: language, metas, title, hashed module and sheet with crossorigin, empty root", () => {
  const html = asset("index.html");
  const { document } = new JSDOM(html).window;
  assert.equal(document.documentElement.lang, "zh-CN");
  assert.equal(document.characterSet, "UTF-8");
  assert.equal(document.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1.0");
  assert.equal(document.querySelector('meta[name="color-scheme"]').content, "light dark");
  assert.equal(document.title, "Velnara");

  const scripts = [...document.querySelectorAll("script")];
  assert.equal(scripts.length, 1);
  assert.equal(scripts[0].type, "module");
  assert.ok(scripts[0].hasAttribute("crossorigin"));
  assert.match(scripts[0].getAttribute("src"), /^\/assets\/index-[A-Z0-9]+\.js$/);
  assert.equal(scripts[0].textContent, "");

  const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')];
  assert.equal(sheets.length, 1);
  assert.ok(sheets[0].hasAttribute("crossorigin"));
  assert.match(sheets[0].getAttribute("href"), /^\/assets\/index-[A-Z0-9]+\.css$/);

  assert.equal(document.querySelectorAll("style, [style]").length, 0);
  assert.deepEqual(
    [...document.body.children].map((element) => element.outerHTML),
    ['<div id="app"></div>'],
  );
  for (const path of [scripts[0].getAttribute("src"), sheets[0].getAttribute("href")])
    assert.ok(asset(path).length > 0);
});

test("the toolbar module is split off and shares the main module's code", () => {
  const files = readdirSync(join(dist, "assets"));
  const scripts = files.filter((name) => name.endsWith(".js"));
  const toolbar = scripts.filter((name) => /^toolbar-[A-Z0-9]+\.js$/.test(name));
  assert.equal(toolbar.length, 1);
  const entry = asset(new JSDOM(asset("index.html")).window.document.querySelector("script").getAttribute("src"));
  // loaded on demand only
  assert.ok(entry.includes(`import("./${toolbar[0]}")`));
  assert.ok(!new RegExp(`from\\s*"\\./${toolbar[0]}"`).test(entry));
  // one copy of the bridge and of the toolbar's own code across all scripts
  const holding = (text) => scripts.filter((name) => asset(`assets/${name}`).includes(text));
  assert.equal(holding("state not managed for field").length, 1);
  assert.deepEqual(holding("当前选区已失效"), toolbar);
});

test("the style sheet is one file with every part inlined", () => {
  const sheets = readdirSync(join(dist, "assets")).filter((name) => name.endsWith(".css"));
  assert.equal(sheets.length, 1);
  const css = asset(`assets/${sheets[0]}`);
  assert.ok(!css.includes("@import"));
  assert.match(css, /\.is-hidden[^{]*\{display:none!important\}/);
  assert.match(css, /\.selection-toolbar\{/);
  assert.match(css, /\[data-theme=dark\]/);
});
