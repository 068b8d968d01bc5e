// Runs seen from more than one place, in a real browser against the fake TOLM
// service: two tabs on one chat, a permission request of a chat that is not open
// (its toast, its row, the title's count), and the opt-in desktop notification.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { idle, send, settled, openId } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

// Waits until the chat's row carries that run state (null: none).
async function rowState(page, id, state) {
  await page.waitForFunction(
    ([id, state]) => (document.querySelector(`#sessionList .session-row[data-session="${id}"]`)?.getAttribute('data-run-state') ?? null) === state,
    [id, state],
  );
}

test('two tabs on one chat show the same run; a message sent in one appears in the other; a permission is answered once', async (t) => {
  const v = await startVelk(t, { config: { permission: 'ask' } });
  await v.tolm.chat([{ content: 'Hello.' }, { done: true }]);
  await v.tolm.chat([{ content: 'Seen in ' }, { hang: true }, { content: 'both tabs.' }, { done: true }]);
  const one = await v.open();
  await send(one, 'hi');
  await one.locator('#chatInner .md', { hasText: 'Hello.' }).waitFor();
  await idle(one);
  const id = await openId(one);
  // The second tab opens the chat opened last.
  const two = await v.open();
  await two.locator('#chatInner .md', { hasText: 'Hello.' }).waitFor();
  assert.equal(await openId(two), id);

  await send(one, 'again, please');
  await two.locator('#chatInner .msg.user .bubble', { hasText: 'again, please' }).waitFor();
  await two.locator('#chatInner .md', { hasText: 'Seen in' }).waitFor();
  await two.locator('#sendBtn.stop').waitFor();
  await v.shot('two-tabs-running', two);
  await v.tolm.release();
  for (const page of [one, two]) {
    await page.locator('#chatInner .md', { hasText: 'Seen in both tabs.' }).waitFor();
    await idle(page);
    await settled(v, page);
  }

  // A permission request shows in both tabs; the first answer wins and the other
  // tab's dialog goes without answering.
  const args = JSON.stringify({ path: 'both.txt', content: 'once' });
  await v.tolm.chat([{ tool_call: { index: 0, id: 'call_b', name: 'write_file', arguments: args } }, { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([{ content: 'Wrote it.' }, { done: true }]);
  await send(one, 'write both.txt');
  const dialog = (page) => page.locator('#modalRoot.modal-scrim .modal-card');
  await dialog(one).waitFor();
  await dialog(two).waitFor();
  await dialog(two).locator('[data-action="permission-allow"]').click();
  await dialog(one).waitFor({ state: 'detached' });
  for (const page of [one, two]) {
    await page.locator('#chatInner .md', { hasText: 'Wrote it.' }).waitFor();
    await idle(page);
  }
  assert.equal(fs.readFileSync(path.join(v.workspace, 'both.txt'), 'utf8'), 'once');
  assert.equal(await one.locator('.toast.error').count(), 0);
});

test('a permission request of a chat not open is answered after opening it from its toast', async (t) => {
  const v = await startVelk(t, { config: { permission: 'ask' } });
  const args = JSON.stringify({ path: 'note.txt', content: 'written' });
  await v.tolm.chat([
    { content: 'Let me write it. ' },
    { hang: true },
    { tool_call: { index: 0, id: 'call_1', name: 'write_file', arguments: args } },
    { finish: 'tool_calls' },
    { done: true },
  ]);
  await v.tolm.chat([{ content: 'Written.' }, { done: true }]);
  const page = await v.open();
  await send(page, 'write a note');
  await page.locator('#chatInner .md', { hasText: 'Let me write it.' }).waitFor();
  assert.ok(await v.tolm.waitHanging());
  const a = await openId(page);
  await page.locator('.sidebar-nav [data-action="new-session"]').click();
  await page.locator('#chatInner.welcome').waitFor();

  await v.tolm.release();
  const toast = page.locator('#toasts .toast', { has: page.locator('.toast-btn') });
  await toast.waitFor();
  assert.match(await toast.textContent(), /needs your permission/);
  await rowState(page, a, 'waiting');
  await page.waitForFunction(() => document.title.startsWith('(1) '));
  assert.equal(await page.locator('#modalRoot.modal-scrim').count(), 0, 'no dialog over the chat that is open');
  await v.shot('background-permission');

  await toast.locator('.toast-btn').click();
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card');
  await dialog.waitFor();
  assert.equal(await openId(page), a);
  assert.equal(await dialog.locator('.perm-text b').textContent(), 'write_file');
  await dialog.locator('[data-action="permission-allow"]').click();
  await page.locator('#chatInner .md', { hasText: 'Written.' }).waitFor();
  await idle(page);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'note.txt'), 'utf8'), 'written');
  await rowState(page, a, null);
  await settled(v, page);
});

test('a desktop notification when a chat finishes in a hidden tab, only once the setting is on', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'One.' }, { done: true }]);
  await v.tolm.chat([{ content: 'Two.' }, { done: true }]);
  const page = await v.open();
  await v.context.grantPermissions(['notifications'], { origin: new URL(v.url).origin });
  // The tab counts as hidden, and the notifications shown are recorded.
  await page.evaluate(() => {
    window.__notes = [];
    const Real = window.Notification;
    window.Notification = class extends Real {
      constructor(title, opts) {
        window.__notes.push([title, opts?.body]);
        super(title, opts);
      }
    };
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
  });

  await send(page, 'first');
  await page.locator('#chatInner .md', { hasText: 'One.' }).waitFor();
  await idle(page);
  // The run's end has reached the page-wide stream too (the list shows the saved answer).
  await page.waitForTimeout(500);
  assert.deepEqual(await page.evaluate(() => window.__notes), [], 'off by default');

  await page.locator('.topbar [data-action="open-settings"]').click();
  await page.locator('[data-settings-tab="interface"]').click();
  const line = page.locator('.setting-line', { hasText: 'Notify me when a chat finishes or needs me' });
  await line.locator('label.switch').click();
  await page.locator('#toasts .toast', { hasText: 'Notifications on' }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('velk.notify')), '1');
  // The switch and the toast have finished moving.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => {})),
    ),
  );
  await v.shot('notify-setting');
  await page.keyboard.press('Escape');

  await send(page, 'second');
  await page.locator('#chatInner .md', { hasText: 'Two.' }).waitFor();
  await page.waitForFunction(() => window.__notes.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__notes), [['VELK · first', 'Finished']]);
});
