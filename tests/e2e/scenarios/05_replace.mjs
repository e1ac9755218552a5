// "替换原选区": the answer takes the selection's place in the other
// application, whose clipboard then holds what it held before.
import { poll } from '../lib/desktop.mjs';
import { phrase } from './03_toolbar.mjs';
import { answer } from './04_explain.mjs';

export const title = 'paste-back';

export async function run(h, c) {
  await h.page('chat');
  const original = await h.textApp.ask('text');
  const button = await h.wd.find('#messages .message-assistant button[data-message-action="replace"]');
  await h.wd.click(button);
  const expected = original.replace(phrase, answer);
  const text = await poll(async () => {
    const now = await h.textApp.ask('text');
    return now === expected ? now : null;
  }, { timeoutMs: 20000 });
  c.equal(text ?? await h.textApp.ask('text'), expected, 'the answer replaces the selection in the text application');
  c.equal(await h.textApp.ask('clipboard'), '剪贴板里原有的内容', 'the clipboard holds what it held before');
}
