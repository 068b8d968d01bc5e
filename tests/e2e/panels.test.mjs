// Everything around the chat view, used through the real page as a person would:
// onboarding, the chat list and its actions, the chat search, the workspace panel
// with its file browser and preview, and the account menu.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { defaultModels, openQuick, startVelk } from './harness.mjs';

const DAY = 86400000;

// Waits for a toast with the text and returns it.
async function toast(page, text) {
  const el = page.locator('#toasts .toast', { hasText: text }).last();
  await el.waitFor();
  return el;
}

async function errorToast(page, text) {
  const el = await toast(page, text);
  assert.match(await el.getAttribute('class'), /\berror\b/, `"${text}" is an error toast`);
}

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.trim()));
const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
const modalShown = (page) => page.evaluate(() => document.getElementById('modalRoot').classList.contains('modal-scrim'));

// The content of a download started by `click`.
async function download(page, click) {
  const [dl] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: dl.suggestedFilename(), bytes: fs.readFileSync(await dl.path()) };
}

test('onboarding: an empty key, a refused key, then an accepted one', async (t) => {
  const v = await startVelk(t);
  const page = await openQuick(v);
  const key = page.locator('#onboardKey');
  await key.waitFor();
  assert.equal(await page.locator('.onboard-title').textContent(), 'Welcome to VELK');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'onboardKey');
  assert.equal(await key.getAttribute('type'), 'password');

  // The shortcuts of the application do nothing before a key is connected.
  await page.keyboard.press('Control+k');
  await frame(page);
  assert.equal(await modalShown(page), false, 'Ctrl+K opened something on onboarding');

  await key.fill('   ');
  await page.click('#connectBtn');
  await errorToast(page, 'Paste your TOLM API key');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'onboardKey');

  // The service refuses the key: the server's message in the error box, the key kept.
  await v.tolm.listReply('/models', 401, { error: { message: 'invalid key' } });
  await key.fill('sk-bad-123456789');
  await key.press('Enter');
  await page.locator('#setupForm .error-box[role="alert"]').waitFor();
  assert.equal(await page.locator('#setupForm .error-box').textContent(), 'TOLM API 401: invalid key');
  assert.equal(await page.locator('#onboardKey').inputValue(), 'sk-bad-123456789');
  assert.equal(await page.locator('#connectBtn').isEnabled(), true);
  assert.equal((await v.api('GET', '/api/state')).json.configured, false);

  // An accepted key enters the application on the welcome screen.
  await v.tolm.models(defaultModels);
  await page.locator('#onboardKey').fill('sk-good-123456789');
  await page.click('#connectBtn');
  await page.locator('.welcome-title', { hasText: 'How can I help you today?' }).waitFor();
  const state = (await v.api('GET', '/api/state')).json;
  assert.equal(state.configured, true);
  assert.equal(await page.locator('#userSub').textContent(), `TOLM · ${state.key_hint}`);
  assert.equal(await page.locator('#navTitle').textContent(), 'New Chat');
  await page.waitForFunction(() => document.activeElement?.id === 'prompt');
  const setups = (await v.tolm.requests()).filter((r) => r.path === '/v1/models');
  assert.equal(setups.at(-1).headers.authorization, 'Bearer sk-good-123456789');

  // Once configured, the same shortcut opens the chat search.
  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').waitFor();
});

