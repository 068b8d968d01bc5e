// Rewinding to an earlier message in a real browser against VELK and the fake TOLM
// service: the action on the user messages whose turn changed files, the dialog that
// lists what will happen to each file and warns about files edited since, and the two
// ways to go back (files and conversation, conversation only); with screenshots of the
// dialog.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { idle, openId, send, settled, shownIds } from './chat_util.mjs';
import { openQuick, startVelk } from './harness.mjs';

// A file name that is markup if the page forgets to escape it.
const EVIL = '<img src=x onerror=alert(1)>.txt';
const B_BEFORE = 'b line one\nb line two\n';

// Queues a turn whose model calls the given tools ([name, arguments] pairs) at once and
// then answers `reply` (halting after it until released, with `hang`).
async function scriptTurn(v, calls, reply, hang = false) {
  await v.tolm.chat([
    ...calls.map(([name, args], i) => ({ tool_call: { index: i, id: `call_${reply}_${i}`, name, arguments: JSON.stringify(args) } })),
    { finish: 'tool_calls' },
    { done: true },
  ]);
  await v.tolm.chat([{ content: reply }, ...(hang ? [{ hang: true }] : []), { done: true }]);
}

// The rows of the open dialog's file list: [path, what will happen].
function fileRows(dialog) {
  return dialog.locator('.rewind-file').evaluateAll((els) =>
    els.map((e) => [e.querySelector('.rewind-path').textContent, e.querySelector('.rewind-what').textContent]),
  );
}

// The user messages that offer the rewind action.
function rewindable(page) {
  return page.locator('#chatInner .msg.user:has([data-action="open-rewind"])').evaluateAll((els) => els.map((e) => e.dataset.id));
}

// Screenshots of the page in the light and the dark theme at a desktop size, and in the
// light theme at a phone size.
async function dialogShots(v, page, name) {
  for (const [theme, w, h] of [
    ['light', 1280, 800],
    ['dark', 1280, 800],
    ['light', 390, 844],
  ]) {
    await page.setViewportSize({ width: w, height: h });
    await page.evaluate((t) => window.VELK.themeSet(t), theme);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await v.shot(`${name}-${theme}-${w}`, page);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.evaluate(() => window.VELK.themeSet('light'));
}

// Every rewind request the page makes: its body, parsed.
function watchRewinds(page) {
  const seen = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/rewind')) seen.push(JSON.parse(r.postData()));
  });
  return seen;
}

