// The dark theme as a user sets it: chosen in the settings panel and saved.
// Every select field is drawn in the palette (WebKitGTK would paint its own
// light or grey field), and each panel is photographed in both themes. Then
// the shortcut recorder takes the real Super key, which WebKitGTK reports as
// its own key with metaKey false.
import { clickTray, sleep, xdotool } from '../lib/desktop.mjs';
import { pageShot } from '../lib/steps.mjs';

export const title = 'theme and the Super key';

// Each select field's background and text colour, and the palette's.
const FIELDS = `
  const probe = document.createElement('div');
  document.body.append(probe);
  const colour = (name) => { probe.style.setProperty('background-color', 'var(' + name + ')'); return getComputedStyle(probe).backgroundColor; };
  const palette = { field: colour('--surface-input'), focused: colour('--surface'), text: getComputedStyle(document.documentElement).color };
  probe.remove();
  const fields = [...document.querySelectorAll('#settings-panel select')].map((s) => {
    const style = getComputedStyle(s);
    return { id: s.id, background: style.backgroundColor, text: style.color, appearance: style.appearance };
  });
  return { palette, fields, scheme: getComputedStyle(document.documentElement).colorScheme };`;

async function chooseTheme(h, value) {
  await h.wd.click(await h.settled('#theme-select'));
  await h.wd.click(await h.wd.find(`#theme-select option[value="${value}"]`));
  await h.wd.execute('document.querySelector("#toast").textContent = ""');
  await h.wd.click(await h.wd.find('#save-settings'));
  return h.until('return document.querySelector("#toast").textContent');
}

async function shootPanels(h, theme) {
  // The panel's body scrolls so that the section starts at its top.
  const scroll = (css) => h.wd.execute(`const section = document.querySelector(arguments[0]);
    const body = section.closest('.settings-scroll');
    body.scrollTop += section.getBoundingClientRect().top - body.getBoundingClientRect().top;`, [css]);
  await scroll('.settings-general');
  await pageShot(h, `settings-general-${theme}`);
  await scroll('.settings-actions');
  await pageShot(h, `settings-actions-${theme}`);
  await scroll('.settings-models');
  await pageShot(h, `settings-models-${theme}`);
  await h.wd.click(await h.wd.find('#settings-panel [data-close-panel]'));
  await h.wd.click(await h.settled('#history-toggle'));
  await h.until('return document.querySelector("#history-panel.is-open") !== null');
  await h.settled('#history-panel .panel-header');
  await pageShot(h, `history-panel-${theme}`);
  await h.wd.click(await h.wd.find('#history-panel [data-close-panel]'));
  await h.settled('#model-picker-trigger');
  await h.wd.click(await h.wd.find('#model-picker-trigger'));
  await pageShot(h, `chat-model-menu-${theme}`);
  await h.wd.execute('document.querySelector("#model-picker-trigger").click()');
}

export async function run(h, c) {
  for (const theme of ['dark', 'light']) {
    await clickTray(h.tray, '设置');
    await h.page('chat');
    await h.until('return document.querySelector("#settings-panel.is-open") !== null');
    c.equal(await chooseTheme(h, theme), '设置已保存', `saving the ${theme} theme`);
    c.equal(h.settings()?.theme, theme, `settings.json holds the ${theme} theme`);
    c.equal(await h.wd.execute('return document.documentElement.dataset.theme'), theme, `the page takes the ${theme} set`);
    await h.wd.execute('document.activeElement.blur()');
    const { palette, fields, scheme } = await h.wd.execute(FIELDS);
    c.equal(scheme, theme, `the page's colour scheme is ${theme}`);
    c.ok(fields.length >= 7, `the panel has its select fields (${fields.length})`);
    const off = fields.filter((f) => f.background !== palette.field || f.text !== palette.text || f.appearance !== 'none');
    c.equal(off, [], `every select field is drawn in the ${theme} palette`);
    await shootPanels(h, theme);
  }
  await recordSuper(h, c);
}

async function recordSuper(h, c) {
  await clickTray(h.tray, '设置');
  await h.page('chat');
  await h.until('return document.querySelector("#settings-panel.is-open") !== null');
  const recorded = async (keys) => {
    await h.wd.click(await h.settled('#shortcut-recorder'));
    for (const key of keys) await xdotool('keydown', key);
    for (const key of [...keys].reverse()) await xdotool('keyup', key);
    await sleep(300);
    return h.wd.execute(`const b = document.querySelector('#shortcut-recorder');
      return [b.dataset.shortcut, b.querySelector('#shortcut-value').textContent, b.dataset.recording].join(' | ');`);
  };
  c.equal(await recorded(['super', 'k']), 'Super+K | Super + K | false', 'Super+K records as Super+K');
  c.equal(await recorded(['super', 'ctrl', 'k']), 'Ctrl+Super+K | Ctrl + Super + K | false',
    'Super+Ctrl+K records with both modifiers');
  // Nothing saved: the next render shows the stored shortcut again.
  await h.wd.click(await h.wd.find('#settings-panel [data-close-panel]'));
}
