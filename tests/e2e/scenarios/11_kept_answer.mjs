// An answer completes and the user starts a new chat before the next frame
// is drawn: the answered conversation is still stored, as one more row of
// history.sqlite3, and the page shows the new chat.
import { poll } from '../lib/desktop.mjs';

export const title = 'an answer kept when a new chat starts as it completes';

const answerPieces = ['这个回答', '在新对话开始时', '仍被保存。'];

export async function run(h, c) {
  h.ai.answer('KEPT-PROBE', answerPieces, 40);
  const answer = answerPieces.join('');
  const rows = async () => Number(await h.sql('SELECT count(*) FROM sessions'));
  const before = await rows();

  await h.page('chat');
  await h.wd.click(await h.wd.find('#new-chat'));
  // 新对话 is clicked in the task that turns the streamed answer into a
  // finished message, before the page draws it.
  await h.wd.execute(`window.__e2eNewChat = false;
    const list = document.querySelector('#messages');
    const observer = new MutationObserver(() => {
      const done = [...list.querySelectorAll('.message-assistant:not(.is-streaming)')]
        .some((article) => article.textContent.includes(arguments[0]));
      if (!done) return;
      observer.disconnect();
      document.querySelector('#new-chat').click();
      window.__e2eNewChat = true;
    });
    observer.observe(list, { childList: true, subtree: true, characterData: true, attributes: true });`, [answer]);
  await h.wd.type(await h.wd.find('#composer-input'), 'KEPT-PROBE 请回答');
  await h.wd.click(await h.wd.find('#send-button'));
  c.ok(await h.until('return window.__e2eNewChat'), 'the answer completes and 新对话 is clicked at once');
  c.equal(await h.wd.execute('return [document.querySelector("#conversation-title").textContent, document.querySelectorAll("#messages .message").length]'),
    ['新对话', 0], 'the page shows a new, empty chat');

  const stored = await poll(async () => ((await rows()) === before + 1 ? true : null), { timeoutMs: 20000 });
  c.ok(stored, `history.sqlite3 holds one more conversation (${before} before)`);
  const payload = await h.sql(`SELECT payload FROM sessions WHERE payload LIKE '%KEPT-PROBE%'`);
  c.ok(payload.includes(answer), 'the stored conversation holds the answer', payload.slice(0, 200));
}
