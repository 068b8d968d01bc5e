// The settings dialog through the real page: every page and its texts, what each
// page saves (checked through the API), the client-side checks, a real stdio MCP
// server, and outside text (titles, file names, MCP and skill texts) that must
// stay text.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { fakeMcpBinary, openQuick, startVelk } from './harness.mjs';

// Waits for a toast with the text, then clicks it away (as a person would: at
// 1280x800 a toast covers the dialog's Save button) and returns its text.
async function toast(page, text, kind = '') {
  const el = page.locator('#toasts .toast', { hasText: text }).last();
  await el.waitFor();
  assert.equal(/\berror\b/.test(await el.getAttribute('class')), kind === 'error', `"${text}" kind`);
  const full = await el.textContent();
  await el.click();
  await el.waitFor({ state: 'detached' });
  return full;
}

const errorToast = (page, text) => toast(page, text, 'error');

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const texts = (locator) => locator.evaluateAll((els) => els.map((e) => e.textContent.trim()));
const state = async (v) => (await v.api('GET', '/api/state')).json;

// Opens the settings dialog from the top bar and goes to a page by its label.
async function openPage(page, label) {
  if (!(await page.locator('.modal-card.settings').count())) await page.click('.topbar [data-action="open-settings"]');
  await page.locator('.modal-card.settings .settings-tab', { hasText: label }).click();
  await page.locator('.modal-card.settings .settings-title', { hasText: label }).waitFor();
  return page.locator('.modal-card.settings');
}

async function save(page) {
  await page.click('.modal-card.settings [data-action="save-settings"]');
}