test('chat list: date groups, a stale stored chat, rename, search, export and delete', async (t) => {
  const v = await startVelk(t, { config: true });
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const now = Date.now();
  const older = v.writeSession({ title: 'Old notes', updated: now - 40 * DAY, preview: 'from last month' });
  const week = v.writeSession({
    title: 'Parser cleanup',
    workspace: '/srv/projects/zebra-tool',
    updated: midnight.getTime() - 3 * DAY + 3600000,
  });
  const yesterday = v.writeSession({ title: 'Yesterday work', updated: midnight.getTime() - 3600000 });
  const today = v.writeSession({ title: 'Morning chat', updated: Math.max(midnight.getTime() + 1000, now - 60000) });
  // The newest one is a real turn against the fake service.
  await v.tolm.chat([{ content: 'Gadget deployed.' }, { done: true }]);
  const turn = (await v.api('POST', '/api/sessions', {})).json;
  const events = await v.stream(`/api/sessions/${turn.id}/messages`, { text: 'Deploy the gadget\nand report back' });
  assert.deepEqual(events.slice(-2).map((e) => e.event), ['done', 'end']);

  // A stored id that no longer exists opens the newest chat.
  const page = await openQuick(v);
  await page.evaluate(() => localStorage.setItem('velk.session', '0123456789abcdef'));
  await page.reload();
  await page.locator('.session-row.active').waitFor();
  assert.deepEqual(await texts(page.locator('#sessionList .group-label')), ['Today', 'Yesterday', 'Previous 7 Days', 'Older']);
  assert.deepEqual(await texts(page.locator('#sessionList .session-title')), [
    'Deploy the gadget',
    'Morning chat',
    'Yesterday work',
    'Parser cleanup',
    'Old notes',
  ]);
  assert.equal(await page.locator('.session-row.active').getAttribute('data-session'), turn.id);
  assert.equal(await page.locator('#navTitle').textContent(), 'Deploy the gadget');
  await page.locator('.msg.assistant .md', { hasText: 'Gadget deployed.' }).waitFor();
  assert.equal(await stored(page, 'velk.session'), turn.id);
  // A stored id that exists is the one opened.
  await page.evaluate((id) => localStorage.setItem('velk.session', id), yesterday.id);
  await page.reload();
  await page.locator(`.session-row.active[data-session="${yesterday.id}"]`).waitFor();
  assert.equal(await page.locator('#navTitle').textContent(), 'Yesterday work');

  const row = (title) => page.locator('#sessionList .session-row', { hasText: title });
  const menu = async (title, item) => {
    await row(title).locator('.session-more').click();
    await page.locator('.popover .pop-item', { hasText: item }).click();
  };

  // The actions button opens its menu, and a second click closes it again.
  await row('Parser cleanup').locator('.session-more').click();
  assert.deepEqual(await texts(page.locator('.popover .pop-label')), ['Rename', 'Export Markdown', 'Compact conversation', 'Delete chat']);
  await row('Parser cleanup').locator('.session-more').click();
  assert.equal(await page.locator('.popover').count(), 0);
  assert.equal(await page.locator('#navTitle').textContent(), 'Yesterday work', 'the button does not open its chat');

  // Rename: white space only does nothing and keeps the dialog open.
  await menu('Yesterday work', 'Rename');
  const input = page.locator('#renameInput');
  await input.waitFor();
  assert.equal(await input.inputValue(), 'Yesterday work');
  assert.equal(await input.getAttribute('maxlength'), '120');
  assert.equal(
    await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart, document.activeElement.selectionEnd].join()),
    'renameInput,0,14',
  );
  const patches = [];
  page.on('request', (r) => r.method() === 'PATCH' && patches.push(r.url()));
  await input.fill('   ');
  await page.click('.modal-card [data-action="save-rename"]');
  await input.press('Enter');
  await frame(page);
  assert.equal(await input.isVisible(), true);
  assert.deepEqual(patches, [], 'nothing is sent');
  assert.equal(await page.locator('#toasts .toast').count(), 0);
  assert.equal((await v.api('GET', `/api/sessions/${yesterday.id}`)).json.title, 'Yesterday work');
  await input.fill('  Quarterly report  ');
  await input.press('Enter');
  await toast(page, 'Chat renamed');
  assert.equal(await modalShown(page), false);
  assert.equal(await page.locator('#navTitle').textContent(), 'Quarterly report');
  await row('Quarterly report').waitFor();
  assert.equal(await page.title(), 'Quarterly report · VELK');
  assert.equal((await v.api('GET', `/api/sessions/${yesterday.id}`)).json.title, 'Quarterly report');

  // Search: Ctrl+K, part of a title, part of a workspace path, Enter opens the first.
  await page.keyboard.press('Control+k');
  const search = page.locator('#searchInput');
  await search.waitFor();
  await page.waitForFunction(() => document.activeElement?.id === 'searchInput');
  assert.equal(await page.locator('.search-foot').textContent(), 'Search chat titles and messages · ↑↓ Enter to open5 chats');
  assert.equal(await page.locator('#searchResults .search-result').count(), 5);
  await search.fill('QUARTER');
  assert.deepEqual(await texts(page.locator('#searchResults .search-title')), ['Quarterly report']);
  await search.fill('zebra-to');
  assert.deepEqual(await texts(page.locator('#searchResults .search-title')), ['Parser cleanup']);
  assert.match(await page.locator('#searchResults .search-sub').textContent(), /^\/srv\/projects\/zebra-tool · \d+d$/);
  await search.fill('no such chat at all');
  assert.equal(await page.locator('#searchResults').textContent(), 'No matching chats');
  await search.fill('month');
  await search.press('Enter');
  await page.locator(`.session-row.active[data-session="${older.id}"]`).waitFor();
  assert.equal(await modalShown(page), false);
  assert.equal(await page.locator('#navTitle').textContent(), 'Old notes');
  assert.equal(await stored(page, 'velk.session'), older.id);

  // Export: a download named after the chat holding its Markdown export.
  const exported = await download(page, () => menu('Deploy the gadget', 'Export Markdown'));
  assert.equal(exported.name, `velk-${turn.id}.md`);
  const markdown = (await v.api('GET', `/api/sessions/${turn.id}/export`)).text;
  assert.match(markdown, /Gadget deployed\./);
  assert.equal(exported.bytes.toString('utf8'), markdown);

  // Delete: Cancel keeps the chat; deleting another chat keeps the open one.
  await menu('Morning chat', 'Delete chat');
  await page.locator('.modal-card .modal-title', { hasText: 'Delete chat?' }).waitFor();
  assert.equal(await page.locator('.modal-card .confirm-text').textContent(), '“Morning chat” will be permanently removed.');
  // The dialog takes the focus (Cancel, as a delete cannot be undone), is named by its
  // title, keeps Tab inside while the page behind is inert, and gives the focus back
  // to the button that opened its menu.
  const card = page.locator('#modalRoot .modal-card');
  await page.waitForFunction(() => document.activeElement?.matches('.modal-foot [data-action="close-modal"]'));
  const label = await card.getAttribute('aria-labelledby');
  assert.equal(await page.locator(`#${label}`).textContent(), 'Delete chat?');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true);
  for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest('#modalRoot .modal-card')), true, key);
  }
  await page.keyboard.press('Escape');
  assert.equal(await card.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.session-row')?.textContent), 'Morning chat');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.action), 'session-menu');
  assert.equal((await v.api('GET', `/api/sessions/${today.id}`)).status, 200);
  await menu('Morning chat', 'Delete chat');
  await page.click('.modal-card [data-action="confirm-yes"]');
  await toast(page, 'Chat deleted');
  assert.equal((await v.api('GET', `/api/sessions/${today.id}`)).status, 404);
  assert.equal(await row('Morning chat').count(), 0);
  assert.equal(await page.locator('#navTitle').textContent(), 'Old notes');

  // Deleting the open chat opens the newest remaining one: the renamed chat, as
  // renaming saved it last.
  await menu('Old notes', 'Delete chat');
  await page.click('.modal-card [data-action="confirm-yes"]');
  await page.locator(`.session-row.active[data-session="${yesterday.id}"]`).waitFor();
  assert.equal((await v.api('GET', '/api/sessions')).json.sessions[0].id, yesterday.id);
  assert.equal(await page.locator('#navTitle').textContent(), 'Quarterly report');
  assert.equal(await stored(page, 'velk.session'), yesterday.id);
  assert.deepEqual(await texts(page.locator('#sessionList .session-title')), ['Quarterly report', 'Deploy the gadget', 'Parser cleanup']);

  // Deleting the last chat starts a draft and forgets the stored chat.
  for (const id of [turn.id, week.id]) assert.equal((await v.api('DELETE', `/api/sessions/${id}`)).status, 200);
  await menu('Quarterly report', 'Delete chat');
  await page.click('.modal-card [data-action="confirm-yes"]');
  await page.locator('#sessionList .empty-note').waitFor();
  assert.equal(await page.locator('#sessionList').textContent(), 'No chats yet.Start a conversation with VELK.');
  await page.locator('.welcome-title', { hasText: 'How can I help you today?' }).waitFor();
  assert.equal(await page.locator('#navTitle').textContent(), 'New Chat');
  assert.equal(await stored(page, 'velk.session'), null);
  assert.deepEqual((await v.api('GET', '/api/sessions')).json.sessions, []);
});

