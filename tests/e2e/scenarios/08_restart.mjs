// Switching the clipboard fallback on in the settings panel restarts the
// program in place: a fresh image under the same process id, with new
// windows, one tray menu and the same shortcut, which still works.
import { clickTray, poll, trayItems, trayMenu, windows, processesOf, xdotool } from '../lib/desktop.mjs';
import { selectPhrase, waitMapped } from '../lib/steps.mjs';

export const title = 'restart';

export async function run(h, c) {
  await clickTray(h.tray, '设置');
  await h.page('chat');
  await h.until('return document.querySelector("#settings-panel.is-open") !== null');
  await h.wd.click(await h.wd.find('label.toggle-row:has(#clipboard-fallback)'));
  const oldWindows = [h.toolbarX, h.chatX];
  const oldTray = h.tray.name;
  await h.wd.click(await h.wd.find('#save-settings'));

  // The old image's windows go away and new ones come.
  const fresh = await poll(async () => {
    const ids = [...await windows('Velnara Toolbar'), ...await windows('Velnara')].map((w) => w.id);
    return ids.length === 2 && ids.every((id) => !oldWindows.includes(id)) ? ids : null;
  }, { timeoutMs: 120000 });
  c.ok(fresh, 'a new toolbar and chat window replace the old ones');

  c.equal(processesOf(h.program), [h.pid], 'the program runs on as one process under its id');
  const items = await poll(async () => {
    const list = await trayItems(processesOf(h.program));
    return list.length && list[0].name !== oldTray ? list : null;
  }, { timeoutMs: 60000 });
  c.equal(items?.length, 1, 'the new image exports one tray menu');
  if (items?.length) h.tray = items[0];
  const capture = (await trayMenu(h.tray))[1]?.label;
  c.equal(capture, '捕获当前选区  Ctrl+Alt+Z', 'the capture entry names the same shortcut');
  const settings = h.settings();
  c.equal([settings?.capture?.shortcut, settings?.capture?.clipboardFallback], ['Ctrl+Alt+Z', true],
    'settings.json keeps the shortcut and has the fallback on');

  await h.findWindows();
  await selectPhrase(h, 'Reviewers read the draft');
  await xdotool('key', '--delay', '40', 'ctrl+alt+z');
  c.ok(await waitMapped(h.toolbarX, true, 30000), 'Ctrl+Alt+Z still maps the toolbar');
}