test('settings: the dialog, the General page, its saves and a new key', async (t) => {
  const models = [
    { id: 'tolm/marmota', owned_by: 'tolm' },
    { id: 'tolm/lynx-fast', owned_by: 'tolm' },
  ];
  const v = await startVelk(t, { config: { custom_instructions: 'Be brief.' }, models });
  const page = await openQuick(v);
  await page.locator('.welcome-title').waitFor();
  const before = await state(v);

  await page.click('.topbar [data-action="open-settings"]');
  const card = page.locator('.modal-card.settings');
  await card.waitFor();
  assert.equal(await card.locator('.settings-nav-head').textContent(), 'Settings');
  assert.deepEqual(await texts(card.locator('.settings-tab')), ['General', 'Interface', 'Workspace', 'MCP servers', 'Skills', 'About']);
  assert.equal(await card.locator('.settings-tab.active').textContent(), 'General');
  assert.equal(await card.locator('.settings-nav-foot').textContent(), `VELK ${before.version}`);
  assert.equal(await card.locator('.settings-title').textContent(), 'General');
  assert.deepEqual(await texts(card.locator('.section-title')), ['Connection', 'Model', 'Agent', 'Sandboxed commands', 'Custom instructions']);
  assert.equal(await card.locator('.key-status').textContent(), `TOLM API key${before.key_hint}`);
  assert.deepEqual(await texts(card.locator('.setting-line b')), ['Permissions', 'Command sandbox', 'Thinking level', 'Show reasoning', 'Package caches', 'Process limit', 'Memory per process (MB)', 'Temporary space (MB)', 'Secret variables let in']);
  assert.deepEqual(await texts(card.locator('#settingsModel option')), ['tolm/marmota', 'tolm/lynx-fast']);
  assert.equal(await card.locator('#settingsModel').inputValue(), 'tolm/marmota');
  assert.equal(await card.locator('#settingsInstructions').inputValue(), 'Be brief.');
  assert.equal(
    await card.locator('#settingsInstructions').getAttribute('placeholder'),
    'For example: Always answer in Uzbek. Prefer small, focused changes. Explain trade-offs briefly.',
  );
  assert.deepEqual(await texts(card.locator('.settings-foot .btn')), ['Close', 'Save changes']);
  const keyLink = card.locator('.help a');
  assert.equal(await keyLink.getAttribute('href'), before.api_keys_url);

  // The key field's show/hide button switches the field and its icon.
  const key = card.locator('#settingsKey');
  const eye = card.locator('[data-action="toggle-secret"][data-target="settingsKey"]');
  const hidden = await eye.innerHTML();
  assert.equal(await key.getAttribute('type'), 'password');
  await eye.click();
  assert.equal(await key.getAttribute('type'), 'text');
  const shown = await eye.innerHTML();
  assert.notEqual(shown, hidden);
  await eye.click();
  assert.equal(await key.getAttribute('type'), 'password');
  assert.equal(await eye.innerHTML(), hidden);

  // The thinking level is saved as soon as it is chosen.
  await card.locator('#settingsThinking').selectOption('high');
  await page.waitForFunction(() => window.VELK.S.state.thinking === 'high');
  assert.equal((await state(v)).thinking, 'high');

  // Save without a key: model, permission, reasoning and trimmed instructions.
  await card.locator('#settingsModel').selectOption('tolm/lynx-fast');
  await card.locator('#settingsPermission').selectOption('auto');
  await card.locator('.switch:has(#settingsReasoning)').click();
  assert.equal(await card.locator('#settingsReasoning').isChecked(), false);
  await card.locator('#settingsInstructions').fill('  Answer tersely.\n  ');
  const listsBefore = (await v.tolm.requests()).filter((r) => r.path === '/v1/models').length;
  await save(page);
  await toast(page, 'Settings saved');
  let now = await state(v);
  assert.equal(now.model, 'tolm/lynx-fast');
  assert.equal(now.permission, 'auto');
  assert.equal(now.show_reasoning, false);
  assert.equal(now.custom_instructions, 'Answer tersely.');
  assert.equal(now.thinking, 'high');
  assert.equal(now.key_hint, before.key_hint);
  assert.equal((await v.tolm.requests()).filter((r) => r.path === '/v1/models').length, listsBefore, 'no key test without a new key');
  // The dialog is drawn again from the saved state, and the composer follows.
  assert.equal(await card.locator('#settingsModel').inputValue(), 'tolm/lynx-fast');
  assert.equal(await card.locator('#settingsPermission').inputValue(), 'auto');
  assert.equal(await card.locator('#settingsInstructions').inputValue(), 'Answer tersely.');
  assert.equal(await page.locator('#modelName').textContent(), 'Lynx Fast');

  // A refused new key stops the save before anything else is changed.
  await v.tolm.listReply('/models', 401, { error: { message: 'invalid key' } });
  await key.fill('sk-refused-0000000');
  await card.locator('#settingsPermission').selectOption('ask');
  await save(page);
  await errorToast(page, 'TOLM API 401: invalid key');
  now = await state(v);
  assert.equal(now.permission, 'auto');
  assert.equal(now.key_hint, before.key_hint);

  // An accepted new key connects through setup, then the rest is saved.
  await v.tolm.models(models);
  await key.fill('  sk-brand-new-987654321 ');
  await save(page);
  await toast(page, 'TOLM key connected');
  now = await state(v);
  assert.notEqual(now.key_hint, before.key_hint);
  assert.equal(now.permission, 'ask');
  const config = JSON.parse(fs.readFileSync(path.join(v.home, 'config.json'), 'utf8'));
  assert.equal(config.api_key, 'sk-brand-new-987654321');
  const setup = (await v.tolm.requests()).filter((r) => r.path === '/v1/models').at(-1);
  assert.equal(setup.headers.authorization, 'Bearer sk-brand-new-987654321');
  assert.equal(await card.locator('.key-status b').textContent(), now.key_hint);
  assert.equal(await card.locator('#settingsKey').inputValue(), '');
  assert.equal(await page.locator('#userSub').textContent(), `TOLM · ${now.key_hint}`);

  // Close leaves without saving.
  await card.locator('#settingsInstructions').fill('never saved');
  await card.locator('.settings-foot .btn', { hasText: 'Close' }).click();
  assert.equal(await card.count(), 0);
  assert.equal((await state(v)).custom_instructions, 'Answer tersely.');
});

