// Start: nothing shows but the tray item; its menu has the nine entries and
// the first start writes the default shortcut into a new settings file.
import { windowInfo, trayItems, trayMenu, poll } from '../lib/desktop.mjs';

export const title = 'start';

export async function run(h, c) {
  c.ok(!(await windowInfo(h.toolbarX)).mapped, 'the toolbar window exists unmapped');
  c.ok(!(await windowInfo(h.chatX)).mapped, 'the chat window exists unmapped');

  const items = await poll(async () => ((await trayItems([h.pid])).length ? trayItems([h.pid]) : null));
  c.equal(items?.length, 1, 'one tray item is exported on the session bus');
  h.tray = items?.[0];
  const labels = (await trayMenu(h.tray)).map((e) => e.label);
  c.equal(labels, ['打开 Velnara', '捕获当前选区  Ctrl+Alt+Z', '-', '最近对话', '历史记录', '设置', '恢复自动捕获', '-', '退出'],
    'the tray menu has its nine entries in order');

  const settings = await poll(() => h.settings());
  c.equal(settings?.capture?.shortcut, 'Ctrl+Alt+Z', 'settings.json is created with the shortcut Ctrl+Alt+Z');
}
