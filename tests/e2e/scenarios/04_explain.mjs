// "解释" on the toolbar: the chat window maps with the focus, the server gets
// one request with the action's system prompt and the selected text, the
// answer streams into the page and the conversation is stored.
import { activeWindow, poll, windowInfo, xdotool } from '../lib/desktop.mjs';
import { waitMapped, pageShot } from '../lib/steps.mjs';
import { phrase } from './03_toolbar.mjs';

export const title = 'explain';
export const answerPieces = ['光合作用', '把光能', '转化为', '储存在糖中的', '化学能。'];
export const answer = answerPieces.join('');

export async function run(h, c) {
  h.ai.answer(phrase, answerPieces, 250);
  const before = h.ai.chatRequests().length;

  // Watch the chat page's message list, so the stream's steps are seen however slow this machine is.
  await h.page('chat');
  await h.wd.execute(`
    window.__e2eSeen = [];
    const list = document.querySelector('#messages');
    new MutationObserver(() => window.__e2eSeen.push(list.textContent))
      .observe(list, { childList: true, subtree: true, characterData: true });`);

  await h.page('toolbar');
  const button = await h.wd.find('button[data-action-id="aiExplain"]');
  c.equal(await h.wd.execute('return arguments[0].textContent.trim()', [h.wd.ref(button)]), '解释',
    'the toolbar offers "解释"');
  const rect = await h.wd.rect(button);
  const bar = await windowInfo(h.toolbarX);
  await xdotool('mousemove', Math.round(bar.x + rect.x + rect.width / 2), Math.round(bar.y + rect.y + rect.height / 2));
  await xdotool('click', 1);

  c.ok(await waitMapped(h.chatX), 'the chat window maps');
  c.ok(await poll(async () => (await activeWindow()) === parseInt(h.chatX, 16), { timeoutMs: 20000 }),
    'the chat window takes the focus');
  c.ok(await waitMapped(h.toolbarX, false, 20000), 'the toolbar hides');

  await h.page('chat');
  const done = await h.until(`return document.querySelector('#messages').textContent.includes(${JSON.stringify(answer)})`);
  c.ok(done, 'the whole answer is shown in the chat page');
  const seen = await h.wd.execute('return window.__e2eSeen');
  c.ok(seen.some((t) => t.includes(answerPieces[0]) && !t.includes(answerPieces.at(-1))),
    'the answer was drawn piece by piece before it ended');

  const requests = h.ai.chatRequests().slice(before);
  c.equal(requests.length, 1, 'the server received one chat request');
  const messages = requests[0]?.body?.messages ?? [];
  c.equal(messages.map((m) => m.role), ['system', 'user'], 'it carries a system and a user message');
  c.ok(String(messages[1]?.content).includes(phrase), 'the user message holds the selected text', messages[1]);
  c.equal(requests[0]?.body?.model, 'e2e-model', 'it names the profile\'s model');
  c.equal(requests[0]?.headers?.authorization, 'Bearer sk-e2e-5f1c9a-loopback-only', 'it carries the stored key');
  c.equal(requests[0]?.body?.stream, true, 'it asks for a stream');

  c.ok(await poll(async () => (await h.sql('SELECT count(*) FROM sessions')) === '1', { timeoutMs: 20000 }),
    'history.sqlite3 holds one conversation');

  await h.wd.execute('document.querySelector("#messages").scrollTop = 0');
  await pageShot(h, 'chat-light');
}
