import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { launchBrowser, openPage, ARTIFACTS } from "../support/browser.mjs";
import { reject } from "../support/mock_bridge.js";
import { askFromHandOff, chatHost, handOff, mounted } from "./chat_support.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
  mkdirSync(ARTIFACTS, { recursive: true });
});
after(async () => {
  await browser?.close();
});

const HOSTILE = [
  '<style>.message{display:none}</style><iframe src="https://example.invalid/"></iframe>',
  '<form action="https://example.invalid/"><input id="composer-input" value="shadow"></form>',
  '<input id="model-endpoint" value="https://example.invalid/v1">',
  '<button data-message-action="delete">删除</button> <button data-message-action="replace">替换</button>',
  '<span class="variant-tab" data-variant-id="x">1</span> <p id="toast" class="message-actions" name="n" data-x="1">p</p>',
  '<img src="x" onerror="document.title=\'owned\'"> <img src="https://example.invalid/a.png">',
  "[js](javascript:alert(1)) [site](https://example.invalid/page)",
  '<svg><circle r="5"></circle></svg><math><mi>x</mi></math>',
  // Cut out, a removed element must not join a "<" to what follows into a tag.
  '<<svg></svg>img src=x onerror="document.title=\'joined\'"> <<svg></svg>a href="tel:+200">j</a>',
].join("\n\n");

test("a hostile answer is inert: no controls, ids or actions, and clicks on it do nothing", async () => {
  const host = chatHost({
    replies: { copy_text: null, replace_selection: { method: "clipboardCopy", replaced: false, message: "m" } },
  });
  const { page, problems, stream } = await askFromHandOff(browser, host);
  await stream.delta("content", HOSTILE);
  await stream.complete(HOSTILE, HOSTILE);
  await page.waitForSelector("#messages .message-assistant:not(.is-streaming)");
  await page.click("#messages .message-assistant details.reasoning summary");

  const found = await page.evaluate(() => {
    const list = document.querySelector("#messages");
    const ownActions = (node) =>
      node.parentElement?.classList.contains("message-actions") &&
      node.parentElement.parentElement?.parentElement === list;
    return {
      controls: list.querySelectorAll("input, textarea, select, form, iframe, style, svg:not(.lucide), math").length,
      ids: list.querySelectorAll("[id]").length,
      foreignActions: [...list.querySelectorAll("[data-message-action]")].filter((node) => !ownActions(node)).length,
      bodyAttributes: [...list.querySelectorAll(".message-body *, .reasoning-body *")]
        .flatMap((node) => [...node.attributes].map((a) => a.name))
        .filter((name) => !["href", "src", "alt", "title"].includes(name)),
      images: list.querySelectorAll(".message-body img").length,
      hrefs: [...list.querySelectorAll(".message-body a[href]")].map((a) => a.getAttribute("href")),
      composer: document.getElementById("composer-input") === document.querySelector("footer textarea"),
    };
  });
  assert.deepEqual(found, {
    controls: 0,
    ids: 0,
    foreignActions: 0,
    bodyAttributes: [],
    images: 0,
    hrefs: ["https://example.invalid/page"],
    composer: true,
  });

  const mark = host.calls.length;
  const url = page.url();
  const clicked = await page.evaluate(() => {
    const nodes = [...document.querySelectorAll("#messages .message-body *, #messages .reasoning-body *")];
    nodes.forEach((node) => node.click());
    return nodes.length;
  });
  assert.ok(clicked > 10);
  await page.waitForTimeout(300);
  assert.deepEqual(host.calls.slice(mark), []);
  assert.equal(page.url(), url);
  assert.equal(await page.title(), "Velnara - Chat");
  assert.equal(await page.getAttribute("#toast", "class"), "toast");
  assert.equal(await page.locator("#messages .message").count(), 2);
  assert.deepEqual(problems, []);
  await page.close();
});