test('search shows at most 30 of 40 matching chats', async (t) => {
  const v = await startVelk(t, { config: true });
  const now = Date.now();
  for (let i = 0; i < 40; i++) v.writeSession({ title: `Batch job ${i}`, updated: now - i * 1000 });
  v.writeSession({ title: 'Unrelated', updated: now - 100000 });
  const page = await openQuick(v);
  await page.locator('.session-row.active').waitFor();
  await page.click('.sidebar-nav .nav-item:has-text("Search")');
  const search = page.locator('#searchInput');
  await search.waitFor();
  assert.match(await page.locator('.search-foot').textContent(), /41 chats$/);
  await search.fill('batch');
  const titles = await texts(page.locator('#searchResults .search-title'));
  assert.equal(titles.length, 30);
  assert.deepEqual(titles, Array.from({ length: 30 }, (_, i) => `Batch job ${i}`));
  // Escape closes the search, and a click on a result opens that chat.
  await search.press('Escape');
  assert.equal(await modalShown(page), false);
  await page.keyboard.press('Control+K');
  await page.locator('#searchInput').fill('unrel');
  await page.click('#searchResults .search-result');
  await page.locator('#navTitle', { hasText: 'Unrelated' }).waitFor();
  assert.equal(await modalShown(page), false);
});