test('settings: Interface, Workspace, Skills and About', async (t) => {
  const v = await startVelk(t, { config: true });
  await v.tolm.skills([
    { id: 'pdf-tools', name: 'PDF tools', description: 'Read and fill PDF forms' },
    { id: 'charts', name: 'Chart maker', description: '' },
  ]);
  const other = path.join(v.dir, 'other-project');
  fs.mkdirSync(other);
  const page = await openQuick(v);
  await page.locator('.welcome-title').waitFor();
  const st = await state(v);

  // Interface: the theme cards apply at once; the switch is stored at once.
  let card = await openPage(page, 'Interface');
  assert.deepEqual(await texts(card.locator('.theme-card .theme-name')), ['Light', 'Dark', 'AMOLED', 'System']);
  assert.equal(await card.locator('.theme-card.active').textContent(), 'System');
  assert.equal(await card.locator('.settings-foot').count(), 0, 'nothing to save on this page');
  const rootClass = () => page.evaluate(() => document.documentElement.className);
  await card.locator('.theme-card', { hasText: 'Dark' }).click();
  assert.equal(await rootClass(), 'dark');
  assert.equal(await card.locator('.theme-card.active').textContent(), 'Dark');
  await card.locator('.theme-card', { hasText: 'AMOLED' }).click();
  assert.equal(await rootClass(), 'dark amoled');
  assert.equal(await stored(page, 'velk.theme'), 'amoled');
  await card.locator('.theme-card', { hasText: 'Light' }).click();
  assert.equal(await rootClass(), '');
  assert.equal(await stored(page, 'velk.theme'), 'light');
  assert.equal(await card.locator('.theme-card.active').textContent(), 'Light');

  assert.deepEqual(await texts(card.locator('.setting-line b')), ['Enter to send', 'Sidebar', 'Notify me when a chat finishes or needs me']);
  // Notifications are opt-in: off until the user turns them on.
  assert.equal(await card.locator('#settingsNotify').isChecked(), false);
  assert.equal(await card.locator('.setting-line p').first().textContent(), 'When off, Enter adds a new line and Ctrl Enter sends.');
  assert.equal(await stored(page, 'velk.enter-to-send'), null);
  await card.locator('.switch:has(#settingsEnter)').click();
  await toast(page, 'Enter adds a new line');
  assert.equal(await stored(page, 'velk.enter-to-send'), '0');
  assert.equal(await page.locator('#composerHint').textContent(), 'Ctrl Enter to send');
  await card.locator('.switch:has(#settingsEnter)').click();
  await toast(page, 'Enter to send enabled');
  assert.equal(await stored(page, 'velk.enter-to-send'), '1');
  assert.equal(await page.locator('#composerHint').textContent(), 'Enter to send');
  await card.locator('.setting-line button', { hasText: 'Toggle sidebar' }).click();
  assert.match(await page.locator('#appShell').getAttribute('class'), /\bsidebar-collapsed\b/);
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), '1');
  await card.locator('.setting-line button', { hasText: 'Toggle sidebar' }).click();
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), '0');

  // Workspace: the path is required; a real folder is saved.
  card = await openPage(page, 'Workspace');
  const field = card.locator('#settingsWorkspace');
  assert.equal(await field.inputValue(), v.workspace);
  assert.equal(await field.getAttribute('placeholder'), '/home/you/project');
  assert.equal(await card.locator('.help').first().textContent(), 'VELK restricts every file tool to this folder.');
  assert.deepEqual(await texts(card.locator('.recent-row')), st.recent);
  await field.fill('   ');
  await save(page);
  await errorToast(page, 'Workspace path is required');
  assert.equal((await state(v)).workspace, v.workspace);
  await field.fill(other);
  await save(page);
  await toast(page, 'Workspace saved');
  assert.equal((await state(v)).workspace, other);
  assert.equal(await page.locator('#navWorkspace').textContent(), 'other-project');
  // A recent folder only fills the field.
  await card.locator('.recent-row', { hasText: v.workspace }).click();
  assert.equal(await field.inputValue(), v.workspace);
  assert.equal((await state(v)).workspace, other);

  // Skills: the fake's skills, the description or else the name.
  card = await openPage(page, 'Skills');
  await card.locator('.skill-row').first().waitFor();
  assert.equal(await card.locator('.section-title').textContent(), 'TOLM skills');
  assert.deepEqual(await texts(card.locator('.skill-row b')), ['pdf-tools', 'charts']);
  assert.deepEqual(await texts(card.locator('.skill-row span')), ['Read and fill PDF forms', 'Chart maker']);

  // About: version, provider, folders, and the API keys page.
  card = await openPage(page, 'About');
  const about = {};
  for (const row of await card.locator('.about-row').all()) {
    about[await row.locator('.about-label').textContent()] = await row.locator('.about-value').textContent();
  }
  const now = await state(v);
  assert.deepEqual(about, {
    Version: `${now.version} · ${now.platform}`,
    Provider: v.tolm.baseURL,
    'Local data': now.home,
    Workspace: other,
  });
  assert.ok(now.version, 'the state names a version');
  assert.deepEqual(await texts(card.locator('.about-actions .btn')), ['API keys', 'Docs', 'Export chat']);
  assert.deepEqual(await texts(card.locator('.about-quit .btn.danger')), ['Quit VELK']);
  assert.match(now.api_keys_url, /^https:\/\/[^/]+\/panel\/api$/);
  // The page opens in a new browsing context without an opener (served here by a stub).
  await v.context.route(/^https:\/\//, (route) => route.fulfill({ contentType: 'text/html', body: '<title>keys</title>' }));
  const [popup] = await Promise.all([v.context.waitForEvent('page'), card.locator('.about-actions .btn', { hasText: 'API keys' }).click()]);
  await popup.waitForLoadState();
  assert.equal(popup.url(), now.api_keys_url);
  assert.equal(await popup.evaluate(() => window.opener), null);
  await popup.close();
});

