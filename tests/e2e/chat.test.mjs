// The chat view in a real browser against the fake TOLM service: a streamed turn
// with reasoning, text and a tool call; deltas that touch only their own Markdown
// element; stop and regenerate.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { send, idle, shownIds, stored, openId, shots, settled as chatSettled } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

// ---------------------------------------------------------------- tests

test('a turn streams reasoning, text and a tool call, then the final answer', async (t) => {
  const v = await startVelk(t, { config: true, files: { 'notes.txt': 'alpha line\nbeta line\n' } });
  await v.tolm.chat([
    { reasoning: 'The user wants the notes.' },
    { content: 'Let me **read** the notes' },
    { hang: true },
    { tool_call: { index: 0, id: 'call_read', name: 'read_file', arguments: '{"path":"notes.txt"}' } },
    { finish: 'tool_calls' },
    { done: true },
  ]);
  await v.tolm.chat([
    { content: 'The file starts with **alpha**.\n\n- first: `alpha line`\n' },
    { hang: true },
    { content: '- second: beta line' },
    { done: true },
  ]);
  const page = await v.open();
  await page.locator('.chat-inner.welcome').waitFor();
  await send(page, 'Read the notes please');

  // First step, held open by the fake: reasoning open and streaming, Markdown, caret.
  assert.ok(await v.tolm.waitHanging());
  const first = page.locator('#chatInner .msg.assistant').first();
  await first.locator('.md strong', { hasText: 'read' }).waitFor();
  assert.equal(await first.locator('.meta-status').textContent(), 'streaming');
  assert.equal(await first.locator('details.reasoning').getAttribute('open'), '');
  assert.match(await first.locator('details.reasoning summary').textContent(), /Thinking.*streaming/);
  assert.equal(await first.locator('.reasoning-body').textContent(), 'The user wants the notes.');
  assert.equal(await first.locator('.md .caret').count(), 1, 'a caret while streaming');
  assert.equal(await page.locator('#sendBtn').getAttribute('title'), 'Stop');
  // The user's message is the server's record by now, not the local echo.
  const userId = await page.locator('#chatInner .msg.user').getAttribute('data-id');
  assert.doesNotMatch(userId, /^local-/);
  await v.tolm.release();

  // Second step: the tool card is done, the next answer streams.
  const second = page.locator('#chatInner .msg.assistant').nth(1);
  await second.locator('.md code', { hasText: 'alpha line' }).waitFor();
  const card = first.locator('details.tool-card');
  await card.locator('.tool-status', { hasText: 'done' }).waitFor();
  assert.equal(await card.getAttribute('class'), 'tool-card done');
  assert.equal(await card.getAttribute('open'), null, 'a done card is closed');
  assert.equal(await card.locator('.tool-name').textContent(), 'read_file');
  assert.equal(await card.locator('.tool-hint').textContent(), 'notes.txt');
  assert.equal(await card.locator('.tool-hint').getAttribute('title'), 'notes.txt');
  assert.equal(await card.locator('.tool-args').textContent(), '{\n  "path": "notes.txt"\n}');
  assert.match(await card.locator('.tool-result').textContent(), /alpha line/);
  assert.equal(await first.locator('.caret').count(), 0, 'the finished step has no caret');
  assert.equal(await first.locator('.meta-status').count(), 0);
  assert.equal(await second.locator('.caret').count(), 1);
  assert.ok(await v.tolm.waitHanging());
  await v.tolm.release();

  await second.locator('.md li', { hasText: 'second: beta line' }).waitFor();
  await idle(page);
  assert.equal(await page.locator('#chatInner .caret').count(), 0, 'no caret once the run is done');
  assert.equal(await page.locator('#chatInner .meta-status').count(), 0);
  // The second step goes on the first one's answer, under its header.
  assert.match(await first.locator('.meta-time').textContent(), /^\d\d:\d\d/);
  assert.equal(await second.locator('.msg-meta').count(), 0);
  assert.match(await second.getAttribute('class'), /\bcont\b/);
  assert.equal(await second.locator('.md strong').textContent(), 'alpha');
  assert.equal(await second.locator('.md ul li').count(), 2);
  // The reasoning stays, collapsed and named "Reasoning".
  assert.equal(await first.locator('details.reasoning').getAttribute('open'), null);
  assert.equal((await first.locator('details.reasoning summary').textContent()).trim(), 'Reasoning');
  // Only the last message offers regenerate.
  assert.equal(await first.locator('[data-action="regenerate-message"]').count(), 0);
  assert.equal(await second.locator('[data-action="regenerate-message"]').count(), 1);

  // The session list and the header pick up the title derived from the message.
  const id = await openId(page);
  await page.locator(`.session-row.active[data-session="${id}"] .session-title`, { hasText: 'Read the notes please' }).waitFor();
  assert.equal(await page.locator('#navTitle').textContent(), 'Read the notes please');
  assert.equal(await page.title(), 'Read the notes please · VELK');
  // The page shows exactly what is stored.
  assert.deepEqual(await shownIds(page), (await stored(v, id)).ids);

  // The model got the tool's output in its second request.
  const requests = await v.tolm.chatRequests();
  assert.equal(requests.length, 2);
  const toolMsg = requests[1].body.messages.find((m) => m.role === 'tool');
  assert.equal(toolMsg.tool_call_id, 'call_read');
  assert.match(toolMsg.content, /alpha line/);

  // Screenshots with the reasoning and the tool card opened.
  await first.locator('details.reasoning summary').click();
  await card.locator('summary').click();
  assert.equal(await card.getAttribute('open'), '');
  await shots(v, page, 'tool-turn');
});