test('workspace panel: files, folders, previews, downloads, context, skills and MCP tabs', async (t) => {
  const big = Array.from({ length: 20000 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
  const binary = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0x01, 0x02, 0xff, 0x00, 0x42]);
  const files = {
    'README.md': '# Demo\n\nhello\n',
    'src/main.py': 'def main():\n    print("a very long line that keeps going ' + 'and going '.repeat(30) + '")\n\nmain()\n',
    'src/lib/util.js': 'export const x = 1;\n',
    'big.txt': big,
    'logo.bin': binary,
  };
  const v = await startVelk(t, { config: true, files });
  await v.tolm.skills([
    { id: 'pdf-tools', name: 'PDF tools', description: 'Read and fill PDF forms' },
    { id: 'charts', name: 'Chart maker', description: '' },
  ]);
  const other = v.writeSession({ title: 'Other chat', updated: Date.now() - 60000 });
  const chat = v.writeSession({
    title: 'Planning',
    todos: [
      { content: 'Read the code', status: 'completed' },
      { content: 'Write the patch', status: 'in_progress' },
      { content: 'Run the tests', status: 'pending' },
    ],
  });
  const page = await openQuick(v);
  await v.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: v.url });
  await page.locator(`.session-row.active[data-session="${chat.id}"]`).waitFor();
  assert.equal(await page.locator('#navWorkspace').textContent(), path.basename(v.workspace));

  const panel = page.locator('#workspacePanel');
  const rows = () => texts(panel.locator('.fs-row .fs-name'));
  const crumbs = () => texts(panel.locator('.crumbs .crumb'));
  await page.click('.topbar .ws-btn');
  await panel.locator('.fs-row').first().waitFor();
  assert.match(await panel.getAttribute('class'), /\bopen\b/);
  assert.equal(await panel.locator('.ws-name').textContent(), path.basename(v.workspace));
  assert.equal(await panel.locator('.ws-name').getAttribute('title'), v.workspace);
  assert.deepEqual(await rows(), ['src', 'big.txt', 'logo.bin', 'README.md']);
  assert.equal(await panel.locator('.fs-row', { hasText: 'README.md' }).locator('.fs-size').textContent(), '14 B');
  assert.equal(
    await panel.locator('.fs-row', { hasText: 'big.txt' }).locator('.fs-size').textContent(),
    `${(Buffer.byteLength(big) / 1024).toFixed(1)} KB`,
  );
  assert.deepEqual(await crumbs(), ['root']);

  // Folders and the breadcrumb trail.
  await panel.locator('.fs-row', { hasText: 'src' }).click();
  await panel.locator('.fs-row', { hasText: 'main.py' }).waitFor();
  assert.deepEqual(await rows(), ['lib', 'main.py']);
  await panel.locator('.fs-row', { hasText: 'lib' }).click();
  await panel.locator('.fs-row', { hasText: 'util.js' }).waitFor();
  assert.deepEqual(await crumbs(), ['root', 'src', 'lib']);
  await panel.locator('.crumbs .crumb', { hasText: 'src' }).click();
  await panel.locator('.fs-row', { hasText: 'main.py' }).waitFor();
  assert.deepEqual(await crumbs(), ['root', 'src']);

  // A text file's preview: line numbers, language, Wrap, Copy, Download.
  await panel.locator('.fs-row', { hasText: 'main.py' }).click();
  const card = page.locator('.modal-card.file');
  await card.waitFor();
  assert.equal(await card.locator('.file-heading b').textContent(), 'main.py');
  assert.equal(await card.locator('.file-path').textContent(), 'src/main.py');
  assert.equal(await card.locator('.file-head .pill').textContent(), 'python');
  const source = files['src/main.py'].split('\n').slice(0, -1);
  assert.deepEqual(await texts(card.locator('.code-line .ln')), ['1', '2', '3', '4']);
  assert.deepEqual(await card.locator('.code-line .lt').evaluateAll((els) => els.map((e) => e.textContent)), [
    source[0],
    source[1],
    ' ',
    source[3],
  ]);
  assert.equal(await card.locator('.file-foot').textContent(), '4 linesUTF-8');
  const view = card.locator('.code-view');
  const wraps = () => view.locator('.lt').nth(1).evaluate((e) => getComputedStyle(e).whiteSpace);
  const lineHeight = () => view.locator('.code-line').nth(1).evaluate((e) => e.getBoundingClientRect().height);
  const unwrapped = await lineHeight();
  assert.equal(await wraps(), 'pre');
  await card.locator('button', { hasText: 'Wrap' }).click();
  assert.match(await view.getAttribute('class'), /\bwrap\b/);
  assert.notEqual(await wraps(), 'pre');
  assert.ok((await lineHeight()) > unwrapped * 2, 'the long line wraps onto several rows');
  await card.locator('button', { hasText: 'Wrap' }).click();
  assert.equal(await wraps(), 'pre');
  await card.locator('button', { hasText: 'Copy' }).click();
  await toast(page, 'Copied to clipboard');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), source.join('\n'));
  const got = await download(page, () => card.locator('button', { hasText: 'Download' }).click());
  assert.equal(got.name, 'main.py');
  assert.equal(got.bytes.toString('utf8'), files['src/main.py']);

  // Escape closes the preview, not the panel behind it.
  await page.keyboard.press('Escape');
  assert.equal(await modalShown(page), false);
  assert.match(await panel.getAttribute('class'), /\bopen\b/);

  // A long file is cut at 12,000 lines.
  await panel.locator('.crumbs .crumb', { hasText: 'root' }).click();
  // It opens with its first screenfuls; the rest of the lines follow when the browser is
  // idle (held back here until the first look).
  await page.evaluate(() => {
    window.__idle = [];
    window.__realIdle = window.requestIdleCallback;
    window.requestIdleCallback = (fn) => window.__idle.push(fn);
  });
  await panel.locator('.fs-row', { hasText: 'big.txt' }).click();
  await card.waitFor();
  const first = await card.locator('.code-line').count();
  assert.ok(first > 0 && first < 1000, `${first} lines at first`);
  await page.evaluate(() => {
    window.requestIdleCallback = window.__realIdle;
    for (const fn of window.__idle.splice(0)) fn({ didTimeout: false, timeRemaining: () => 0 });
  });
  assert.equal(await card.locator('.code-line .lt').first().textContent(), 'line 1');
  await page.waitForFunction(() => document.querySelectorAll('#modalRoot .code-line').length === 12000);
  assert.equal(await card.locator('.code-line .ln').last().textContent(), '12000');
  assert.equal(await card.locator('.code-line .lt').last().textContent(), 'line 12000');
  assert.equal(await card.locator('.file-foot span').first().textContent(), 'Preview limited to 12,000 of 20,000 lines');
  await card.locator('[data-action="close-modal"]').click();

  // A binary file is not shown; it downloads unchanged.
  await panel.locator('.fs-row', { hasText: 'logo.bin' }).click();
  await card.locator('.file-binary').waitFor();
  assert.equal(await card.locator('.file-binary b').textContent(), 'Binary file');
  assert.equal(await card.locator('.file-head .pill').count(), 0, 'no language for a binary file');
  assert.equal(await card.locator('.file-binary p').textContent(), '10 B · preview is available for text files only.');
  assert.equal(await card.locator('.code-line').count(), 0);
  const bin = await download(page, () => card.locator('button', { hasText: 'Download file' }).click());
  assert.equal(bin.name, 'logo.bin');
  assert.deepEqual(bin.bytes, binary);
  await page.keyboard.press('Escape');

  // Opening another chat (here through the search over the panel) keeps the panel
  // open and brings it back to the workspace root.
  await panel.locator('.fs-row', { hasText: 'src' }).click();
  await panel.locator('.fs-row', { hasText: 'main.py' }).waitFor();
  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').fill('other');
  await page.locator('#searchInput').press('Enter');
  await page.locator(`.session-row.active[data-session="${other.id}"]`).waitFor();
  await panel.locator('.fs-row', { hasText: 'README.md' }).waitFor();
  assert.deepEqual(await crumbs(), ['root']);
  assert.match(await panel.getAttribute('class'), /\bopen\b/);
  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').fill('planning');
  await page.locator('#searchInput').press('Enter');
  await page.locator(`.session-row.active[data-session="${chat.id}"]`).waitFor();

  // Context: the open chat's todo list and the two tool lists.
  await panel.locator('.ws-tab', { hasText: 'Context' }).click();
  assert.equal(await panel.locator('.ws-section-title', { hasText: 'Todo' }).locator('.pill').textContent(), '1/3');
  assert.deepEqual(await texts(panel.locator('.todo-row .todo-text')), ['Read the code', 'Write the patch', 'Run the tests']);
  assert.deepEqual(await panel.locator('.todo-dot').evaluateAll((els) => els.map((e) => e.className)), [
    'todo-dot completed',
    'todo-dot in_progress',
    'todo-dot pending',
  ]);
  assert.match(await panel.locator('.todo-row.completed .todo-text').evaluate((e) => getComputedStyle(e).textDecorationLine), /line-through/);
  const tools = await texts(panel.locator('.tool-item'));
  assert.deepEqual(tools, [
    'read_file', 'list_dir', 'glob', 'grep', 'write_file', 'edit_file', 'apply_patch', 'run_command', 'update_todos',
    'web_search', 'fetch_url', 'browser_render', 'read_skill',
  ]);

  // MCP: none configured.
  await panel.locator('.ws-tab', { hasText: 'MCP' }).click();
  assert.equal(await panel.locator('.ws-body .empty-note').textContent(), 'No MCP servers connected.Configure stdio or HTTP servers in settings.');
  await panel.locator('.ws-body button', { hasText: 'Configure MCP' }).waitFor();

  // Skills: a click puts the skill sentence into the message field, ready to send.
  await panel.locator('.ws-tab', { hasText: 'Skills' }).click();
  await panel.locator('.skill-item').first().waitFor();
  assert.equal(await panel.locator('.ws-section-title').textContent(), 'TOLM skills2');
  assert.deepEqual(await texts(panel.locator('.skill-item')), ['pdf-toolsRead and fill PDF forms', 'chartsChart maker']);
  await panel.locator('.skill-item', { hasText: 'pdf-tools' }).click();
  assert.equal(await page.locator('#prompt').inputValue(), 'Use the pdf-tools skill for this task: ');
  assert.equal(await page.locator('#sendBtn').isEnabled(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'prompt');
  assert.doesNotMatch(await panel.getAttribute('class'), /\bopen\b/);

  // The panel reopens on its last tab; Escape alone closes it.
  await page.click('.topbar .ws-btn');
  await panel.locator('.skill-item').first().waitFor();
  await page.keyboard.press('Escape');
  assert.doesNotMatch(await panel.getAttribute('class'), /\bopen\b/);
  assert.doesNotMatch(await page.locator('#workspaceScrim').getAttribute('class'), /\bshow\b/);
  // A click on the scrim closes it too.
  await page.click('.sidebar-nav .nav-item:has-text("Workspace")');
  await page.locator('#workspaceScrim.show').waitFor();
  await page.mouse.click(20, 400);
  assert.doesNotMatch(await panel.getAttribute('class'), /\bopen\b/);
});

