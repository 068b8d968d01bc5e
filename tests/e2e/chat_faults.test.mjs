// The chat view when runs break: a stream cut by the service, error pages, a
// refused token, a final frame that never ends, a double click on send, and a VELK
// that goes away in the middle of a run.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { send, idle, settled } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

test('a cut stream, error pages, a refused token and a double click leave the chat usable', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await v.open();
  await page.locator('.chat-inner.welcome').waitFor();

  // The service cuts its stream in the middle of an event.
  await v.tolm.chat([{ content: 'Before the cut.' }, { raw: 'data: {"choices":[{"index":0,"delta":{"content":" after' }]);
  await send(page, 'cut me off');
  await idle(page);
  let stored = await settled(v, page);
  assert.equal(await page.locator('#chatInner', { hasText: 'after' }).count(), 0, 'the half event is not shown');
  // VELK takes an answer without its end mark as ended: what came whole is the answer.
  const cutAnswer = stored.messages.at(-1);
  assert.equal(cutAnswer.content, 'Before the cut.');
  assert.equal(await page.locator(`#chatInner .md[data-id="${cutAnswer.id}"]`).textContent(), 'Before the cut.');

  // The service answers with an HTML error page.
  await v.tolm.fail(502, '<html><body><h1>Bad Gateway</h1></body></html>', 'text/html');
  await send(page, 'service error page');
  const pageToast = page.locator('.toast.error', { hasText: 'TOLM API 502' });
  await pageToast.waitFor();
  assert.equal(await pageToast.textContent(), 'TOLM request failed: TOLM API 502: <html><body><h1>Bad Gateway</h1></body></html>');
  await idle(page);
  stored = await settled(v, page);
  assert.equal(stored.messages.at(-1).content, 'service error page');

  // Something between the page and VELK answers with a plain-text error page.
  await page.route('**/api/sessions/*/messages', (route) =>
    route.fulfill({ status: 502, contentType: 'text/html', body: 'Bad gateway from the proxy' }),
  );
  await send(page, 'never arrives');
  await page.locator('.toast.error', { hasText: 'Bad gateway from the proxy' }).waitFor();
  await idle(page);
  await settled(v, page);
  assert.equal(await page.locator('#chatInner', { hasText: 'never arrives' }).count(), 0, 'the local echo is gone');
  await page.unrouteAll();

  // VELK refuses a wrong token: the page's client reports its message.
  const refused = await page.evaluate(() =>
    window.VELK.api('/api/state', { headers: { 'X-VELK-Token': 'not-the-token' } }).then(
      () => 'accepted',
      (e) => e.message,
    ),
  );
  assert.equal(refused, 'local session token is missing');
  await page.route('**/api/sessions/*/messages', (route) =>
    route.continue({ headers: { ...route.request().headers(), 'x-velk-token': 'not-the-token' } }),
  );
  await send(page, 'with a wrong token');
  await page.locator('.toast.error', { hasText: 'local session token is missing' }).waitFor();
  await idle(page);
  await settled(v, page);
  await page.unrouteAll();

  // A stream whose last frame never gets its blank line: that frame is never applied.
  await page.evaluate(() => {
    window.__seen = '';
    new MutationObserver(() => (window.__seen += document.getElementById('chatInner').textContent)).observe(
      document.getElementById('chatInner'),
      { subtree: true, childList: true, characterData: true },
    );
  });
  await page.route('**/api/sessions/*/messages', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'text/event-stream',
      body:
        'event: ready\ndata: {}\n\nevent: assistant\ndata: {"id":"a-route"}\n\n' +
        'event: delta\ndata: {"id":"a-route","text":"Shown part"}\n\n' +
        'event: delta\ndata: {"id":"a-route","text":" UNFINISHED"}',
    }),
  );
  await send(page, 'half a frame');
  await idle(page);
  await settled(v, page);
  const seen = await page.evaluate(() => window.__seen);
  assert.ok(seen.includes('Shown part'), 'complete frames were applied');
  assert.ok(!seen.includes('UNFINISHED'), 'the unfinished frame was not');
  await page.unrouteAll();

  // A double click on send sends one message.
  const before = (await v.tolm.chatRequests()).length;
  await v.tolm.chat([{ delay: 300 }, { content: 'Only once.' }, { done: true }]);
  await page.locator('#prompt').fill('click click');
  await page.locator('#sendBtn').dblclick();
  await page.locator('#chatInner .md', { hasText: 'Only once.' }).waitFor();
  await idle(page);
  stored = await settled(v, page);
  assert.equal((await v.tolm.chatRequests()).length, before + 1);
  assert.equal(stored.messages.filter((m) => m.content === 'click click').length, 1);
  assert.equal(await page.locator('#chatInner .msg.user', { hasText: 'click click' }).count(), 1);
});