test('a streaming delta redraws only its own Markdown element', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'An earlier answer.' }, { done: true }]);
  await v.tolm.chat([
    { reasoning: 'thinking a bit' },
    { content: 'one' },
    { hang: true },
    { reasoning: ' more' },
    { content: ' two' },
    { delay: 30 },
    { content: ' *three*' },
    { delay: 30 },
    { content: ' four' },
    { hang: true },
    { content: ' five' },
    { done: true },
  ]);
  const page = await v.open();
  await send(page, 'first question');
  await page.locator('#chatInner .md', { hasText: 'An earlier answer.' }).waitFor();
  await idle(page);
  await send(page, 'second question');
  assert.ok(await v.tolm.waitHanging());
  const streaming = page.locator('#chatInner .msg.assistant').nth(1);
  await streaming.locator('.md', { hasText: 'one' }).waitFor();

  // Mark every element around the streaming Markdown: earlier messages, the
  // streaming message's own meta line and reasoning block, the Markdown element itself.
  await page.evaluate(() => {
    const marks = {
      oldUser: document.querySelectorAll('#chatInner .msg.user')[0],
      oldAnswer: document.querySelectorAll('#chatInner .msg.assistant')[0],
      newUser: document.querySelectorAll('#chatInner .msg.user')[1],
      meta: document.querySelectorAll('#chatInner .msg.assistant')[1].querySelector('.msg-meta'),
      reasoning: document.querySelectorAll('#chatInner .msg.assistant')[1].querySelector('details.reasoning'),
      md: document.querySelectorAll('#chatInner .msg.assistant')[1].querySelector('.md'),
    };
    for (const [k, el] of Object.entries(marks)) el.__mark = k;
    window.__marks = marks;
  });
  await v.tolm.release();
  await streaming.locator('.md', { hasText: 'four' }).waitFor();
  assert.ok(await v.tolm.waitHanging());

  const kept = await page.evaluate(() =>
    Object.entries(window.__marks).map(([k, el]) => [k, el.isConnected && el.__mark === k]),
  );
  for (const [k, ok] of kept) assert.ok(ok, `${k} survived the deltas`);
  const md = streaming.locator('.md');
  assert.equal(await md.locator('em').textContent(), 'three');
  assert.equal(await md.locator('.caret').count(), 1);
  assert.match(await md.textContent(), /^one two three four$/);
  // The reasoning event set the text of its body in place.
  assert.equal(await streaming.locator('.reasoning-body').textContent(), 'thinking a bit more');

  await v.tolm.release();
  await streaming.locator('.md', { hasText: 'five' }).waitFor();
  await idle(page);
  assert.equal(await md.locator('.caret').count(), 0);
  assert.deepEqual(await shownIds(page), (await stored(v, await openId(page))).ids);
});

