// The permission dialog in a real browser against the fake TOLM service: "Allow
// once" lets a guarded tool run, "Deny" and Escape refuse it, and the model hears
// the refusal; with screenshots of the dialog in every theme.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { send, idle, shownIds, stored, openId, shots } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

// ---------------------------------------------------------------- tests

test('permission: allow once runs the tool; deny, Escape and a click beside the dialog refuse it', async (t) => {
  const v = await startVelk(t, { config: { permission: 'ask' } });
  const refusals = [
    ['deny', (page) => page.locator('#modalRoot .btn', { hasText: 'Deny' }).click()],
    ['escape', (page) => page.keyboard.press('Escape')],
    ['beside', (page) => page.mouse.click(12, 400)],
  ];
  for (const name of ['allow', ...refusals.map((r) => r[0])]) {
    const args = JSON.stringify({ path: `${name}.txt`, content: `text of ${name}` });
    await v.tolm.chat([{ tool_call: { index: 0, id: `call_${name}`, name: 'write_file', arguments: args } }, { finish: 'tool_calls' }, { done: true }]);
    await v.tolm.chat([{ content: `after ${name}` }, { done: true }]);
  }
  const page = await v.open();
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card');
  // What the model was told about the call in the latest request.
  const toolResult = async (name) => {
    const reqs = await v.tolm.chatRequests();
    return reqs.at(-1).body.messages.find((m) => m.role === 'tool' && m.tool_call_id === `call_${name}`)?.content;
  };

  // Allow once.
  await send(page, 'write allow.txt');
  await dialog.waitFor();
  assert.equal(await dialog.locator('.modal-title').textContent(), 'Permission required');
  assert.equal(await dialog.locator('.perm-text').textContent(), 'VELK wants to run write_file.');
  assert.equal(await dialog.locator('.perm-text b').textContent(), 'write_file');
  assert.deepEqual(JSON.parse(await dialog.locator('pre').textContent()), { path: 'allow.txt', content: 'text of allow' });
  assert.equal(await dialog.locator('.btn.danger').textContent(), 'Deny');
  assert.equal(await dialog.locator('.btn.primary').textContent(), 'Allow once');
  assert.equal(await dialog.locator('.modal-head [data-action="close-modal"]').count(), 1);
  // Behind the dialog the card waits for the answer; it is not running yet.
  const waitingCard = page.locator('#chatInner details.tool-card.waiting');
  assert.equal(await waitingCard.locator('.tool-hint').textContent(), 'allow.txt');
  assert.equal(await waitingCard.locator('.tool-status .spinner').count(), 0);
  assert.equal((await waitingCard.locator('.tool-status').textContent()).trim(), 'waiting');
  assert.equal(await page.locator('#chatInner details.tool-card.running').count(), 0);
  // The dialog has the focus, on Deny: an Enter meant for the message field cannot
  // allow the call. Tab stays in the dialog.
  await page.waitForFunction(() => document.activeElement?.dataset.action === 'permission-deny');
  assert.equal(await page.locator(`#${await dialog.getAttribute('aria-labelledby')}`).textContent(), 'Permission required');
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('#modalRoot .modal-card')), true);
  }
  await page.locator('#modalRoot [data-action="permission-deny"]').focus();
  await shots(v, page, 'dialog');
  assert.ok(await dialog.isVisible(), 'the dialog survives the theme and size changes');
  await dialog.locator('button', { hasText: 'Allow once' }).click();
  await page.locator('#chatInner .md', { hasText: 'after allow' }).waitFor();
  await idle(page);
  assert.equal(await page.locator('#modalRoot .modal-card').count(), 0);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'allow.txt'), 'utf8'), 'text of allow');
  assert.doesNotMatch(await toolResult('allow'), /^ERROR/);
  assert.equal(await page.locator('#chatInner details.tool-card.done .tool-hint').textContent(), 'allow.txt');
  // The step that only called the tool and the answer after it read as one answer: one
  // header, and no "No response." for the step without text.
  assert.equal(await page.locator('#chatInner .msg.assistant').count(), 2);
  assert.equal(await page.locator('#chatInner .msg.assistant .msg-meta').count(), 1);
  assert.equal(await page.locator('#chatInner .msg.assistant.cont .md').textContent(), 'after allow');
  assert.equal(await page.locator('#chatInner .no-response').count(), 0);

  // Each way of refusing: the file is not written and the model hears the denial.
  for (const [name, refuse] of refusals) {
    await send(page, `write ${name}.txt`);
    await dialog.waitFor();
    await refuse(page);
    await page.locator('#chatInner .md', { hasText: `after ${name}` }).waitFor();
    await idle(page);
    assert.equal(await page.locator('#modalRoot .modal-card').count(), 0, name);
    assert.equal(await page.evaluate(() => window.VELK.S.pendingPermission), null, name);
    assert.equal(fs.existsSync(path.join(v.workspace, `${name}.txt`)), false, name);
    assert.equal(await toolResult(name), 'ERROR: permission denied by the user', name);
    const card = page.locator('#chatInner details.tool-card.error', { hasText: `${name}.txt` });
    assert.equal(await card.locator('.tool-result.error').textContent(), 'permission denied by the user', name);
    assert.equal(await card.getAttribute('open'), '', 'a card with an error stays open');
  }
  assert.deepEqual(await shownIds(page), (await stored(v, await openId(page))).ids);
  assert.equal(await page.locator('.toast.error').count(), 0);
});