// Raw HTML as models write it: ordinary words that look like handler or style
// names, a style attribute to drop, and two mutation-XSS fragments that must
// vanish without taking the rest of the answer with them.
const RAW_HTML = [
  ["<p>Code style matters</p>", "p", "Code style matters"],
  ["<div>This is only a test</div>", "div", "This is only a test"],
  [
    "<details><summary>Once</summary>once the build is done, onward</details>",
    "details",
    "Onceonce the build is done, onward",
  ],
  [
    'A <span style="color:red">red</span> word and <b onclick="document.title=1" title="t">bold</b> text.',
    "span",
    "red",
  ],
  ['<p title="x"onmouseover="document.title=2" style = "position:fixed">glued</p>', "p[title]", "glued"],
  ["<style>.message{display:none}</style>\n\nstyle gone", null, "style gone"],
  // Left open, a comment, an attribute quote or svg hides nothing after its block.
  ["<div>open <!-- never closed", null, "open"],
  ['<div title="never closed>hidden', null, ""],
  [
    '<svg><style>.message{display:none}</style><script>document.title=5</script><g onload="document.title=6">',
    null,
    "",
  ],
  ["x <svg><desc><p>in svg</p></desc><p>after svg</p>", null, "after svg"],
  // Form controls go, their words stay.
  ["<textarea>kept text</textarea> and <select><option>A</option></select> end", null, "kept text and A end"],
  [
    '<math><mtext><table><mglyph><style><!--</style><img title="--&gt;&lt;img src=1 onerror=document.title=3&gt;">',
    null,
    "",
  ],
  [
    '<math><mtext><h1><a><h6></a></h6><mglyph><svg><mtext><style><a title="</style><img src onerror=document.title=4>"></style></h1>',
    null,
    "",
  ],
];

test("raw HTML in an answer is shown cleaned, never as tag text", async () => {
  const { page, problems, stream } = await askFromHandOff(browser);
  const answer = RAW_HTML.map(([html], n) => `${html}\n\nafter ${n}`).join("\n\n");
  const shown = () =>
    page.evaluate(() => {
      const body = document.querySelector("#messages .message-assistant:last-of-type .message-body");
      return {
        text: body.textContent,
        forbidden: body.querySelectorAll("[style], style, math, svg, img, [onclick], [onmouseover], [onerror]").length,
        elements: [...body.children].map((node) => node.tagName.toLowerCase()),
        html: body.innerHTML,
      };
    });
  for (const [step, render] of [
    ["streamed", () => stream.delta("content", answer)],
    ["completed", () => stream.complete(answer)],
  ]) {
    await render();
    if (step === "completed") await page.waitForSelector("#messages .message-assistant:not(.is-streaming)");
    else
      await page.waitForFunction(
        (last) =>
          document.querySelector("#messages .is-streaming .message-body")?.textContent.includes(`after ${last}`),
        RAW_HTML.length - 1,
      );
    const found = await shown();
    assert.equal(found.forbidden, 0, `${step}: ${found.html}`);
    assert.ok(!/[<>]/.test(found.text), `${step}: no tag text in ${JSON.stringify(found.text)}`);
    for (const [n, [, selector, text]] of RAW_HTML.entries()) {
      assert.ok(found.text.includes(`after ${n}`), `${step}: the text after fragment ${n} is shown`);
      if (!selector) {
        assert.ok(found.text.includes(text), `${step}: ${JSON.stringify(text)} is shown`);
      } else {
        const element = await page
          .$eval(`#messages .message-assistant:last-of-type .message-body ${selector}`, (node) => node.textContent)
          .catch(() => null);
        assert.equal(element, text, `${step}: ${selector}`);
      }
    }
    assert.ok(found.text.includes("style gone"));
  }
  assert.equal(await page.title(), "Velnara - Chat");
  assert.deepEqual(problems, []);
  await page.close();
});

test("outside the shell the page shows the sample conversation", async () => {
  const { page, problems } = await openPage(browser, "/");
  await page.waitForSelector("#messages .message-assistant");
  assert.equal(await page.evaluate(() => "__VELNARA__" in window), false);
  assert.equal(await page.textContent("#conversation-title"), "零信任架构");
  assert.equal(await page.textContent("#model-picker-label"), "Nova 3.5");
  assert.equal((await page.textContent("#messages .message-user .message-body")).trim(), "零信任架构是什么意思？");
  assert.match(
    await page.textContent("#messages .message-assistant .message-body"),
    /^零信任架构的核心原则是 从不默认信任，始终验证。/,
  );
  assert.equal(await page.textContent("#messages .message-assistant .message-body strong"), "从不默认信任，始终验证");
  assert.deepEqual(await page.$$eval(".variant-tab", (tabs) => tabs.map((t) => t.getAttribute("aria-selected"))), [
    "false",
    "true",
  ]);
  assert.match(await page.textContent("#messages .reasoning-body"), /先给出核心定义，再补充访问控制的关键条件。/);
  await page.click(".variant-tab >> text=1");
  assert.equal(
    (await page.textContent("#messages .message-assistant .message-body")).trim(),
    "零信任强调持续验证、最小权限和动态授权，不因网络位置而默认可信。",
  );
  await page.waitForSelector("#toast.is-visible.is-error"); // storing has no back end here
  await page.screenshot({ path: fileURLToPath(new URL("chat-preview-420x640.png", ARTIFACTS)) });
  assert.deepEqual(problems, []);
  await page.close();
});

