// The history panel from the tray lists the stored conversation; export
// writes its Markdown into the download directory.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { clickTray, poll } from '../lib/desktop.mjs';
import { pageShot } from '../lib/steps.mjs';
import { phrase } from './03_toolbar.mjs';
import { answer } from './04_explain.mjs';

export const title = 'history and export';

export async function run(h, c) {
  await clickTray(h.tray, '历史记录');
  await h.page('chat');
  c.ok(await h.until('return document.querySelector("#history-panel.is-open") !== null'), 'the history panel opens');
  const rows = await h.until(`const rows = [...document.querySelectorAll('#history-list .history-row')];
    return rows.length ? rows.map((r) => r.textContent) : null`);
  c.equal(rows?.length, 1, 'it lists one conversation');
  c.ok(rows?.[0]?.includes('Velnara e2e notes') || rows?.[0]?.includes(phrase.slice(0, 20)),
    'the row shows the conversation', rows);
  await h.settled('#history-list .history-row');
  await pageShot(h, 'history-panel');

  await h.wd.click(await h.settled('#history-panel [data-close-panel]'));
  await h.until('return document.querySelector("#history-panel.is-open") === null');
  await h.wd.click(await h.wd.find('#export-chat'));
  const file = await poll(() => readdirSync(h.downloads).find((n) => n.endsWith('.md')), { timeoutMs: 30000 });
  c.ok(file, 'export writes a Markdown file into the download directory', readdirSync(h.downloads));
  if (file) {
    const markdown = await poll(() => {
      const text = readFileSync(path.join(h.downloads, file), 'utf8');
      return text.includes(answer) ? text : null;
    }, { timeoutMs: 10000 });
    c.ok(markdown && markdown.includes(phrase), 'the file holds the selected text and the answer');
  }
  await darkTheme(h, c);
}

// The dark theme, chosen and saved in the settings panel, for the picture.
export async function darkTheme(h, c) {
  await clickTray(h.tray, '设置');
  await h.page('chat');
  await h.until('return document.querySelector("#settings-panel.is-open") !== null');
  await h.settled('#theme-select');
  await h.wd.click(await h.wd.find('#theme-select option[value="dark"]'));
  await h.wd.click(await h.wd.find('#save-settings'));
  c.ok(await h.until('return document.documentElement.dataset.theme === "dark"'), 'the saved dark theme applies to the chat page');
  c.equal(h.settings()?.theme, 'dark', 'settings.json holds the dark theme');
  await clickTray(h.tray, '打开 Velnara');
  await h.until('return document.querySelector(".side-panel.is-open") === null');
  await h.wd.execute('document.querySelector("#messages").scrollTop = 0');
  await pageShot(h, 'chat-dark');
}