test('account menu: theme pills, settings and quit', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  await page.locator('.welcome-title').waitFor();
  const hint = (await v.api('GET', '/api/state')).json.key_hint;
  const openMenu = async () => {
    await page.click('.account-card');
    await page.locator('.popover .theme-pills').waitFor();
  };

  await openMenu();
  assert.equal(await page.locator('.popover .account-sub').textContent(), `TOLM · ${hint}`);
  assert.deepEqual(await texts(page.locator('.popover .theme-pill')), ['Light', 'Dark', 'AMOLED', 'System']);
  assert.deepEqual(await texts(page.locator('.popover .pop-item .pop-label')), [
    'Settings', 'Workspace', 'Search chats', 'Export chat', 'Documentation', 'Quit VELK',
  ]);
  assert.equal(await page.locator('.popover .theme-pill.active').textContent(), 'System');
  // The popover stays inside the window above its anchor.
  const box = await page.locator('.popover').boundingBox();
  const anchor = await page.locator('.account-card').boundingBox();
  assert.ok(box.y >= 8 && box.y + box.height <= anchor.y, JSON.stringify({ box, anchor }));

  await page.click('.popover .theme-pill:has-text("AMOLED")');
  assert.equal(await page.locator('.popover').count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark amoled');
  assert.equal(await stored(page, 'velk.theme'), 'amoled');
  await openMenu();
  assert.equal(await page.locator('.popover .theme-pill.active').textContent(), 'AMOLED');
  await page.click('.popover .theme-pill:has-text("Light")');
  assert.equal(await page.evaluate(() => document.documentElement.className), '');
  assert.equal(await stored(page, 'velk.theme'), 'light');

  // A second click on the card closes the menu; Settings opens the general page.
  await openMenu();
  await page.click('.account-card');
  assert.equal(await page.locator('.popover').count(), 0);
  await openMenu();
  await page.click('.popover .pop-item:has-text("Settings")');
  await page.locator('.modal-card.settings .settings-title', { hasText: 'General' }).waitFor();
  await page.keyboard.press('Escape');

  // A draft has nothing to export.
  await openMenu();
  await page.click('.popover .pop-item:has-text("Export chat")');
  await errorToast(page, 'No chat to export');

  await openMenu();
  const exited = new Promise((resolve) => v.velk.once('exit', resolve));
  await page.click('.popover .pop-item:has-text("Quit VELK")');
  await page.locator('.boot-text', { hasText: 'VELK stopped. You can close this tab.' }).waitFor();
  assert.equal(await page.locator('#app, #modalRoot, .popover').count(), 0, 'the quit screen replaces the whole page');
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('velk still runs 8 s after quitting')), 8000)));
  await Promise.race([exited, late]).finally(() => clearTimeout(timer));
  // The quit screen is final: nothing reacts any more.
  await page.keyboard.press('Control+k');
  assert.equal(await page.locator('#searchInput').count(), 0);
});

