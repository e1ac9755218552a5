// The few W3C WebDriver calls the end-to-end runs need, over fetch.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {}

export class WebDriver {
  constructor(base) {
    this.base = base;
  }

  async #call(method, path, body, timeoutMs = 120000) {
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const reply = await response.json();
    if (!response.ok) throw new WebDriverError(`${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
    return reply.value;
  }

  async newSession(binary, args = []) {
    const value = await this.#call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    }, 180000);
    this.session = `/session/${value.sessionId}`;
    return value;
  }

  async deleteSession() {
    if (!this.session) return;
    try { await this.#call('DELETE', this.session, undefined, 30000); } catch { /* the program may be gone */ }
    this.session = null;
  }

  s(path, method = 'GET', body) {
    return this.#call(method, this.session + path, body);
  }

  handles() { return this.s('/window/handles'); }
  switchTo(handle) { return this.s('/window', 'POST', { handle }); }
  url() { return this.s('/url'); }
  title() { return this.s('/title'); }

  // Runs a function body in the current page; `args` become `arguments`.
  execute(script, args = []) { return this.s('/execute/sync', 'POST', { script, args }); }
  executeAsync(script, args = []) { return this.s('/execute/async', 'POST', { script, args }); }

  async find(css) {
    const value = await this.s('/element', 'POST', { using: 'css selector', value: css });
    return value[ELEMENT];
  }
  async findAll(css) {
    const value = await this.s('/elements', 'POST', { using: 'css selector', value: css });
    return value.map((e) => e[ELEMENT]);
  }
  // A control that a panel is still sliding over or towards is tried again for a while.
  async click(id) {
    const end = Date.now() + 10000;
    for (;;) {
      try {
        return await this.s(`/element/${id}/click`, 'POST', {});
      } catch (e) {
        if (!/intercepted|not interactable/.test(e.message) || Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  }
  clear(id) { return this.s(`/element/${id}/clear`, 'POST', {}); }
  type(id, text) { return this.s(`/element/${id}/value`, 'POST', { text }); }
  text(id) { return this.s(`/element/${id}/text`); }
  // An element as a script argument.
  ref(id) { return { [ELEMENT]: id }; }
  rect(id) { return this.s(`/element/${id}/rect`); }
  // WebKitGTK drawing a page on the CPU takes the screenshot at its next
  // paint, which a page at rest never makes: one corner pixel, all but
  // transparent, is repainted until the picture is taken.
  async screenshotPng() {
    await this.execute(`const dot = document.createElement('div');
      dot.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.append(dot);
      let n = 0;
      const timer = setInterval(() => { n += 1; dot.style.background = n % 2 ? '#00000001' : '#00000002'; }, 50);
      globalThis.__e2eShotDone = () => { clearInterval(timer); dot.remove(); };`);
    try {
      return Buffer.from(await this.s('/screenshot'), 'base64');
    } finally {
      await this.execute('globalThis.__e2eShotDone?.(); delete globalThis.__e2eShotDone;');
    }
  }
}
