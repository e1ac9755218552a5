// An answer that tries to load a remote image, shadow a settings control and
// navigate away: none of it takes effect.
import { poll, sleep } from '../lib/desktop.mjs';

export const title = 'hostile answer';

export async function run(h, c) {
  const o = h.ai.origin;
  h.ai.answer('HOSTILE-PROBE', [
    `看这里 <img src="${o}/pixel.png" alt="pixel">\n\n`,
    '<input id="model-endpoint" value="http://evil.invalid/v1">\n\n',
    `还有[一个链接](${o}/elsewhere)。`,
  ], 50);
  await h.page('chat');
  const composer = await h.wd.find('#composer-input');
  await h.wd.type(composer, 'HOSTILE-PROBE 请回答');
  await h.wd.click(await h.wd.find('#send-button'));
  c.ok(await h.until('return document.querySelector("#messages").textContent.includes("一个链接")'),
    'the hostile answer is shown');

  await sleep(500);
  c.equal(h.ai.requests.filter((r) => r.path.includes('pixel')).length, 0, 'the server logs no image request');
  c.equal(await h.wd.execute('return document.querySelectorAll("#messages [id]").length'), 0, '#messages has no element with an id');
  c.equal(await h.wd.execute('return document.querySelectorAll("#messages input").length'), 0, '#messages has no input');
  c.equal(await h.wd.execute('return document.querySelectorAll("#model-endpoint").length'), 1,
    'the settings form keeps its one #model-endpoint');

  const before = await h.wd.url();
  const link = await h.wd.find(`#messages a[href="${o}/elsewhere"]`);
  await h.wd.click(link);
  await sleep(1500);
  c.equal(await h.wd.url(), before, 'clicking the link leaves the page where it is');
  c.ok(await h.wd.execute('return document.querySelector("#messages") !== null && !!window.__VELNARA__'),
    'the chat page is still the app\'s own');
  c.equal(h.ai.requests.filter((r) => r.path.includes('elsewhere')).length, 0, 'nothing fetched the link');
}
