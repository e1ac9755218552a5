// "退出" in the tray ends the program with status 0 and leaves none of its
// processes behind.
import { existsSync, readFileSync } from 'node:fs';
import { alive, childrenOf, clickTray, poll } from '../lib/desktop.mjs';

export const title = 'quit';

export async function run(h, c) {
  const helpers = childrenOf(h.pid);
  await clickTray(h.tray, '退出');
  const status = await poll(() => existsSync(h.statusFile) && readFileSync(h.statusFile, 'utf8').trim(), { timeoutMs: 60000 });
  c.equal(status, '0', 'the program exits with status 0');
  const left = (await poll(() => h.programProcesses().length === 0, { timeoutMs: 30000 })) ? [] : h.programProcesses();
  c.ok(left.length === 0, 'no process of the program is left',
    left.map((p) => `${p}: ${readFileSync(`/proc/${p}/stat`, 'utf8').slice(0, 80)} ${readFileSync(`/proc/${p}/cmdline`, 'utf8')}`));
  c.ok(await poll(() => helpers.every((p) => !alive(p)), { timeoutMs: 30000 }),
    'its web and network processes are gone too', helpers.filter(alive));
}
