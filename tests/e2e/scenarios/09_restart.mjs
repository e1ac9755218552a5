// Switching the clipboard fallback on in the settings panel restarts the
// program in place: a fresh image under the same process id, with one tray
// menu and the same shortcut, which still works.
import { existsSync } from 'node:fs';
import { alive, childrenOf, clickTray, poll, quiet, trayItems, trayMenu, treeOf, windowInfo, xdotool } from '../lib/desktop.mjs';
import { selectPhrase, waitMapped } from '../lib/steps.mjs';

export const title = 'restart';

export async function run(h, c) {
  await clickTray(h.tray, '设置');
  await h.page('chat');
  await h.until('return document.querySelector("#settings-panel.is-open") !== null');
  // The fallback is on by default: a user switches it off and saves (no
  // restart), then on again, which restarts the program.
  const fallback = async () => {
    await h.wd.click(await h.settled('label.toggle-row:has(#clipboard-fallback)'));
    return h.wd.execute('return document.querySelector("#clipboard-fallback").checked');
  };
  c.equal(await fallback(), false, 'the fallback switch goes off');
  await h.wd.execute('document.querySelector("#toast").textContent = ""');
  await h.wd.click(await h.wd.find('#save-settings'));
  await h.until('return document.querySelector("#toast").textContent !== ""');
  c.equal(h.settings()?.capture?.clipboardFallback, false, 'saved with the fallback off, the program goes on');
  c.equal(await fallback(), true, 'the fallback switch goes on again');
  const oldHelpers = childrenOf(h.pid);
  const oldTray = h.tray.name;
  await h.wd.execute('document.querySelector("#toast").textContent = ""');
  await h.wd.click(await h.wd.find('#save-settings'));
  const toast = await h.until('return document.querySelector("#toast").textContent');
  c.equal(toast, '设置已保存，正在重启以启用跨应用捕获…', 'saving announces the restart');

  // The same process id with a fresh image: a new connection on the session
  // bus exporting one tray menu, and web processes of its own.
  c.equal(h.programProcesses(), [h.pid], 'the program runs on as one process under its id');
  const items = await poll(async () => {
    const list = await trayItems(h.programProcesses());
    return list.length && list.every((i) => i.name !== oldTray) ? list : null;
  }, { timeoutMs: 120000 });
  c.equal(items?.length, 1, 'the new image exports one tray menu from a new bus connection');
  if (items?.length) h.tray = items[0];
  c.ok(await poll(() => {
    const now = childrenOf(h.pid).filter(alive);
    return now.length && now.every((p) => !oldHelpers.includes(p));
  }), 'the new image runs web processes of its own');
  c.ok(await poll(() => oldHelpers.every((p) => !existsSync(`/proc/${p}`))),
    'the old image\'s web processes are gone, none left as a zombie');
  const capture = (await trayMenu(h.tray))[1]?.label;
  c.equal(capture, '捕获当前选区  Ctrl+Alt+Z', 'the capture entry names the same shortcut');
  const settings = h.settings();
  c.equal([settings?.capture?.shortcut, settings?.capture?.clipboardFallback], ['Ctrl+Alt+Z', true],
    'settings.json keeps the shortcut and has the fallback on');

  await h.findWindows();
  c.ok(!(await windowInfo(h.toolbarX)).mapped && !(await windowInfo(h.chatX)).mapped, 'both windows start hidden again');
  // The new image has its grab before it exports its tray menu, but its
  // pages are still loading: a press now would capture while they take the
  // CPU, and a loaded machine then answers past the capture's limits.
  await quiet(() => treeOf([h.pid]));
  await selectPhrase(h, 'Reviewers read the draft');
  await xdotool('key', '--delay', '40', 'ctrl+alt+z');
  c.ok(await waitMapped(h.toolbarX, true, 30000), 'Ctrl+Alt+Z still maps the toolbar');
}