test("frame: window tools, dragging, capture notices and tray navigation", async () => {
  const host = chatHost();
  host.window.setAlwaysOnTop = reject("permission denied: set_always_on_top");
  const { page, problems } = await openPage(browser, "/", { bridge: host });
  await mounted(page);
  const since = (mark, kind) =>
    host.calls
      .slice(mark)
      .filter((call) => call.kind === kind)
      .map((call) => call.op ?? call.cmd);

  let mark = host.calls.length;
  await page.click("#pin-window");
  await page.waitForSelector("#toast.is-visible.is-error");
  assert.equal(await page.textContent("#toast"), "permission denied: set_always_on_top");
  assert.equal(await page.getAttribute("#pin-window", "aria-pressed"), "true");
  assert.match(await page.getAttribute("#pin-window", "class"), /is-active/);
  assert.deepEqual(
    host.calls.slice(mark).filter((c) => c.kind === "window"),
    [{ label: "chat", kind: "window", op: "setAlwaysOnTop", value: true }],
  );

  mark = host.calls.length;
  await page.dblclick(".brand-name");
  await page.click("#maximize-window");
  await page.waitForTimeout(200);
  assert.deepEqual(
    since(mark, "window"),
    ["startDragging", "toggleMaximize", "toggleMaximize"],
    "only the first press of a double click drags",
  );

  mark = host.calls.length;
  await page.click("#minimize-window");
  await page.click("#close-window");
  await host.waitFor((call, i) => i >= mark && call.cmd === "exit_application");
  assert.deepEqual(since(mark, "invoke"), ["hide_chat_to_tray", "exit_application"]);

  const captured = {
    ...handOff().selection,
    warning: { code: "clipboardNotPreserved", message: "剪贴板内容未能恢复。" },
  };
  await host.fire("selection://captured", captured);
  assert.equal(await page.textContent("#toast"), "剪贴板内容未能恢复。");
  assert.equal(await page.getAttribute("#toast", "class"), "toast is-visible");
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem("velnara.selection"))), captured);
  await host.fire("selection://unavailable", {
    reason: "clipboardUnavailable",
    message: "无法读取选区。",
    diagnostic: { phase: "openClipboard", nativeCode: "0x5" },
  });
  assert.equal(await page.textContent("#toast"), "无法读取选区。 [openClipboard · 0x5]");

  await host.fire("navigation://requested", { target: "recent" });
  await page.waitForSelector("#history-panel.is-open");
  assert.equal(await page.textContent("#toast"), "暂无历史对话");
  await host.fire("navigation://requested", { target: "chat" });
  await page.waitForSelector("#history-panel:not(.is-open)");
  assert.equal(await page.locator(".side-panel.is-open").count(), 0);
  assert.deepEqual(problems, []);
  await page.close();
});

test("screenshots in the light and the dark theme", async () => {
  for (const theme of ["light", "dark"]) {
    const host = chatHost({ theme });
    const { page, problems } = await openPage(browser, "/", { bridge: host, viewport: { width: 420, height: 640 } });
    await mounted(page);
    await host.fire("action://selected", handOff({ selection: "零信任架构" }));
    const first = await host.nextStream();
    await first.complete(
      [
        "**零信任**的三条原则：",
        "",
        "1. 持续验证",
        "2. 最小权限",
        "3. 假设已被入侵",
        "",
        "| 项目 | 传统 | 零信任 |",
        "|---|---|---|",
        "| 边界 | 网络 | 身份 |",
        "",
        "```bash",
        'curl -H "Authorization: Bearer $TOKEN" https://api.example.com',
        "```",
      ].join("\n"),
      "先列原则，再对比。",
    );
    await page.fill("#composer-input", "再简短一点");
    await page.press("#composer-input", "Enter");
    const second = await host.nextStream();
    await second.delta("reasoning", "压缩成一句。");
    await second.delta("content", "从不默认信任，");
    await page.fill("#composer-input", "还有一个问题");
    await page.waitForFunction(() =>
      document.querySelector("#messages .is-streaming .message-body")?.textContent.includes("从不默认信任"),
    );
    await page.waitForTimeout(250);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await page.screenshot({ path: fileURLToPath(new URL(`chat-${theme}-420x640.png`, ARTIFACTS)) });
    await second.complete("从不默认信任，始终验证。");
    assert.deepEqual(problems, []);
    await page.close();
  }
});

