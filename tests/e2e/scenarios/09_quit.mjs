// "退出" in the tray ends the program with status 0 and leaves none of its
// processes behind.
import { existsSync, readFileSync } from 'node:fs';
import { alive, childrenOf, clickTray, poll, processesOf } from '../lib/desktop.mjs';

export const title = 'quit';

export async function run(h, c) {
  const helpers = childrenOf(h.pid);
  await clickTray(h.tray, '退出');
  const status = await poll(() => existsSync(h.statusFile) && readFileSync(h.statusFile, 'utf8').trim(), { timeoutMs: 60000 });
  c.equal(status, '0', 'the program exits with status 0');
  c.equal(processesOf(h.program), [], 'no process of the program is left');
  c.ok(await poll(() => helpers.every((p) => !alive(p)), { timeoutMs: 30000 }),
    'its web and network processes are gone too', helpers.filter(alive));
}
