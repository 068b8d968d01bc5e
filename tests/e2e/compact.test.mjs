// A compacted chat: the divider where the summary took over, the summary behind it,
// the earlier messages still readable above it, and compaction from the chat's menu.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startVelk } from './harness.mjs';

const t0 = Date.parse('2026-11-02T09:00:00Z');
const at = (i) => new Date(t0 + i * 60000).toISOString();

test('compaction: the divider shows where the summary took over and opens to the summary; the menu compacts', async (t) => {
  const v = await startVelk(t, { config: true });
  const messages = [
    { id: 'c000000000000001', role: 'user', content: 'Build a parser for the **log** format', created: at(0) },
    { id: 'c000000000000002', role: 'assistant', content: 'I wrote `parse.c`.', created: at(1) },
    { id: 'c000000000000003', role: 'user', content: 'Now add tests', created: at(2) },
    { id: 'c000000000000004', role: 'assistant', content: 'Tests added.', created: at(3) },
  ];
  const session = v.writeSession({
    title: 'Compacted chat',
    messages,
    summary: { covered_through: 'c000000000000002', text: '## Goals\n- a parser for the log format', created: at(2) },
  });
  const page = await v.open();
  await page.locator(`#sessionList .session-row[data-session="${session.id}"]`).click();
  const divider = page.locator('#chatInner [data-summary]');
  await divider.waitFor();
  assert.equal(await divider.count(), 1);
  // Right after the message it covers through, before the next one.
  const order = await page.evaluate(() =>
    [...document.querySelectorAll('#chatInner .msg[data-id], #chatInner [data-summary]')].map((e) => e.dataset.id || 'summary'));
  assert.deepEqual(order, ['c000000000000001', 'c000000000000002', 'summary', 'c000000000000003', 'c000000000000004']);
  assert.equal(await divider.locator('.summary-label').textContent(), 'Earlier messages summarised');
  assert.equal(await divider.locator('.summary-text').isVisible(), false);
  await divider.locator('summary').click();
  await divider.locator('.summary-text h2').waitFor();
  assert.equal(await divider.locator('.summary-text li').textContent(), 'a parser for the log format');
  await v.shot('compact-divider');

  // From the chat's menu: everything so far is summarised, the divider moves to the end.
  await v.tolm.chat([{ content: 'All of it, summarised.' }, { done: true }]);
  await page.locator(`#sessionList .session-row[data-session="${session.id}"]`).hover();
  await page.locator(`#sessionList [data-action="session-menu"][data-id="${session.id}"]`).click();
  await page.locator('[data-action="compact-session"]').click();
  await page.waitForFunction(() => window.VELK.S.session?.summary?.covered_through === 'c000000000000004');
  await page.locator('#chatInner [data-summary]').last().waitFor();
  const after = await page.evaluate(() =>
    [...document.querySelectorAll('#chatInner .msg[data-id], #chatInner [data-summary]')].map((e) => e.dataset.id || 'summary'));
  assert.deepEqual(after.slice(-2), ['c000000000000004', 'summary']);
  assert.equal(after.filter((x) => x === 'summary').length, 1);
  assert.deepEqual(await page.locator('.toast.error').allTextContents(), []);
  await v.shot('compact-menu');
});
