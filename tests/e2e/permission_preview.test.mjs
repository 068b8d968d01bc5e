// The permission dialog shows what a file change would do (a new file, an edit, a
// patch that would fail), and "allow in this chat" lets the next matching command run
// unasked while a compound command is still asked about; the chat header lists the
// rules and revokes them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { send, idle, shots } from './chat_util.mjs';
import { startVelk, openQuick } from './harness.mjs';

const call = (id, name, args) => ({ tool_call: { index: 0, id, name, arguments: JSON.stringify(args) } });

test('permission: the dialog shows the diff of each file tool and says when a call would fail', async (t) => {
  const v = await startVelk(t, { config: { permission: 'ask' }, files: { 'a.txt': 'one\ntwo\nthree\n' } });
  await v.tolm.chat([call('w', 'write_file', { path: 'src/new.txt', content: 'first\nsecond\n' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([call('e', 'edit_file', { path: 'a.txt', old: 'two', new: 'TWO' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([call('p', 'apply_patch', { patch: '+++ b/a.txt\n@@ -1 +1 @@\n-zero\n+x\n' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([{ content: 'all done' }, { done: true }]);
  const page = await openQuick(v);
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card');
  await send(page, 'change files');

  // A new file: every line added, numbered from 1.
  await dialog.locator('.diff-view').waitFor();
  assert.equal(await dialog.locator('.diff-file').textContent(), 'src/new.txt');
  assert.deepEqual(await dialog.locator('.diff-row.add .diff-text').allTextContents(), ['first', 'second']);
  assert.deepEqual(await dialog.locator('.diff-row.add .diff-no:nth-child(2)').allTextContents(), ['1', '2']);
  assert.equal(await dialog.locator('.diff-row.del').count(), 0);
  // The raw arguments are one click away.
  const raw = dialog.locator('details.perm-raw');
  assert.equal(await raw.getAttribute('open'), null);
  await raw.locator('summary').click();
  assert.deepEqual(JSON.parse(await raw.locator('pre').textContent()), { path: 'src/new.txt', content: 'first\nsecond\n' });
  assert.equal(await dialog.locator('[data-action="permission-allow-session"]').textContent(), 'Allow file edits in this chat');
  await shots(v, page, 'preview-new');
  await dialog.locator('button', { hasText: 'Allow once' }).click();

  // An edit: the removed and the added line, with their numbers.
  await dialog.locator('.diff-row.del').waitFor();
  assert.deepEqual(await dialog.locator('.diff-row.del .diff-text').allTextContents(), ['two']);
  assert.deepEqual(await dialog.locator('.diff-row.del .diff-no:nth-child(1)').allTextContents(), ['2']);
  assert.deepEqual(await dialog.locator('.diff-row.add .diff-text').allTextContents(), ['TWO']);
  await v.shot('preview-edit', page);
  await dialog.locator('button', { hasText: 'Allow once' }).click();

  // A patch that would fail: said plainly, no diff.
  await dialog.locator('.perm-fail').waitFor();
  assert.equal(await dialog.locator('.perm-fail').textContent(), 'This call would fail: a.txt:1: expected "zero", got "one"');
  assert.equal(await dialog.locator('.diff-view').count(), 0);
  await v.shot('preview-fail', page);
  await dialog.locator('button', { hasText: 'Deny' }).click();

  await page.locator('#chatInner .md', { hasText: 'all done' }).waitFor();
  await idle(page);
  assert.equal(fs.readFileSync(path.join(v.workspace, 'src/new.txt'), 'utf8'), 'first\nsecond\n');
  assert.equal(fs.readFileSync(path.join(v.workspace, 'a.txt'), 'utf8'), 'one\nTWO\nthree\n');
  // The finished edit's card keeps the diff, folded.
  const card = page.locator('#chatInner details.tool-card.done', { hasText: 'a.txt' });
  await card.locator('summary').first().click();
  const folded = card.locator('details.tool-diff');
  assert.equal(await folded.getAttribute('open'), null);
  assert.deepEqual(await folded.locator('.diff-row.add .diff-text').allTextContents(), ['TWO']);
  assert.deepEqual(await page.locator('.toast.error').allTextContents(), []);
});

test('permission: a rule for the chat lets the next matching command run unasked, a compound one is asked', async (t) => {
  const v = await startVelk(t, { config: { permission: 'ask' } });
  await v.tolm.chat([call('c1', 'run_command', { command: 'echo first' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([call('c2', 'run_command', { command: 'echo first again' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([call('c3', 'run_command', { command: 'echo first && echo second' }), { finish: 'tool_calls' }, { done: true }]);
  await v.tolm.chat([{ content: 'commands done' }, { done: true }]);
  const page = await openQuick(v);
  const dialog = page.locator('#modalRoot.modal-scrim .modal-card');
  await send(page, 'run commands');

  await dialog.waitFor();
  const forChat = dialog.locator('[data-action="permission-allow-session"]');
  assert.equal(await forChat.textContent(), 'Allow `echo first` in this chat');
  assert.match(await forChat.getAttribute('title'), /restart/);
  await forChat.click();

  // The second command runs without a question; the compound one is asked about and
  // offers no rule.
  await dialog.waitFor();
  assert.equal(await dialog.locator('pre').textContent(), JSON.stringify({ command: 'echo first && echo second' }, null, 2));
  assert.equal(await forChat.count(), 0);
  const asked = (await v.tolm.chatRequests()).length;
  assert.equal(asked, 3, 'the rule let the second command run and the model was asked again');
  await dialog.locator('button', { hasText: 'Deny' }).click();
  await page.locator('#chatInner .md', { hasText: 'commands done' }).waitFor();
  await idle(page);
  const cards = page.locator('#chatInner details.tool-card');
  assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.className.replace('tool-card ', ''))), ['done', 'done', 'error']);

  // The header counts the chat's rules; its popover revokes them.
  const chip = page.locator('#permRules');
  await chip.waitFor();
  assert.equal((await chip.textContent()).trim(), '1');
  await chip.click();
  const pop = page.locator('#popoverRoot .popover');
  assert.deepEqual(await pop.locator('.rule-item').allTextContents(), ['echo first commands']);
  await v.shot('rules-popover', page);
  await pop.locator('[data-action="revoke-rules"]').click();
  await chip.waitFor({ state: 'hidden' });
  const id = await page.evaluate(() => window.VELK.S.session.id);
  assert.deepEqual((await v.api('GET', `/api/sessions/${id}/permissions`)).json, { rules: [] });

  // The dialog names the same prefix the server records (its own table is in the
  // agent's tests).
  const table = {
    'npm test -- --watch': 'npm test',
    'ls -la': 'ls',
    'git status': 'git status',
    '  git\tstatus  -s': 'git status',
    'python3 ./x.py': 'python3',
    'make && make install': '',
    'ls | sh': '',
    'echo $(id)': '',
    'echo `id`': '',
    'cat < f': '',
    'ls\nrm x': '',
    '': '',
  };
  const got = await page.evaluate(async (cmds) => {
    const { commandPrefix } = await import('/permission.js');
    return Object.fromEntries(cmds.map((c) => [c, commandPrefix(c)]));
  }, Object.keys(table));
  assert.deepEqual(got, table);
  assert.deepEqual(await page.locator('.toast.error').allTextContents(), []);
});