test('VELK going away in the middle of a run leaves the page usable', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.chat([{ content: 'A first half' }, { hang: true }, { content: ' and more' }, { done: true }]);
  const page = await v.open();
  await send(page, 'start something long');
  assert.ok(await v.tolm.waitHanging());
  await page.locator('#chatInner .md', { hasText: 'A first half' }).waitFor();
  v.velk.kill('SIGKILL');

  await page.locator('.toast.error').first().waitFor();
  await idle(page);
  assert.equal(await page.locator('#chatInner .msg.user .bubble').textContent(), 'start something long');
  assert.equal(await page.locator('#chatInner .caret').count(), 0, 'nothing streams any more');
  assert.equal(await page.locator('#chatInner .meta-status').count(), 0);
  assert.equal(await page.locator('#chatInner .md').textContent(), 'A first half');
  // Still usable: typing, sending (which fails and says so), popovers, the theme.
  await page.locator('#prompt').fill('are you there?');
  assert.equal(await page.locator('#sendBtn').isEnabled(), true);
  // The same error again only refreshes its toast, so the earlier ones go first.
  await page.evaluate(() => document.getElementById('toasts').replaceChildren());
  await page.locator('#sendBtn').click();
  await page.locator('.toast.error').first().waitFor();
  await idle(page);
  await page.locator('#thinkingChip').click();
  await page.locator('.popover .pop-head', { hasText: 'Thinking level' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.popover').count(), 0);
  await page.evaluate(() => window.VELK.themeSet('dark'));
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
  await page.evaluate(() =>
    Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))),
  );
  await v.shot('velk-gone');
});

test('a reload of the chat that answers after the run ended does not take the answer away', async (t) => {
  const v = await startVelk(t, { config: { permission: 'auto' } });
  const todos = JSON.stringify({ todos: [{ content: 'Look around', status: 'completed' }, { content: 'Answer', status: 'in_progress' }] });
  await v.tolm.chat([{ tool_call: { index: 0, id: 'call_todos', name: 'update_todos', arguments: todos } }, { finish: 'tool_calls' }, { done: true }]);
  // The answer comes a moment later, so the reload is answered before it is stored.
  await v.tolm.chat([{ delay: 1000 }, { content: 'All steps finished.' }, { done: true }]);
  const page = await v.open();
  await page.locator('.chat-inner.welcome').waitFor();

  // The reload that the todo list's update starts is answered by VELK at once, but its
  // answer reaches the page only after the run's end has put the finished chat in place.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  let reloads = 0;
  let delivered;
  const landed = new Promise((resolve) => (delivered = resolve));
  await page.route(/\/api\/sessions\/[0-9a-f]+$/, async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    reloads++;
    const answer = await route.fetch();
    const body = await answer.text();
    await held;
    await route.fulfill({ response: answer, body });
    delivered(JSON.parse(body));
  });
  await send(page, 'plan and answer');
  const final = page.locator('#chatInner .md', { hasText: 'All steps finished.' });
  await final.waitFor();
  await idle(page);
  assert.equal(reloads, 1, 'the todo update asks for the chat once');
  const finished = page.waitForEvent('requestfinished', (r) => /\/api\/sessions\/[0-9a-f]+$/.test(r.url()));
  release();
  const late = await landed;
  await finished;
  assert.equal(late.messages.some((m) => m.content === 'All steps finished.'), false, 'the held answer is the older copy');
  // A few frames for the late answer to be handled and drawn.
  await page.evaluate(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => requestAnimationFrame(r));
  });
  assert.equal(await final.count(), 1, 'the final answer stays on the page');
  await page.unrouteAll();
  await settled(v, page);
  assert.deepEqual(await page.evaluate(() => window.VELK.S.session.todos.map((x) => x.status)), ['completed', 'in_progress']);
});