test('settings: MCP configuration, its checks and a connected stdio server', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  await page.locator('.welcome-title').waitFor();
  const card = await openPage(page, 'MCP servers');
  assert.equal(await card.locator('.notice').textContent(), 'No MCP servers connected.');
  assert.deepEqual(await texts(card.locator('.section-title')), ['Connected servers', 'Configuration']);
  const json = card.locator('#settingsMcp');
  assert.equal(await json.inputValue(), '{}');

  await json.fill('[{"command": "x"}]');
  await save(page);
  await errorToast(page, 'MCP must be a JSON object');
  await json.fill('{"broken": ');
  await save(page);
  assert.match(await errorToast(page, 'MCP JSON is invalid: '), /^MCP JSON is invalid: \S/);
  assert.deepEqual((await state(v)).mcp_servers, {});

  // A stdio server, typed in as JSON, is connected and listed with its tools.
  const servers = { fake: { command: fakeMcpBinary, args: ['--tools', 'alpha,beta'], enabled: true } };
  await json.fill(JSON.stringify(servers, null, 2));
  await save(page);
  await toast(page, 'MCP configuration saved');
  const row = card.locator('.mcp-row', { hasText: 'fake' });
  await row.waitFor();
  const status = (await v.api('GET', '/api/mcp')).json.servers;
  assert.equal(status.length, 1);
  assert.equal(status[0].error ?? '', '');
  assert.ok(status[0].tools > 2, JSON.stringify(status));
  assert.equal(await row.locator('.mcp-meta').textContent(), `stdio · ${status[0].tools} tools`);
  assert.match(await row.locator('.status-dot').getAttribute('class'), /\bok\b/);
  assert.equal((await state(v)).mcp_servers.fake.command, fakeMcpBinary);
  assert.deepEqual(JSON.parse(await json.inputValue()).fake.args, ['--tools', 'alpha,beta']);

  await card.locator('button', { hasText: 'Reload servers' }).click();
  await toast(page, `MCP reloaded · ${status[0].tools} tools`);

  // The workspace panel's MCP tab shows the same server.
  await page.keyboard.press('Escape');
  await page.click('.topbar .ws-btn');
  await page.locator('#workspacePanel .ws-tab', { hasText: 'MCP' }).click();
  const panel = page.locator('#workspacePanel');
  assert.equal(await panel.locator('.ws-section-title').textContent(), `Servers${status[0].tools} tools`);
  assert.equal(await panel.locator('.mcp-row .mcp-name').textContent(), 'fake');

  // An empty field saves an empty object.
  await panel.locator('button', { hasText: 'Configure' }).last().click();
  await page.locator('.modal-card.settings .settings-title', { hasText: 'MCP servers' }).waitFor();
  await json.fill('');
  await save(page);
  await toast(page, 'MCP configuration saved');
  assert.deepEqual((await state(v)).mcp_servers, {});
  await card.locator('.notice', { hasText: 'No MCP servers connected.' }).waitFor();
  assert.equal(await json.inputValue(), '{}');
});

