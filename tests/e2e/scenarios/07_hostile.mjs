// An answer that tries to load a remote image, shadow a settings control and
// navigate away: none of it takes effect. Its raw HTML is shown cleaned, and
// the engine reports nothing against the page's policy.
import { poll, sleep } from '../lib/desktop.mjs';

export const title = 'hostile answer';

export async function run(h, c) {
  const o = h.ai.origin;
  h.ai.answer('HOSTILE-PROBE', [
    `看这里 <img src="${o}/pixel.png" alt="pixel">\n\n`,
    '<input id="model-endpoint" value="http://evil.invalid/v1">\n\n',
    '<p>Code style matters</p>\n\n<span style="color:red">红字</span> 与 <b onclick="document.title=1">粗体</b>\n\n',
    `还有[一个链接](${o}/elsewhere)。`,
  ], 50);
  await h.page('chat');
  await h.wd.execute(`window.__policyReports = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__policyReports.push(e.violatedDirective));`);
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
  const shown = await h.wd.execute(`const body = [...document.querySelectorAll('#messages .message-assistant .message-body')].pop();
    return { text: body.textContent, span: body.querySelector('span')?.textContent ?? null, p: [...body.querySelectorAll('p')].some((p) => p.textContent === 'Code style matters'),
      attributes: body.querySelectorAll('[style], [onclick]').length, reports: window.__policyReports };`);
  c.equal([shown.p, shown.span, shown.attributes, /[<>]/.test(shown.text)], [true, '红字', 0, false],
    'raw HTML shows as elements without their handler and style, no tag text', shown.text);
  c.equal(shown.reports, [], 'the engine reports nothing against the policy');

  const before = await h.wd.url();
  const link = await h.wd.find(`#messages a[href="${o}/elsewhere"]`);
  await h.wd.click(link);
  await sleep(1500);
  c.equal(await h.wd.url(), before, 'clicking the link leaves the page where it is');
  c.ok(await h.wd.execute('return document.querySelector("#messages") !== null && !!window.__VELNARA__'),
    'the chat page is still the app\'s own');
  c.equal(h.ai.requests.filter((r) => r.path.includes('elsewhere')).length, 0, 'nothing fetched the link');
}
