// Runs that belong to VELK rather than to a tab, in a real browser against the fake
// TOLM service: a reload in the middle of an answer, and a second chat run while the
// first goes on (the first chat's row, the title's count, deleting a running chat).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { idle, send, settled, stored, openId } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

const row = (page, id) => page.locator(`#sessionList .session-row[data-session="${id}"]`);

// Waits until the chat's row carries that run state (null: none).
async function rowState(page, id, state) {
  await page.waitForFunction(
    ([id, state]) => (document.querySelector(`#sessionList .session-row[data-session="${id}"]`)?.getAttribute('data-run-state') ?? null) === state,
    [id, state],
  );
}

test('a reload during a run shows the whole answer, replayed and then live', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'The first half, ' }, { hang: true }, { content: 'and the second half.' }, { done: true }]);
  const page = await v.open();
  await send(page, 'tell me');
  await page.locator('#chatInner .md', { hasText: 'The first half,' }).waitFor();
  assert.ok(await v.tolm.waitHanging());
  const id = await openId(page);

  await page.reload({ waitUntil: 'load' });
  // The chat opens where it was: the answer so far, still running.
  await page.locator('#chatInner .md', { hasText: 'The first half,' }).waitFor();
  await page.locator('#sendBtn.stop').waitFor();
  assert.equal(await openId(page), id);
  await rowState(page, id, 'running');
  await v.shot('reload-running');

  await v.tolm.release();
  await page.locator('#chatInner .md', { hasText: 'The first half, and the second half.' }).waitFor();
  await idle(page);
  const { session } = await stored(v, id);
  assert.equal(session.messages.at(-1).content, 'The first half, and the second half.');
  await settled(v, page);
  await rowState(page, id, null);
  assert.equal(await page.locator('#chatInner .md', { hasText: 'The first half,' }).count(), 1, 'the answer shows once');
  assert.equal(await page.locator('.toast.error').count(), 0);
});

test('a second chat is opened, written and run while the first runs; the first row shows running, then unread', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'A begins. ' }, { hang: true }, { content: 'A ends.' }, { done: true }]);
  await v.tolm.chat([{ content: 'B answers.' }, { done: true }]);
  const page = await v.open();
  await send(page, 'first chat');
  await page.locator('#chatInner .md', { hasText: 'A begins.' }).waitFor();
  assert.ok(await v.tolm.waitHanging());
  const a = await openId(page);

  // A new chat while A runs: no refusal, an empty draft with its own send button.
  await page.locator('.sidebar-nav [data-action="new-session"]').click();
  await page.locator('#chatInner.welcome').waitFor();
  await page.locator('#sendBtn[title="Send"]').waitFor();
  await send(page, 'second chat');
  await page.locator('#chatInner .md', { hasText: 'B answers.' }).waitFor();
  await idle(page);
  const b = await openId(page);
  assert.notEqual(a, b);
  await rowState(page, a, 'running');
  await rowState(page, b, null);
  await v.shot('second-chat');

  // Deleting A while it runs asks to stop it as well; cancelled, nothing changes.
  await row(page, a).hover();
  await row(page, a).locator('.session-more').click();
  await page.locator('.popover [data-action="delete-session"]').click();
  const confirm = page.locator('#modalRoot.modal-scrim .modal-card');
  assert.equal(await confirm.locator('.modal-title').textContent(), 'Stop and delete chat?');
  assert.equal(await confirm.locator('.btn.danger').textContent(), 'Stop and delete');
  await confirm.locator('.modal-foot [data-action="close-modal"]').click();
  await rowState(page, a, 'running');

  // A finishes while B is open: its row is marked unread and the title counts it.
  await v.tolm.release();
  await rowState(page, a, 'unread');
  await page.waitForFunction(() => document.title.startsWith('(1) '));
  await v.shot('first-unread');
  assert.equal((await stored(v, a)).session.messages.at(-1).content, 'A begins. A ends.');

  // The mark outlives a reload (B, opened last, opens again).
  await page.reload({ waitUntil: 'load' });
  await page.locator('#chatInner .md', { hasText: 'B answers.' }).waitFor();
  await rowState(page, a, 'unread');
  await page.waitForFunction(() => document.title.startsWith('(1) '));

  // Opening A shows the whole answer and clears the mark.
  await row(page, a).click();
  await page.locator('#chatInner .md', { hasText: 'A begins. A ends.' }).waitFor();
  await rowState(page, a, null);
  await page.waitForFunction(() => !document.title.startsWith('('));
  assert.equal(await page.evaluate(() => localStorage.getItem('velk.run-marks')), '{}');
  await settled(v, page);
  assert.equal(await page.locator('.toast.error').count(), 0);
});
