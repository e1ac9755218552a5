// Steps several scenarios take as a user would.
import { activeWindow, poll, windowInfo, xdotool, sleep } from './desktop.mjs';

// Brings the text application to the front and drags over `phrase`; returns
// the selection's screen rectangle as the application reports it.
export async function selectPhrase(h, phrase) {
  if ((await h.textApp.ask('focus')) !== 'ok') throw new Error('the text application did not take the focus');
  await poll(async () => (await activeWindow()) === h.textAppWindow);
  const [x, y, width, height] = (await h.textApp.ask(`span ${phrase}`)).split(' ').map(Number);
  const mid = Math.round(y + height / 2);
  await xdotool('mousemove', x + 1, mid);
  await xdotool('mousedown', 1);
  for (let i = 1; i <= 8; i += 1) {
    await xdotool('mousemove', Math.round(x + 1 + ((width - 2) * i) / 8), mid);
    await sleep(20);
  }
  await xdotool('mouseup', 1);
  const selection = await poll(async () => {
    const line = await h.textApp.ask('selection');
    const [sx, sy, sw, sh, ...text] = line.split(' ');
    return text.join(' ') === phrase ? { left: +sx, top: +sy, right: +sx + +sw, bottom: +sy + +sh } : null;
  }, { timeoutMs: 10000 });
  if (!selection) throw new Error(`could not select "${phrase}"`);
  return selection;
}

// Where the shell puts the 380x52 toolbar for an anchor on a work area.
export function toolbarPlace(anchor, area) {
  let y = anchor.top - 60;
  if (y < area.y) y = anchor.bottom + 8;
  const x0 = anchor.left + Math.trunc((anchor.right - anchor.left - 380) / 2);
  const xmax = Math.max(area.x, area.x + area.width - 380);
  const ymax = Math.max(area.y, area.y + area.height - 52);
  return { x: Math.min(Math.max(x0, area.x), xmax), y: Math.min(Math.max(y, area.y), ymax) };
}

export async function waitMapped(id, mapped = true, timeoutMs = 60000) {
  return poll(async () => (await windowInfo(id)).mapped === mapped, { timeoutMs, everyMs: 50 });
}

// Saves a PNG of a screen area through the text application.
// `overlay` ({ file, x, y }) is a picture drawn in at that screen point.
export async function screenArea(h, name, { x, y, width, height }, overlay = null) {
  const file = `${h.outDir}/${name}.png`;
  const extra = overlay ? ` ${overlay.file} ${overlay.x} ${overlay.y}` : '';
  const answer = await h.textApp.ask(`shot ${file} ${x} ${y} ${width} ${height}${extra}`);
  if (answer !== 'ok') throw new Error(`screenshot ${name} failed`);
  h.shots.push(file);
  return file;
}

// A picture of the current page, once its transient notice has gone.
export async function pageShot(h, name) {
  const { writeFileSync } = await import('node:fs');
  await h.until('return !document.querySelector("#toast.is-visible")');
  await sleep(400);
  const file = `${h.outDir}/${name}.png`;
  writeFileSync(file, await h.wd.screenshotPng());
  h.shots.push(file);
  return file;
}

// Stores one profile for the loopback chat server, with its key, through the
// commands (the benchmarks' set-up; the scenarios use the settings panel).
export async function saveLoopbackProfile(h, id) {
  const current = (await h.invoke('get_settings')).ok;
  const profile = {
    id, name: 'Loopback', endpoint: `${h.ai.origin}/v1`, model: 'e2e-model', temperature: 0.7,
    maxTokens: null, authMode: 'bearerCredential', credentialId: `model:${id}`, hasCredential: false,
    customHeaders: {}, extraBody: {},
  };
  const saved = await h.invoke('save_settings', { settings: { ...current, models: [profile] } });
  if (!saved.ok) throw new Error(`save_settings: ${JSON.stringify(saved.err)}`);
  await h.invoke('set_model_credential', { request: { modelProfileId: id, secret: 'sk-bench' } });
}
