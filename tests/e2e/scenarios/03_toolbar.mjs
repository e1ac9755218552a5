// The shortcut over a selection in another application: the toolbar maps
// beside the selection and the application keeps the focus.
import { writeFileSync } from 'node:fs';
import { activeWindow, windowInfo, xdotool } from '../lib/desktop.mjs';
import { selectPhrase, toolbarPlace, waitMapped, screenArea } from '../lib/steps.mjs';

export const title = 'toolbar beside a selection';
export const phrase = 'Photosynthesis turns light into chemical energy';

export async function run(h, c) {
  // Something of the user's own on the clipboard, to be kept through a paste-back.
  c.equal(await h.textApp.ask('clipboard-set 剪贴板里原有的内容'), 'ok', 'the text application owns the clipboard');
  h.selection = await selectPhrase(h, phrase);
  await xdotool('key', '--delay', '40', 'ctrl+alt+z');
  c.ok(await waitMapped(h.toolbarX), 'Ctrl+Alt+Z maps the toolbar');
  const bar = await windowInfo(h.toolbarX);
  c.equal(await activeWindow(), h.textAppWindow, 'the text application keeps the focus');

  // Centred above the selection's rectangle, 8 px clear of it; a capture that
  // came through the clipboard (a slow accessibility answer on a loaded
  // machine) has no rectangle, and the toolbar then stands above the pointer,
  // which rests at the selection's end.
  const expected = toolbarPlace(h.selection, { x: 0, y: 0, width: 1280, height: 800 });
  const sel = h.selection;
  const centre = bar.x + bar.width / 2;
  const aboveSelection = Math.abs(bar.x - expected.x) <= 4 && Math.abs(bar.y - expected.y) <= 4;
  const abovePointer = centre >= sel.left - 4 && centre <= sel.right + 4 &&
    bar.y + bar.height <= sel.bottom + 4 && bar.y + bar.height >= sel.top - 60;
  c.ok(aboveSelection || abovePointer, 'the toolbar stands beside the selection',
    { toolbar: bar, selection: sel, expected });
  c.equal([bar.width, bar.height], [380, 52], 'the toolbar is 380x52');

  // The pointer rests on the toolbar, as a user's on the way to a button: the
  // toolbar stays while the pointer is over it.
  await xdotool('mousemove', bar.x + 190, bar.y + 26);
  // The toolbar window is transparent, so the screen shows black where it
  // is; its page's own picture is drawn in at the window's place.
  await h.page('toolbar');
  const page = `${h.work}/toolbar-page.png`;
  writeFileSync(page, await h.wd.screenshotPng());
  const top = Math.max(0, bar.y - 20);
  await screenArea(h, 'toolbar-beside-selection', { x: 60, y: top, width: 680, height: h.selection.bottom + 70 - top },
    { file: page, x: bar.x, y: bar.y });
}