test('rewind: the dialog lists what happens to each file; files and conversation undoes the turn', async (t) => {
  const v = await startVelk(t, { config: { permission: 'auto' }, files: { 'b.txt': B_BEFORE } });
  await v.tolm.chat([{ content: 'hi there' }, { done: true }]);
  await scriptTurn(
    v,
    [
      ['write_file', { path: 'a.txt', content: 'new file a\n' }],
      ['edit_file', { path: 'b.txt', old: 'b line two', new: 'b line 2 changed' }],
      ['write_file', { path: EVIL, content: 'x' }],
    ],
    'files done',
  );
  const page = await openQuick(v);
  page.on('dialog', (d) => {
    v.pageErrors.push(new Error(`a script of the page opened a dialog: ${d.message()}`));
    d.dismiss().catch(() => {});
  });
  const rewinds = watchRewinds(page);
  const checkpointAsks = [];
  page.on('request', (r) => r.url().endsWith('/checkpoints') && checkpointAsks.push(r.url()));

  const emptyHeight = await page.locator('#prompt').evaluate((p) => p.clientHeight);
  await send(page, 'hello');
  await idle(page);
  const text = 'make a.txt\nand change b.txt\nthen the odd one';
  await send(page, text);
  await page.locator('#chatInner .md', { hasText: 'files done' }).waitFor();
  await idle(page);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'b.txt'), 'utf8'), 'b line one\nb line 2 changed\n');
  const before = await settled(v, page);
  const [first, second] = before.messages.filter((m) => m.role === 'user');
  assert.equal(second.content, text);

  // Only the message whose turn changed files offers the action, as a button of the
  // message's own row that the keyboard reaches.
  await page.locator(`#chatInner .msg[data-id="${second.id}"] [data-action="open-rewind"]`).waitFor({ state: 'attached' });
  assert.deepEqual(await rewindable(page), [second.id]);
  const action = page.locator(`#chatInner .msg[data-id="${second.id}"] [data-action="open-rewind"]`);
  assert.equal(await action.getAttribute('title'), 'Rewind to here');
  assert.equal(await action.evaluate((e) => e.tagName + ' ' + e.closest('.msg-actions').querySelectorAll('.icon-btn.sm').length), 'BUTTON 2');
  const asked = checkpointAsks.length;
  await page.locator(`#chatInner .msg[data-id="${first.id}"] [data-action="copy-message"]`).focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'open-rewind');
  await page.keyboard.press('Enter');

  // The dialog asks the server what would happen and lists it, the path escaped.
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card.rewind');
  await dialog.locator('.rewind-file').first().waitFor();
  assert.equal(await dialog.locator('.modal-title').textContent(), 'Rewind to here');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.modal-foot') && document.activeElement.textContent), 'Cancel');
  assert.deepEqual((await fileRows(dialog)).sort(), [
    [EVIL, 'will be deleted'],
    ['a.txt', 'will be deleted'],
    ['b.txt', 'will be restored'],
  ]);
  assert.equal(await dialog.locator('img').count(), 0);
  assert.equal(await dialog.locator('.rewind-warn').count(), 0, 'nothing was edited by hand');
  assert.match(await dialog.locator('.rewind-note').textContent(), /Changes made by commands \(run_command\) and MCP tools are not tracked and will not be undone\./);
  assert.deepEqual(await dialog.locator('.modal-foot .btn').allTextContents(), ['Cancel', 'Conversation only', 'Files and conversation']);
  assert.deepEqual(rewinds, [{ message_id: second.id, conversation: true, files: true, dry_run: true, overwrite: [] }]);
  await dialogShots(v, page, 'dialog');

  // Escape closes it and changes nothing.
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#modalRoot .modal-card').count(), 0);
  assert.ok(fs.existsSync(path.join(v.workspace, 'a.txt')));
  // Nothing changed since the run ended: the list was not asked for again.
  assert.equal(checkpointAsks.length, asked);
  assert.deepEqual(await shownIds(page), before.messages.filter((m) => m.role !== 'tool').map((m) => m.id));

  // Files and conversation, clicked twice in a row: one rewind.
  await action.click();
  await dialog.locator('.rewind-file').first().waitFor();
  await dialog.locator('.btn', { hasText: 'Files and conversation' }).dblclick();
  await page.waitForFunction(() => window.VELK.S.session.messages.length === 2);
  await page.locator('#modalRoot .modal-card').waitFor({ state: 'detached' });
  assert.deepEqual(
    rewinds.filter((r) => !r.dry_run),
    [{ message_id: second.id, conversation: true, files: true, dry_run: false, overwrite: [] }],
  );
  assert.equal(fs.existsSync(path.join(v.workspace, 'a.txt')), false);
  assert.equal(fs.existsSync(path.join(v.workspace, EVIL)), false);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'b.txt'), 'utf8'), B_BEFORE);

  // The chat shows what is stored: the first exchange only; the composer holds the
  // removed message, focused and tall enough for its three lines.
  const after = await settled(v, page);
  assert.deepEqual(
    after.messages.map((m) => m.content),
    ['hello', 'hi there'],
  );
  assert.equal(await page.locator('#chatInner .md', { hasText: 'files done' }).count(), 0);
  const prompt = await page.locator('#prompt').evaluate((p) => ({
    value: p.value,
    focused: document.activeElement === p,
    fits: p.scrollHeight <= p.clientHeight + 1,
    height: p.clientHeight,
  }));
  assert.deepEqual({ ...prompt, height: prompt.height > emptyHeight }, { value: text, focused: true, fits: true, height: true });
  assert.equal(await page.locator('#sendBtn').isDisabled(), false);
  // The list was asked again and no message offers the action any more.
  await page.waitForFunction(() => window.VELK.S.checkpoints?.map.size === 0);
  assert.ok(checkpointAsks.length > asked);
  assert.deepEqual(await rewindable(page), []);
  assert.equal(await page.locator('.toast.error').count(), 0);
});

