// Chromium for page tests: the system browser driven by playwright-core,
// headless, with the pages served over loopback by server.mjs.
//
//   const browser = await launchBrowser();           // also starts the server
//   const { page, bridge, problems } = await openPage(browser, "/?surface=toolbar", {
//     viewport: { width: 380, height: 52 },          // default 420 by 640
//     bridge: { label: "toolbar", replies: {...} },  // mock host options (mock_bridge.js),
//                                                    // or a host from createMockHost to share;
//                                                    // absent: preview mode (no bridge)
//     label: "chat",                                 // the window label with a shared host
//     theme: "light",                                // the system colour scheme, default light
//     context,                                       // an existing context (shared storage)
//   });
//   ... assert.deepEqual(problems, []);              // console errors, page errors, CSP violations
//   await browser.close();                           // closes the server too
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";
import { createMockHost } from "./mock_bridge.js";

export const CHROMIUM = process.env.VELNARA_CHROMIUM ?? "/usr/bin/chromium";
export const ARTIFACTS = new URL("../../test-artifacts/", import.meta.url);

const FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchBrowser() {
  const server = await startServer();
  let browser;
  try {
    browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
  } catch (error) {
    await server.close();
    throw error;
  }
  const close = browser.close.bind(browser);
  browser.baseUrl = server.url;
  browser.close = async () => {
    await close();
    await server.close();
  };
  return browser;
}

// Reports CSP violations as console errors, so one listener sees them all.
function watchViolations() {
  document.addEventListener("securitypolicyviolation", (event) => {
    console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI} ${event.sample}`);
  });
}

export async function openPage(
  browser,
  path,
  { viewport = { width: 420, height: 640 }, bridge, label, theme = "light", context } = {},
) {
  const ownContext = context ?? (await browser.newContext({ viewport, colorScheme: theme, locale: "zh-CN" }));
  const page = await ownContext.newPage();
  if (context) await page.setViewportSize(viewport);
  const problems = [];
  page.on("console", (message) => {
    // Chromium asks for /favicon.ico by itself; the pages never refer to one.
    if (message.type() !== "error" || message.location().url?.endsWith("/favicon.ico")) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  await page.addInitScript(watchViolations);

  let host = null;
  if (bridge) {
    host = typeof bridge.attach === "function" ? bridge : createMockHost(bridge);
    await host.attach(page, { label: label ?? bridge.label ?? "chat" });
  }
  await page.goto(new URL(path, browser.baseUrl).href);
  return { page, context: ownContext, bridge: host, problems };
}
