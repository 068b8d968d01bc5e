// A long chat in a real browser: it is put in from its end and the earlier messages
// follow in idle moments. The test holds those idle moments back (requestIdleCallback
// is replaced by a queue the test empties), so it can look at the chat half filled.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { send, idle, shownIds, stored } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

const COUNT = 300;

// A conversation of COUNT messages: questions, Markdown answers of varying length, and
// every tenth answer with a finished tool call (its result in a tool message).
function conversation() {
  const messages = [];
  const t0 = Date.parse('2026-11-02T09:00:00Z');
  for (let i = 0; i < COUNT; i++) {
    const created = new Date(t0 + i * 60000).toISOString();
    const id = `m${String(i).padStart(4, '0')}`;
    if (i % 2 === 0) {
      messages.push({ id, role: 'user', content: `Question ${i}`, created });
      continue;
    }
    const lines = Array.from({ length: 1 + (i % 7) }, (_, k) => `- point ${k} of answer ${i}`).join('\n');
    const msg = { id, role: 'assistant', content: `Answer **${i}**\n\n${lines}\n`, created };
    if (i % 10 === 1) {
      msg.tool_calls = [{ id: `call${i}`, name: 'read_file', arguments: `{"path":"f${i}.txt"}`, status: 'done', result: `content ${i}` }];
      messages.push(msg, { id: `t${i}`, role: 'tool', tool_call_id: `call${i}`, content: `content ${i}`, created });
      continue;
    }
    messages.push(msg);
  }
  return messages;
}

// Replaces the browser's idle callbacks with a queue; window.__idleRun(n) runs n of them.
function holdIdle() {
  const queue = [];
  window.requestIdleCallback = (fn) => {
    queue.push(fn);
    return queue.length;
  };
  window.__idleCount = () => queue.length;
  window.__idleRun = (n = Infinity) => {
    let ran = 0;
    while (queue.length && ran < n) {
      queue.shift()({ didTimeout: false, timeRemaining: () => 0 });
      ran++;
    }
    return ran;
  };
}

const distance = (page) => page.evaluate(() => {
  const c = document.getElementById('chat');
  return c.scrollHeight - c.scrollTop - c.clientHeight;
});

async function openLong(t) {
  const v = await startVelk(t, { config: true });
  const session = v.writeSession({ title: 'Long chat', messages: conversation() });
  const page = await v.open();
  await page.addInitScript(holdIdle);
  // The first load has fetched the whole chat, so none of its requests is counted below.
  await page.waitForFunction((n) => window.VELK?.S.session?.messages.length === n, COUNT + COUNT / 10);
  // What the page asks of this chat from the reload on.
  const asked = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === `/api/sessions/${session.id}`) asked.push(u.search);
  });
  await page.reload({ waitUntil: 'load' });
  await page.locator(`#chatInner .msg[data-id="m${String(COUNT - 1).padStart(4, '0')}"]`).waitFor();
  return { v, page, session, asked };
}

// Runs the held idle callbacks until the chat shows n messages (the earlier messages
// of a long chat come with a second request, so the queue may be empty for a moment).
async function fillAll(page, n) {
  await page.waitForFunction((n) => {
    while (window.__idleRun()) {}
    return document.querySelectorAll('#chatInner .msg[data-id]').length >= n;
  }, n);
}

test('a long chat shows its end first, then every message once and in order', async (t) => {
  const { v, page, session, asked } = await openLong(t);
  const { ids } = await stored(v, session.id);

  // At first only the end of the chat is in the page, and the view is at its end.
  const first = await shownIds(page);
  assert.ok(first.length > 0 && first.length < ids.length / 2, `${first.length} shown at first`);
  assert.deepEqual(first, ids.slice(ids.length - first.length));
  await page.waitForFunction(() => {
    const c = document.getElementById('chat');
    return c.scrollHeight - c.scrollTop - c.clientHeight < 2;
  });

  // The reader scrolls up into what is there; a fill step must not move what they see,
  // also in a browser that neither anchors scrolling nor skips rendering what is out
  // of view (both would move the view by themselves here).
  await page.addStyleTag({
    content: '#chat, #chat * { overflow-anchor: none !important; content-visibility: visible !important; }',
  });
  const box = await page.locator('#chat').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -1500);
  // Once the view has come to rest, the first message in it is what the reader sees.
  await page.waitForFunction(async () => {
    const c = document.getElementById('chat');
    const at = c.scrollTop;
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(r));
    return c.scrollTop === at && c.scrollHeight - c.scrollTop - c.clientHeight > 1000;
  });
  const seen = await page.evaluate(() => {
    const top = document.getElementById('chat').getBoundingClientRect().top;
    return [...document.querySelectorAll('#chatInner .msg[data-id]')].find((e) => e.getBoundingClientRect().bottom > top + 20).dataset.id;
  });
  const anchor = page.locator(`#chatInner .msg[data-id="${seen}"]`);
  const before = (await anchor.boundingBox()).y;
  // Away from the end, the jump button offers the way back.
  await page.locator('#jumpBottomWrap.show #jumpBottom').waitFor();
  assert.equal(await page.evaluate(() => window.__idleRun(1)), 1);
  const after = await shownIds(page);
  assert.ok(after.length > first.length, 'a fill step adds earlier messages');
  assert.deepEqual(after, ids.slice(ids.length - after.length));
  assert.ok(Math.abs((await anchor.boundingBox()).y - before) <= 1, 'the message under the reader stays put');

  // Filling to the end: every stored message exactly once, in order, and the tool cards
  // of the earliest answers are there.
  await fillAll(page, ids.length);
  assert.deepEqual(await shownIds(page), ids);
  assert.equal(await page.locator('#chatInner details.tool-card').count(), COUNT / 10);
  // The jump button takes the reader to the end and goes away.
  await page.locator('#jumpBottom').click();
  await page.waitForFunction(() => {
    const c = document.getElementById('chat');
    return c.scrollHeight - c.scrollTop - c.clientHeight < 2;
  });
  await page.locator('#jumpBottomWrap:not(.show)').waitFor({ state: 'attached' });
  // The chat came in two requests: its end, then the whole of it.
  assert.deepEqual(asked, ['?last=120', '']);
  assert.equal(await page.evaluate(() => window.VELK.S.session.messages.length), COUNT + COUNT / 10);
  assert.equal(await page.locator('#chatInner .md strong', { hasText: /^1$/ }).count(), 1);
});