test('rewind: files edited by hand are named before they are overwritten; conversation only leaves the files alone', async (t) => {
  const v = await startVelk(t, { config: { permission: 'auto' }, files: { 'b.txt': B_BEFORE } });
  await scriptTurn(
    v,
    [
      ['write_file', { path: 'a.txt', content: 'new file a\n' }],
      ['edit_file', { path: 'b.txt', old: 'b line two', new: 'b line 2 changed' }],
    ],
    'first done',
  );
  await scriptTurn(v, [['write_file', { path: 'c.txt', content: 'c\n' }]], 'second done', true);
  const page = await openQuick(v);
  const rewinds = watchRewinds(page);
  await send(page, 'first turn');
  await idle(page);
  await send(page, 'second turn');
  // While the turn runs, the first message's action is there but disabled.
  assert.ok(await v.tolm.waitHanging());
  const firstAction = page.locator('#chatInner .msg.user [data-action="open-rewind"]');
  assert.equal(await firstAction.count(), 1);
  assert.equal(await firstAction.isDisabled(), true);
  await v.tolm.release();
  await page.locator('#chatInner .md', { hasText: 'second done' }).waitFor();
  await idle(page);
  const users = (await settled(v, page)).messages.filter((m) => m.role === 'user').map((m) => m.id);
  await page.waitForFunction(() => window.VELK.S.checkpoints?.map.size === 2);
  assert.deepEqual(await rewindable(page), users);
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card.rewind');
  const open = async (id) => {
    await page.locator(`#chatInner .msg[data-id="${id}"] [data-action="open-rewind"]`).click();
    await dialog.locator('.rewind-file').first().waitFor();
  };

  // Someone edits b.txt by hand. Conversation only, on the second turn: its messages
  // go, every file stays as it is.
  const HAND = 'edited by hand\n';
  fs.writeFileSync(path.join(v.workspace, 'b.txt'), HAND);
  const listed = page.waitForResponse((r) => r.url().endsWith('/checkpoints'));
  await open(users[1]);
  await dialog.locator('.btn', { hasText: 'Conversation only' }).click();
  await page.locator('#modalRoot .modal-card').waitFor({ state: 'detached' });
  await page.waitForFunction(() => !window.VELK.S.session.messages.some((m) => m.content === 'second turn'));
  assert.deepEqual(rewinds.at(-1), { message_id: users[1], conversation: true, files: false, dry_run: false });
  assert.equal(fs.readFileSync(path.join(v.workspace, 'c.txt'), 'utf8'), 'c\n');
  assert.equal(fs.readFileSync(path.join(v.workspace, 'a.txt'), 'utf8'), 'new file a\n');
  assert.equal(fs.readFileSync(path.join(v.workspace, 'b.txt'), 'utf8'), HAND);
  const stored = await settled(v, page);
  assert.deepEqual(
    stored.messages.filter((m) => m.role !== 'tool').map((m) => m.content || ''),
    ['first turn', '', 'first done'],
  );
  assert.equal(await page.locator('#prompt').inputValue(), 'second turn');
  await listed;
  assert.deepEqual(await rewindable(page), [users[0]]);

  // The first turn's dialog warns that rewinding the files overwrites the hand edit,
  // and marks its row.
  await open(users[0]);
  const warn = dialog.locator('.rewind-warn');
  await warn.waitFor();
  assert.match(await warn.textContent(), /Rewinding the files will overwrite the edits of this file/);
  assert.deepEqual(await warn.locator('li').allTextContents(), ['b.txt']);
  assert.equal(await dialog.locator('.rewind-file.changed .rewind-path').textContent(), 'b.txt');
  assert.match(await dialog.locator('.rewind-file.changed .rewind-what').textContent(), /^edited since/);
  await dialogShots(v, page, 'warning');

  // A run goes on in the same chat (started elsewhere): the page follows it, refuses
  // the rewind with a clear word, and the dialog stays usable.
  await v.tolm.chat([{ content: 'elsewhere answer' }, { hang: true }, { done: true }]);
  const run = v.stream(`/api/sessions/${await openId(page)}/messages`, { text: 'elsewhere' });
  assert.ok(await v.tolm.waitHanging());
  await page.waitForFunction(() => window.VELK.S.running);
  const go = dialog.locator('.btn', { hasText: 'Files and conversation' });
  await go.click();
  await page.locator('.toast.error', { hasText: 'Stop the current run first' }).waitFor();
  await page.waitForFunction(() => document.querySelector('#modalRoot [data-action="rewind-files"]')?.disabled === false);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'b.txt'), 'utf8'), HAND);
  await v.tolm.release();
  await run;
  await page.waitForFunction(() => !window.VELK.S.running);

  // Files and conversation overwrites the hand edit the user was warned about.
  await go.click();
  await page.locator('#modalRoot .modal-card').waitFor({ state: 'detached' });
  assert.deepEqual(rewinds.at(-1), { message_id: users[0], conversation: true, files: true, dry_run: false, overwrite: ['b.txt'] });
  assert.equal(fs.readFileSync(path.join(v.workspace, 'b.txt'), 'utf8'), B_BEFORE);
  assert.equal(fs.existsSync(path.join(v.workspace, 'a.txt')), false);
  await page.waitForFunction(() => window.VELK.S.session.messages.length === 0);
  await settled(v, page);
  assert.equal(await page.locator('#chatInner.welcome').count(), 1);
  assert.equal(await page.locator('#prompt').inputValue(), 'first turn');
});