test('outside text stays text: titles, file names, MCP and skill texts', async (t) => {
  const img = '<img src=x onerror=window.__pwned=1>';
  const script = '"><script>window.__pwned=1</script>';
  const files = { [img]: 'one\n', [`"><img src=x onerror=window.__pwned=2>.txt`]: 'two\n' };
  const v = await startVelk(t, {
    config: {
      mcp_servers: {
        [img]: { command: fakeMcpBinary, enabled: true },
        [script]: { command: script, enabled: true },
      },
    },
    files,
  });
  await v.tolm.skills([
    { id: img, name: script, description: '' },
    { id: 'fine', name: 'Fine', description: script + img },
  ]);
  const a = v.writeSession({ title: img, preview: script });
  v.writeSession({ title: script, updated: Date.now() - 1000 });
  const page = await openQuick(v);
  await page.locator(`.session-row.active[data-session="${a.id}"]`).waitFor();
  const pwned = async (where) => {
    const found = await page.evaluate(() => ({
      flag: window.__pwned ?? null,
      img: document.querySelectorAll('img[src="x"]').length,
      script: [...document.scripts].filter((s) => s.textContent.includes('__pwned')).length,
    }));
    assert.deepEqual(found, { flag: null, img: 0, script: 0 }, where);
  };

  assert.deepEqual(await texts(page.locator('#sessionList .session-title')), [img, script]);
  assert.equal(await page.locator('#navTitle').textContent(), img);
  await pwned('chat list and header');

  await page.keyboard.press('Control+k');
  await page.locator('#searchInput').fill('pwned');
  assert.deepEqual(await texts(page.locator('#searchResults .search-title')), [img, script]);
  await pwned('search');
  await page.keyboard.press('Escape');

  await page.locator('.session-row.active .session-more').click();
  await page.locator('.popover .pop-item', { hasText: 'Rename' }).click();
  assert.equal(await page.locator('#renameInput').inputValue(), img);
  await page.keyboard.press('Escape');
  await page.locator('#sessionList .session-row', { hasText: script }).locator('.session-more').click();
  await page.locator('.popover .pop-item', { hasText: 'Delete chat' }).click();
  assert.equal(await page.locator('.confirm-text').textContent(), `“${script}” will be permanently removed.`);
  await page.keyboard.press('Escape');
  await pwned('rename and delete dialogs');

  // File names in the list and the preview.
  await page.click('.topbar .ws-btn');
  const panel = page.locator('#workspacePanel');
  await panel.locator('.fs-row').first().waitFor();
  const names = await texts(panel.locator('.fs-name'));
  assert.deepEqual([...names].sort(), Object.keys(files).sort());
  await panel.locator('.fs-row').first().click();
  await page.locator('.modal-card.file').waitFor();
  assert.ok(Object.keys(files).includes(await page.locator('.file-heading b').textContent()));
  await page.keyboard.press('Escape');
  await pwned('files');
  await page.keyboard.press('Escape');

  // MCP server names and errors, in the settings page and the panel; skills in both.
  let card = await openPage(page, 'MCP servers');
  await card.locator('.mcp-row').nth(1).waitFor();
  assert.deepEqual(await texts(card.locator('.mcp-name')), [script, img].sort());
  const error = await card.locator('.mcp-error').textContent();
  assert.ok(error.includes(script), `the start error names the command: ${error}`);
  assert.deepEqual(Object.keys(JSON.parse(await card.locator('#settingsMcp').inputValue())).sort(), [script, img].sort());
  card = await openPage(page, 'Skills');
  assert.deepEqual(await texts(card.locator('.skill-row b')), [img, 'fine']);
  assert.deepEqual(await texts(card.locator('.skill-row span')), [script, script + img]);
  await pwned('settings');
  await page.keyboard.press('Escape');

  await page.click('.topbar .ws-btn');
  await panel.locator('.ws-tab', { hasText: 'MCP' }).click();
  assert.deepEqual(await texts(panel.locator('.mcp-name')), [script, img].sort());
  assert.equal(await panel.locator('.mcp-error').textContent(), error);
  await panel.locator('.ws-tab', { hasText: 'Skills' }).click();
  assert.deepEqual(await texts(panel.locator('.skill-item b')), [img, 'fine']);
  assert.deepEqual(await texts(panel.locator('.skill-item span')), [script, script + img]);
  await pwned('workspace panel');
});