test('a run on a half-filled long chat, and a tool card opened before the run stays open', async (t) => {
  const { v, page, session } = await openLong(t);
  await v.tolm.chat([{ content: 'Short answer' }, { done: true }]);
  // One step in, so a tool card of an earlier answer is in the page; the user opens it.
  await page.evaluate(() => window.__idleRun(1));
  const card = page.locator('#chatInner details.tool-card').first();
  await card.locator('summary').click();
  assert.equal(await card.getAttribute('open'), '');
  const cardOf = await card.evaluate((el) => el.closest('.msg').dataset.id);

  await send(page, 'One more question');
  await page.locator('#chatInner .md', { hasText: 'Short answer' }).waitFor();
  await idle(page);
  assert.ok((await distance(page)) < 140, 'the view followed the answer');
  assert.equal(
    await page.locator(`#chatInner .msg[data-id="${cardOf}"] details.tool-card`).getAttribute('open'),
    '',
    'the card the user opened is still open after the run',
  );

  // The rest of the fill after the run: the chat is the stored session, each message once.
  const { ids } = await stored(v, session.id);
  assert.equal(ids.length, COUNT + 2);
  await fillAll(page, ids.length);
  assert.deepEqual(await shownIds(page), ids);

  // Another chat and back: built anew from its end.
  await page.locator('#newChatBtn, [data-action="new-session"]').first().click();
  await page.locator('.chat-inner.welcome').waitFor();
  await page.locator(`#sessionList [data-session="${session.id}"]`).click();
  await page.locator(`#chatInner .msg[data-id="${ids.at(-1)}"]`).waitFor();
  assert.ok((await shownIds(page)).length < ids.length / 2);
  await v.shot('long-chat', page);
});

// Waits until the page has drawn n more frames.
const frames = (page, n) =>
  page.evaluate(async (n) => {
    for (let i = 0; i < n; i++) await new Promise((r) => requestAnimationFrame(r));
  }, n);

test('a chat at its end stays at its end: on opening, after a reload, after a run, and in a short chat', async (t) => {
  const v = await startVelk(t, { config: true });
  const session = v.writeSession({ title: 'Long chat', messages: conversation() });
  const page = await v.open();
  const { ids } = await stored(v, session.id);
  // The chat is whole (its earlier messages were put in front) and the page has settled.
  const whole = async (n) => {
    await page.waitForFunction((n) => document.querySelectorAll('#chatInner .msg[data-id]').length >= n, n);
    await page.evaluate(() => document.fonts.ready);
    await frames(page, 8);
  };
  await whole(ids.length);
  assert.ok((await distance(page)) < 2, `opened: ${await distance(page)} px from the end`);

  await page.reload({ waitUntil: 'load' });
  await whole(ids.length);
  assert.ok((await distance(page)) < 2, `reloaded: ${await distance(page)} px from the end`);

  // Every answer of this chat is drawn again when the run ends (the last one loses
  // its regenerate button): the chat still ends at its end, jump button hidden.
  await v.tolm.chat([{ content: 'A short answer.' }, { done: true }]);
  await send(page, 'One more question');
  await idle(page);
  await whole(ids.length + 2);
  assert.ok((await distance(page)) < 2, `after the run: ${await distance(page)} px from the end`);
  assert.equal(await page.locator('#jumpBottomWrap.show').count(), 0);

  // A chat a little taller than the view.
  await page.locator('.topbar [data-action="new-session"]').click();
  await page.locator('.chat-inner.welcome').waitFor();
  await v.tolm.chat([{ content: Array.from({ length: 14 }, (_, i) => `Line ${i} of a longer answer.`).join('\n\n') }, { done: true }]);
  await send(page, 'first');
  await idle(page);
  await v.tolm.chat([{ content: 'Second answer.' }, { done: true }]);
  await send(page, 'second');
  await idle(page);
  await frames(page, 8);
  assert.ok(await page.evaluate(() => document.getElementById('chat').scrollTop > 0), 'the short chat is taller than the view');
  assert.ok((await distance(page)) < 2, `short chat after the run: ${await distance(page)} px from the end`);
  await v.shot('at-end', page);
  // No message scrolls under the top bar's buttons: the chat begins below the bar.
  for (const [width, height] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    const [bar, chat] = await page.evaluate(() => [
      document.querySelector('.topbar').getBoundingClientRect().bottom,
      document.getElementById('chat').getBoundingClientRect().top,
    ]);
    assert.ok(chat >= bar, `at ${width}: the chat begins at ${chat}, the bar ends at ${bar}`);
  }
});