test('toasts cover no control, merge when they say the same, and show three at most', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  await page.locator('#prompt').waitFor();
  const say = (texts, kind) =>
    page.evaluate(
      async ([texts, kind]) => {
        const { toast } = await import('/overlay.js');
        for (const text of texts) toast(text, kind);
      },
      [texts, kind],
    );
  // The controls a toast overlaps that would otherwise be seen (the topmost thing at
  // their centre, toasts aside, is the control itself).
  const covered = () =>
    page.evaluate(() => {
      const boxes = [...document.querySelectorAll('#toasts .toast')].map((t) => t.getBoundingClientRect());
      const hit = (r) => boxes.some((b) => b.left < r.right && b.right > r.left && b.top < r.bottom && b.bottom > r.top);
      const seen = (el) => {
        const r = el.getBoundingClientRect();
        const top = document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2).find((e) => !e.closest('#toasts'));
        return !!top && (el === top || el.contains(top));
      };
      return [...document.querySelectorAll('button, input, select, textarea, a[href]')]
        .filter((el) => el.getClientRects().length && !el.closest('[inert]') && hit(el.getBoundingClientRect()) && seen(el))
        .map((el) => el.title || el.getAttribute('aria-label') || el.textContent.trim() || el.id);
    });
  const long = 'A long message that takes most of a toast’s width to say what happened here';
  for (const [width, height] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await say([`${long} 1`, `${long} 2`, `${long} 3`, `${long} 4`], 'error');
    assert.deepEqual(await covered(), [], `main screen at ${width}`);
    // The settings dialog and the workspace panel: on a narrow screen each is a sheet
    // over the whole screen, which gives its top strip up to the toast.
    await page.locator('.topbar [data-action="open-settings"]').click();
    await page.locator('#modalRoot .modal-card.settings').waitFor();
    await say([`${long} 5`]);
    if (width <= 860) await v.shot(`toasts-settings-${width}`, page);
    assert.deepEqual(await covered(), [], `settings at ${width}`);
    await page.keyboard.press('Escape');
    await page.locator('.topbar [data-action="open-workspace"]').click();
    await page.locator('#workspacePanel.open .ws-foot').waitFor();
    await say([`${long} 6`]);
    assert.deepEqual(await covered(), [], `workspace panel at ${width}`);
    if (width <= 860) await v.shot(`toasts-workspace-${width}`, page);
    await page.keyboard.press('Escape');
    await v.shot(`toasts-${width}`, page);
    // At most three at once (one on a narrow screen), the newest last.
    const shown = await page.locator('#toasts .toast:not([style*="opacity"])').evaluateAll((els) => els.filter((e) => e.getClientRects().length).map((e) => e.textContent));
    assert.equal(shown.length, width > 560 ? 3 : 1);
    assert.equal(shown.at(-1), `${long} 6`);
    await page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].forEach((t) => t.remove()));
  }
  // The same thing said twice is one toast.
  await say(['Copied to clipboard', 'Copied to clipboard', 'Copied to clipboard']);
  assert.equal(await page.locator('#toasts .toast').count(), 1);
});

