// The desktop around the program, as the end-to-end runs see it: X windows
// (xwininfo, xdotool), the tray menu on the session bus (gdbus), processes.
import { execFile, spawn } from 'node:child_process';
import { readFileSync, readlinkSync, readdirSync } from 'node:fs';
import { promisify } from 'node:util';

const exec = promisify(execFile);

export async function run(file, args, options = {}) {
  const { stdout } = await exec(file, args, { maxBuffer: 16 << 20, timeout: 60000, ...options });
  return stdout;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it gives a truthy value or `timeoutMs` ends (a slow
// machine starts WebKit slowly); returns the last value.
export async function poll(probe, { timeoutMs = 60000, everyMs = 100 } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try { value = await probe(); } catch { value = undefined; }
    if (value || Date.now() > end) return value;
    await sleep(everyMs);
  }
}

export const xdotool = (...args) => run('xdotool', args.map(String));

// Top-level X windows of a title, with their geometry and map state.
export async function windows(title) {
  const tree = await run('xwininfo', ['-root', '-tree']);
  const found = [];
  for (const line of tree.split('\n')) {
    const m = line.match(/^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/);
    if (m && m[2] === title) found.push({ id: m[1], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
  }
  return found;
}

export async function windowInfo(id) {
  const info = await run('xwininfo', ['-id', id]);
  const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    id,
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State: IsViewable/.test(info),
  };
}

// The X window of `title` whose size matches, once it exists.
export async function findWindow(title, width, height) {
  const list = await poll(async () => {
    const all = await windows(title);
    const match = all.filter((w) => w.width === width && w.height === height);
    return match.length ? match : null;
  });
  if (!list) throw new Error(`no window "${title}" ${width}x${height}`);
  return list[0].id;
}

// The X window that holds the keyboard focus, as a number.
export async function activeWindow() {
  return Number((await xdotool('getactivewindow')).trim());
}

export async function windowPid(id) {
  const out = await run('xprop', ['-id', id, '_NET_WM_PID']);
  const m = out.match(/= (\d+)/);
  return m ? Number(m[1]) : null;
}

// ---- processes ----
// The processes of `executable` that carry `mark` (NAME=VALUE) in the
// environment they were started with. Only processes a run started itself
// (and their children, which inherit it) carry its mark, so another user's
// copy of the same program is never among them, even once its parent is gone.
export function markedProcessesOf(executable, mark) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== executable) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(mark)) pids.push(Number(entry));
    } catch { /* gone or not ours */ }
  }
  return pids;
}

export function childrenOf(pid) {
  const kids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) kids.push(Number(entry));
    } catch { /* gone */ }
  }
  return kids;
}

// `roots` and all their descendants, parents before children.
export function treeOf(roots) {
  const seen = [...roots];
  for (let i = 0; i < seen.length; i += 1) seen.push(...childrenOf(seen[i]).filter((p) => !seen.includes(p)));
  return seen;
}

export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// CPU time used so far by `pids`, in clock ticks.
function cpuTicks(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(fields[11]) + Number(fields[12]);
    } catch { /* gone */ }
  }
  return total;
}

// Waits until the processes `tree()` lists have gone quiet: less than
// `busyTicks` of CPU time in each of `quietPeriods` periods in a row. A program
// that has just started loads its pages for a while (seconds on a loaded
// machine), and a capture made meanwhile competes with that for the CPU.
export async function quiet(tree, { timeoutMs = 60000, periodMs = 500, busyTicks = 5, quietPeriods = 2 } = {}) {
  const end = Date.now() + timeoutMs;
  let last = cpuTicks(tree());
  let calm = 0;
  while (Date.now() < end) {
    await sleep(periodMs);
    const now = cpuTicks(tree());
    calm = now - last < busyTicks ? calm + 1 : 0;
    last = now;
    if (calm >= quietPeriods) return true;
  }
  return false;
}

// Start time of a process in clock ticks since boot: a process started again
// under the same id (exec) keeps it, a new process has its own.
export function startTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
}

// ---- the tray menu on the session bus ----
const gdbus = (...args) => run('gdbus', ['call', '--session', ...args]);

// Every exported tray item of the processes in `pids`: { name, path } pairs.
export async function trayItems(pids) {
  const names = (await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
    '--method', 'org.freedesktop.DBus.ListNames')).match(/':[0-9.]+'/g) ?? [];
  const items = [];
  for (const quoted of names) {
    const name = quoted.slice(1, -1);
    let pid;
    try {
      pid = Number((await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name)).match(/uint32 (\d+)/)[1]);
    } catch { continue; }
    if (!pids.includes(pid)) continue;
    for (const path of await itemPaths(name, '/')) items.push({ name, path, pid });
  }
  return items;
}

async function itemPaths(name, path) {
  let xml;
  try {
    xml = await gdbus('--dest', name, '--object-path', path, '--method', 'org.freedesktop.DBus.Introspectable.Introspect');
  } catch { return []; }
  const found = xml.includes('org.kde.StatusNotifierItem') ? [path] : [];
  for (const [, child] of xml.matchAll(/<node name=\\?"([^"\\]+)\\?"/g)) {
    found.push(...await itemPaths(name, path === '/' ? `/${child}` : `${path}/${child}`));
  }
  return found;
}

// The menu's entries top to bottom: { id, label } with "-" for a separator.
export async function trayMenu(item) {
  const out = await gdbus('--dest', item.name, '--object-path', `${item.path}/Menu`,
    '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []');
  const entries = [];
  for (const [, id, props] of out.matchAll(/<\((\d+), \{([^}]*)\}, @av \[\]\)>/g)) {
    const label = props.match(/'label': <'([^']*)'>/);
    entries.push({ id: Number(id), label: /'type': <'separator'>/.test(props) ? '-' : label ? label[1] : '' });
  }
  return entries;
}

export async function clickTray(item, label) {
  const entry = (await trayMenu(item)).find((e) => e.label === label);
  if (!entry) throw new Error(`no tray entry ${label}`);
  await gdbus('--dest', item.name, '--object-path', `${item.path}/Menu`, '--method', 'com.canonical.dbusmenu.Event',
    '--', String(entry.id), 'clicked', '<"">', '0');
}

// ---- a line-oriented child (the text application) ----
export class LineChild {
  constructor(file, args = [], env = process.env) {
    this.child = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.buffer = '';
    this.waiters = [];
    this.lines = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (d) => {
      this.buffer += d;
      let i;
      while ((i = this.buffer.indexOf('\n')) >= 0) {
        this.lines.push(this.buffer.slice(0, i));
        this.buffer = this.buffer.slice(i + 1);
      }
      while (this.waiters.length && this.lines.length) this.waiters.shift()(this.lines.shift());
    });
  }
  line(timeoutMs = 60000) {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer from the text application')), timeoutMs);
      this.waiters.push((l) => { clearTimeout(timer); resolve(l); });
    });
  }
  ask(command) {
    this.child.stdin.write(command + '\n');
    return this.line();
  }
  stop() {
    this.child.stdin.end();
    this.child.kill();
  }
}