test('settings: the command sandbox beside the permission setting', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  // As on a kernel that cannot close the network: the state offers two modes.
  await page.route('**/api/state', async (route) => {
    const response = await route.fetch();
    const json = await response.json();
    json.command_sandbox_modes = ['off', 'workspace'];
    await route.fulfill({ response, json });
  });
  await page.reload();
  await page.locator('.welcome-title').waitFor();
  const card = await openPage(page, 'General');
  const lines = await texts(card.locator('.setting-line b'));
  assert.equal(lines[lines.indexOf('Permissions') + 1], 'Command sandbox');
  const select = card.locator('#settingsSandbox');
  assert.deepEqual(await texts(select.locator('option')), ['Off', 'Workspace only', 'Workspace, no network']);
  assert.deepEqual(await select.locator('option').evaluateAll((els) => els.map((e) => e.disabled)), [false, false, true]);
  assert.equal(await select.inputValue(), 'off');
  await select.selectOption('workspace');
  await save(page);
  await toast(page, 'Settings saved');
  assert.equal((await state(v)).command_sandbox, 'workspace');
  assert.equal(await card.locator('#settingsSandbox').inputValue(), 'workspace');
  await v.shot('command-sandbox');

  // The networks commands may reach besides the public internet: one per line.
  const allow = card.locator('#settingsProxyAllow');
  await allow.fill('10.20.0.0/16\n\n  git.corp.example  ');
  await save(page);
  await toast(page, 'Settings saved');
  assert.deepEqual((await state(v)).proxy_allow, ['10.20.0.0/16', 'git.corp.example']);
  await allow.fill('10.20.0.0/40');
  await save(page);
  await errorToast(page, 'proxy_allow entry "10.20.0.0/40": the prefix length is more than 32');
  assert.deepEqual((await state(v)).proxy_allow, ['10.20.0.0/16', 'git.corp.example']);
  await v.shot('proxy-allow');
});