test('regenerate replaces the last answer; stop ends a hanging run', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'The old answer.' }, { done: true }]);
  await v.tolm.chat([{ content: 'The new answer.' }, { done: true }]);
  const page = await v.open();
  await send(page, 'tell me something');
  await page.locator('#chatInner .md', { hasText: 'The old answer.' }).waitFor();
  await idle(page);
  const id = await openId(page);
  const before = await stored(v, id);
  assert.equal(before.ids.length, 2);

  await page.locator('#chatInner [data-action="regenerate-message"]').click();
  await page.locator('#chatInner .md', { hasText: 'The new answer.' }).waitFor();
  await idle(page);
  assert.equal((await v.tolm.chatRequests()).length, 2, 'one new request at the service');
  assert.equal(await page.locator('#chatInner', { hasText: 'The old answer.' }).count(), 0);
  assert.equal(await page.locator('#chatInner .msg.user').count(), 1);
  assert.equal(await page.locator('#chatInner .msg.user .bubble').textContent(), 'tell me something');
  const after = await stored(v, id);
  assert.equal(after.ids.length, 2);
  assert.notEqual(after.ids[0], before.ids[0], 'the user message is stored anew');
  assert.deepEqual(await shownIds(page), after.ids);
  const regenerated = (await v.tolm.chatRequests())[1].body.messages.filter((m) => m.role !== 'system');
  assert.deepEqual(regenerated, [{ role: 'user', content: 'tell me something' }]);

  // Stop: the fake holds the stream open; the stop button ends the run.
  await v.tolm.chat([{ content: 'Partial answer' }, { hang: true }, { content: ' never' }, { done: true }]);
  await send(page, 'a long task');
  assert.ok(await v.tolm.waitHanging());
  await page.locator('#chatInner .md', { hasText: 'Partial answer' }).waitFor();
  const stop = page.locator('#sendBtn.stop');
  assert.equal(await stop.getAttribute('title'), 'Stop');
  await stop.click();
  await page.locator('.toast', { hasText: 'Stopping…' }).waitFor();
  await idle(page);
  assert.equal(await page.locator('#sendBtn').getAttribute('type'), 'submit');
  assert.ok(await v.tolm.waitIdle(), 'the service stream was hung up');
  // VELK keeps what arrived before the stop; the page settles on exactly that, with
  // no local echo left (a reload racing the save would miss the partial answer).
  const settled = await stored(v, id);
  assert.equal(settled.session.messages.at(-1).content, 'Partial answer');
  assert.deepEqual(await shownIds(page), settled.ids);
  assert.equal(await page.locator('#chatInner .caret').count(), 0);
  assert.equal(await page.locator('#chatInner', { hasText: 'never' }).count(), 0);
  assert.equal(await page.locator('.toast.error').count(), 0, 'a stop is no error');

  // Stop before the model has said a word: VELK ends that run with an error the stop
  // caused, and the page reports no failure.
  await v.tolm.chat([{ hang: true }, { content: 'never' }, { done: true }]);
  await send(page, 'stop before a word');
  assert.ok(await v.tolm.waitHanging());
  await page.locator('#sendBtn.stop').click();
  await idle(page);
  assert.ok(await v.tolm.waitIdle(), 'the service stream was hung up');
  await chatSettled(v, page);
  assert.equal(await page.locator('.toast.error').count(), 0, 'a stop before the first word is no error');
  // And the composer works again.
  await page.locator('#prompt').fill('next');
  assert.equal(await page.locator('#sendBtn').isEnabled(), true);

  // Stop while a new chat is still being created: nothing reaches the model.
  await page.locator('.topbar [data-action="new-session"]').click();
  await page.locator('.chat-inner.welcome').waitFor();
  await page.route('**/api/sessions', async (route) => {
    if (route.request().method() === 'POST') await new Promise((r) => setTimeout(r, 700));
    await route.continue();
  });
  await v.tolm.chat([{ content: 'Should not run.' }, { done: true }]);
  await send(page, 'stop me early');
  await page.locator('#sendBtn.stop').click();
  await idle(page);
  await page.unrouteAll();
  const created = await openId(page);
  assert.notEqual(created, id);
  assert.deepEqual((await stored(v, created)).ids, [], 'no message was sent');
  await page.locator('.chat-inner.welcome').waitFor();
  assert.equal(await v.tolm.pending(), 1, 'the service was not asked');
});