test('keyboard: chat rows, named icon buttons, and arrow keys in the search and the model list', async (t) => {
  const models = [...defaultModels, { id: 'tolm/second-model', owned_by: 'tolm' }];
  const v = await startVelk(t, { config: true, models });
  const alpha = v.writeSession({ title: 'Alpha chat', preview: '# Plan **bold** `code` and [a link](https://x.test)', updated: Date.now() - 60000 });
  const beta = v.writeSession({ title: 'Beta chat', preview: 'plain words', updated: Date.now() });
  const page = await openQuick(v);
  await page.locator(`.session-row.active[data-session="${beta.id}"]`).waitFor();

  // Tab goes from the last navigation button to the first chat row, then to its
  // actions button (named after the chat), then to the next row; Enter opens a row.
  await page.locator('#sidebar .nav-item[data-action="open-workspace"]').focus();
  const focusedRow = () => page.evaluate(() => document.activeElement?.closest('.session-row')?.dataset.session ?? null);
  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  await page.keyboard.press('Tab');
  assert.equal(await focusedRow(), beta.id);
  await page.keyboard.press('Tab');
  assert.equal(await focusedLabel(), 'Actions for Beta chat');
  await page.keyboard.press('Tab');
  assert.equal(await focusedRow(), alpha.id);
  await page.keyboard.press('Enter');
  await page.locator(`.session-row.active[data-session="${alpha.id}"]`).waitFor();

  // The collapsed sidebar: every button has a name of its own (not the avatar's letter).
  await page.locator('.sidebar-head [data-action="toggle-sidebar"]').click();
  await page.locator('#appShell.sidebar-collapsed').waitFor();
  const names = await page.locator('#sidebar button').evaluateAll((els) =>
    els.filter((b) => b.getClientRects().length).map((b) => b.getAttribute('aria-label') || b.innerText.trim() || b.title),
  );
  assert.ok(names.length >= 5, names.join(', '));
  for (const n of names) assert.ok(n.length > 1, `a button named "${n}"`);
  assert.ok(names.includes('Account and settings'));
  await page.locator('.sidebar-head [data-action="toggle-sidebar"]').click();

  // Search: the previews are text, not Markdown; the first result is marked as the
  // one Enter opens, and the arrow keys move the mark.
  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').fill('chat');
  const results = page.locator('#searchResults .search-result');
  assert.equal(await results.count(), 2);
  assert.deepEqual(await page.locator('#searchResults .search-result.highlight .search-title').allTextContents(), ['Beta chat']);
  const sub = await results.nth(1).locator('.search-sub').textContent();
  assert.match(sub, /^Plan bold code and a link · /);
  assert.match(await page.locator('.search-foot').textContent(), /^Search chat titles and messages · ↑↓ Enter to open/);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await page.locator('#searchResults .search-result.highlight .search-title').allTextContents(), ['Alpha chat']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.getElementById('modalRoot').classList.contains('modal-scrim'));
  await page.locator(`.session-row.active[data-session="${alpha.id}"]`).waitFor();

  // The model list: the current model is marked; ArrowDown and Enter choose the next.
  await page.locator('#modelTrigger').click();
  await page.waitForFunction(() => document.activeElement?.id === 'modelSearch');
  assert.equal(await page.locator('#modelList .pop-item.highlight').getAttribute('data-model'), 'tolm/marmota');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.locator('#toasts .toast', { hasText: 'Model set to' }).waitFor();
  assert.equal((await v.api('GET', '/api/state')).json.model, 'tolm/second-model');
  await v.shot('keyboard', page);
});
