// Every chat reachable: the sidebar loads older chats when its list is scrolled to the
// end, and the search finds a word that only an old message holds.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startVelk, openQuick } from './harness.mjs';

test('sessions: scrolling the list to its end loads chats past the newest hundred; search reaches an old message', async (t) => {
  const v = await startVelk(t, { config: true });
  const base = Date.parse('2025-06-01T12:00:00Z');
  const made = [];
  for (let i = 0; i < 150; i++) {
    // Two chats share every updated time, so paging must not split or skip a pair.
    const when = new Date(base - Math.floor(i / 2) * 3600_000);
    const messages =
      i === 149
        ? [
            { id: '00000000000000a1', role: 'user', content: 'Please plan the **Okavango** trip', created: when.toISOString() },
            { id: '00000000000000a2', role: 'assistant', content: 'Sure.', created: when.toISOString() },
          ]
        : [];
    made.push(v.writeSession({ title: `Chat ${String(i).padStart(3, '0')}`, updated: when, messages }).id);
  }
  const page = await openQuick(v);
  const rows = page.locator('#sessionList .session-row');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 100);

  // Scrolled to its end, the list grows by the older chats, each once.
  await page.locator('#sessionList').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
    el.dispatchEvent(new Event('scroll'));
  });
  await page.waitForFunction(() => document.querySelectorAll('#sessionList .session-row').length === 150);
  const ids = await rows.evaluateAll((els) => els.map((e) => e.dataset.session));
  assert.equal(new Set(ids).size, 150);
  assert.deepEqual([...ids].sort(), [...made].sort());
  // In the list's order: newest first, and within a time the greater id first.
  const byOrder = made
    .map((id, i) => ({ id, t: Math.floor(i / 2) }))
    .sort((a, b) => a.t - b.t || (a.id < b.id ? 1 : -1))
    .map((s) => s.id);
  assert.deepEqual(ids, byOrder);
  await v.shot('older-chats');

  // The search finds a word that only the oldest chat's first message holds.
  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').fill('okavango');
  const result = page.locator('#searchResults .search-result');
  await result.first().waitFor();
  assert.equal(await result.count(), 1);
  assert.equal(await result.getAttribute('data-session-search'), made[149]);
  assert.equal(await result.locator('.search-snippet').textContent(), 'Please plan the Okavango trip');
  await v.shot('search-old-message');
  await result.click();
  await page.waitForFunction((id) => window.VELK.S.session?.id === id, made[149]);
  assert.deepEqual(await page.locator('.toast.error').allTextContents(), []);
});