// A word longer than the line, in the answer and in its reasoning: one the
// style alone wraps and one long enough to be given <wbr> points and cut into
// stretches of their own. Neither runs out of the column, and a selection of
// either reads as the text, the long one without a space or line end added.
test("long unbroken words wrap inside the column in the answer and its reasoning, and select as they are", async () => {
  const { page, problems, stream } = await askFromHandOff(browser);
  const run = "0123456789abcdef".repeat(900);
  const text = `${"s".repeat(200)}\n\n${run}`;
  await stream.delta("reasoning", text);
  await stream.delta("content", text);
  await stream.complete(text, text);
  await page.waitForSelector("#messages .message-assistant:not(.is-streaming)");
  await page.click("#messages .message-assistant details.reasoning summary");
  const bodies = await page.evaluate(() => {
    const right = document.querySelector("#messages").getBoundingClientRect().right;
    const selection = getSelection();
    return [...document.querySelectorAll("#messages .message-assistant :is(.message-body, .reasoning-body)")].map(
      (body) => {
        selection.selectAllChildren(body);
        return {
          name: body.className,
          overflows: [...body.querySelectorAll("p")].some(
            (p) => p.scrollWidth > p.clientWidth || p.getBoundingClientRect().right > right,
          ),
          selected: selection.toString().replace(/\s/g, ""),
          run: (selection.selectAllChildren(body.lastElementChild), selection.toString()),
          parts: body.querySelectorAll(".run-part").length,
        };
      },
    );
  });
  assert.equal(bodies.length, 2);
  for (const body of bodies) {
    assert.equal(body.overflows, false, body.name);
    assert.equal(body.selected, text.replace(/\s/g, ""), body.name);
    assert.equal(body.run, run, body.name);
    assert.equal(body.parts, 3, body.name);
  }
  await page.evaluate(() => getSelection().removeAllRanges());
  await page.screenshot({ path: fileURLToPath(new URL("chat-long-word-420x640.png", ARTIFACTS)) });
  assert.deepEqual(problems, []);
  await page.close();
});

// The stretches of a long word count at an estimated height until they are
// laid out, here all at once by selecting the answer: the list at its end
// stays there, and a list scrolled up keeps what is in view where it was.
test("a long word's stretches taking their height keep the list's end or its view in place", async () => {
  for (const following of [true, false]) {
    const { page, problems, stream } = await askFromHandOff(browser);
    const run = "0123456789abcdef".repeat(8000);
    await stream.complete(run);
    await page.waitForFunction(
      (length) =>
        document.querySelector("#messages .message-assistant:not(.is-streaming) .message-body")?.textContent.trim()
          .length === length,
      run.length,
    );
    const frames = () =>
      page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await frames();
    if (!following) {
      await page.evaluate(() => {
        const list = document.querySelector("#messages");
        list.scrollTop = list.scrollHeight / 2;
      });
      await frames();
      await frames();
    }
    // A stretch in view, and where it is.
    const before = await page.evaluate(() => {
      const list = document.querySelector("#messages");
      const view = list.getBoundingClientRect();
      const parts = [...list.querySelectorAll(".run-part")];
      // At the end only the run's last pieces may be in view: any stretch then.
      const index = Math.max(
        0,
        parts.findIndex((part) => part.getBoundingClientRect().bottom > view.top + 10),
      );
      return { index, top: parts[index].getBoundingClientRect().top, height: list.scrollHeight };
    });
    await page.evaluate(() =>
      getSelection().selectAllChildren(document.querySelector("#messages .message-assistant .message-body")),
    );
    await frames();
    await frames();
    const after = await page.evaluate((index) => {
      const list = document.querySelector("#messages");
      return {
        top: list.querySelectorAll(".run-part")[index].getBoundingClientRect().top,
        height: list.scrollHeight,
        gap: list.scrollHeight - list.scrollTop - list.clientHeight,
      };
    }, before.index);
    assert.notEqual(after.height, before.height, "the stretches took a height other than the estimate");
    if (following) assert.ok(after.gap <= 1, `the list ends ${after.gap} px above its end`);
    else assert.ok(Math.abs(after.top - before.top) <= 1, `the view moved by ${after.top - before.top} px`);
    assert.deepEqual(problems, []);
    await page.close();
  }
});
