// The program under test and everything around it: WebKitWebDriver starting
// the real program with the automation switch, the loopback AI server, the
// text application, and the paths of a fresh user's files.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync, chmodSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { AiServer } from './ai_server.mjs';
import { WebDriver } from './webdriver.mjs';
import { LineChild, findWindow, poll, markedProcessesOf, run, treeOf } from './desktop.mjs';

async function freePort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

export class Harness {
  constructor({ program, textApp, outDir }) {
    this.program = program;
    this.textAppPath = textApp;
    this.outDir = outDir;
    this.work = path.join(outDir, 'work');
    mkdirSync(this.work, { recursive: true });
    this.configDir = path.join(process.env.XDG_CONFIG_HOME, 'com.velnara.desktop');
    this.settingsPath = path.join(this.configDir, 'settings.json');
    this.historyPath = path.join(this.configDir, 'history.sqlite3');
    this.downloads = path.join(process.env.HOME, 'Downloads');
    this.statusFile = path.join(this.work, 'exit-status');
    // Every process this run starts inherits this mark; the run finds its
    // program by it and ends nothing else.
    this.runId = randomUUID();
    this.ai = new AiServer();
    this.shots = [];
  }

  // The driver starts a wrapper that records the program's exit status (the
  // driver is the parent, so nobody else could wait for it); the waiting shell
  // lives in a session of its own, so that the driver ending its session
  // cannot take it down before the program has ended.
  #writeWrapper() {
    const wrapper = path.join(this.work, 'velnara-under-test');
    writeFileSync(wrapper, `#!/bin/sh
setsid sh -c '"$0" "$@"; echo $? >"${this.statusFile}"' "${this.program}" "$@" &
wait $!
`);
    chmodSync(wrapper, 0o755);
    return wrapper;
  }

  async start() {
    await this.ai.start();
    this.textApp = new LineChild(this.textAppPath);
    if ((await this.textApp.line()) !== 'ready') throw new Error('the text application did not start');
    this.textAppWindow = Number((await run('xdotool', ['search', '--name', '^Velnara e2e notes$'])).trim().split('\n')[0]);

    const port = await freePort();
    this.driver = spawn('WebKitWebDriver', ['--host=127.0.0.1', `--port=${port}`], {
      env: { ...process.env, VELNARA_AUTOMATION: '1', VELNARA_E2E_RUN: this.runId },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.driverLog = '';
    this.driver.stderr.on('data', (d) => { this.driverLog += d; });
    const base = `http://127.0.0.1:${port}`;
    await poll(async () => (await fetch(`${base}/status`)).ok);
    this.wd = new WebDriver(base);
    await this.wd.newSession(this.#writeWrapper());

    this.pid = await poll(() => this.programProcesses()[0]);
    await this.findWindows();
    // Both pages mounted: the chat page subscribes to the tray's navigation
    // while it mounts, and a navigation sent before that is not seen.
    await this.page('toolbar');
    await this.until('return document.querySelectorAll(".toolbar-action").length > 0');
    await this.page('chat');
    await this.until('return document.querySelector("#settings-panel #save-settings") !== null');
  }

  // X windows and WebDriver handles of the toolbar and the chat window.
  async findWindows() {
    this.toolbarX = await findWindow('Velnara Toolbar', 380, 52);
    this.chatX = await findWindow('Velnara', 420, 640);
  }

  async driverHandles() {
    const handles = {};
    for (const h of await this.wd.handles()) {
      await this.wd.switchTo(h);
      const label = await poll(() => this.wd.execute('return window.__VELNARA__ ? window.__VELNARA__.label : null'));
      handles[label] = h;
    }
    this.handles = handles;
    return handles;
  }

  async page(label) {
    if (!this.handles) await this.driverHandles();
    await this.wd.switchTo(this.handles[label]);
  }

  // Calls a command from the current page through the real bridge.
  invoke(cmd, args = {}) {
    return this.wd.executeAsync(
      'const done = arguments[arguments.length - 1];'
      + 'window.__VELNARA__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ err: e }));',
      [cmd, args]);
  }

  // Waits until `script` (a function body run in the current page) returns a truthy value.
  async until(script, args = [], timeoutMs = 60000) {
    let last;
    const value = await poll(async () => {
      try { return await this.wd.execute(script, args); } catch (e) { last = e; throw e; }
    }, { timeoutMs, everyMs: 100 });
    if (!value && last) console.log(`# last failure of ${script.slice(0, 60)}: ${last.message}`);
    return value;
  }

  // Waits until a panel has slid in: the element lies inside the viewport
  // and stays where it is; returns its WebDriver id.
  async settled(css) {
    let last = '';
    const ok = await poll(async () => {
      const r = await this.wd.execute(`const e = document.querySelector(arguments[0]);
        if (!e) return null;
        const b = e.getBoundingClientRect();
        return b.left >= 0 && b.right <= innerWidth ? [b.left, b.top, b.width, b.height].join() : null`, [css]);
      const stable = r && r === last;
      last = r;
      return stable;
    }, { everyMs: 150 });
    if (!ok) throw new Error(`${css} never came to rest inside the window`);
    return this.wd.find(css);
  }

  // The running processes of the program that this run started.
  programProcesses() {
    return markedProcessesOf(this.program, `VELNARA_E2E_RUN=${this.runId}`);
  }

  settings() {
    return existsSync(this.settingsPath) ? JSON.parse(readFileSync(this.settingsPath, 'utf8')) : null;
  }

  async sql(query) {
    return (await run('sqlite3', ['-readonly', this.historyPath, query])).trim();
  }

  async stop() {
    try { await this.wd?.deleteSession(); } catch { /* gone */ }
    // Only what this run started, by process id: its program and the
    // program's own children (web and network processes).
    for (const pid of treeOf(this.programProcesses())) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    this.driver?.kill();
    this.textApp?.stop();
    await this.ai.stop();
  }
}
