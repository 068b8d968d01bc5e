// The colour themes in a real browser (switching, the first paint after a reload,
// a stored value that is no theme, following the system), the narrow-screen
// sidebar, the boot error screen, and screenshots of the main screens in every
// theme at a desktop and a phone size.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { openQuick, startVelk } from './harness.mjs';

// Colour tokens of each theme, as the stylesheet must define them.
const TOKENS = {
  //               light      dark       amoled
  '--bg': ['#ffffff', '#171717', '#000000'],
  '--panel': ['#ffffff', '#1d1d1d', '#050505'],
  '--sidebar': ['#f9fafb', '#0f0f0f', '#000000'],
  '--text': ['#171717', '#ededed', '#f5f5f5'],
  '--muted': ['#6b7280', '#a3a3a3', '#a6a6a6'],
  '--faint': ['#636a77', '#949494', '#8a8a8a'],
  '--border': ['#ececec', '#2b2b2b', '#1f1f1f'],
  '--border-strong': ['#e5e5e5', '#363636', '#2b2b2b'],
  '--hover': ['#f3f4f6', '#242424', '#101010'],
  '--active': ['#f0f0f0', '#292929', '#171717'],
  '--bubble': ['#f4f4f5', '#262626', '#0d0d0d'],
  '--bubble-soft': ['#f8f8f8', '#202020', '#080808'],
  '--code-bg': ['#f7f7f8', '#111111', '#000000'],
  '--code-head': ['#efeff1', '#181818', '#080808'],
  '--inline-code': ['#f1f1f2', '#2a2a2a', '#161616'],
  '--accent': ['#171717', '#f5f5f5', '#ffffff'],
  '--accent-text': ['#ffffff', '#111111', '#000000'],
  '--danger': ['#dc2626', '#f87171', '#ff6b6b'],
  '--green': ['#16a34a', '#4ade80', '#4ade80'],
  '--amber': ['#d97706', '#fbbf24', '#fbbf24'],
  '--blue': ['#2563eb', '#60a5fa', '#60a5fa'],
  '--amber-text': ['#a34a08', '#fbbf24', '#fbbf24'],
  '--green-text': ['#157a3a', '#4ade80', '#4ade80'],
};
const COLUMN = { light: 0, dark: 1, amoled: 2 };
const BODY = { light: 'rgb(255, 255, 255)', dark: 'rgb(23, 23, 23)', amoled: 'rgb(0, 0, 0)' };

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

// What the root element says about the theme in force.
function rootTheme(page) {
  return page.evaluate((names) => {
    const root = document.documentElement;
    const css = getComputedStyle(root);
    return {
      cls: root.className,
      theme: root.getAttribute('data-theme'),
      meta: document.querySelector('meta[name="theme-color"]').getAttribute('content'),
      body: getComputedStyle(document.body).backgroundColor,
      tokens: Object.fromEntries(names.map((n) => [n, css.getPropertyValue(n).trim().toLowerCase()])),
    };
  }, Object.keys(TOKENS));
}

function expected(theme, { cls, meta }) {
  const col = COLUMN[theme];
  return {
    cls,
    theme: undefined,
    meta,
    body: BODY[theme],
    tokens: Object.fromEntries(Object.entries(TOKENS).map(([n, v]) => [n, v[col]])),
  };
}

function assertTheme(got, dataTheme, look, want) {
  assert.deepEqual({ ...got, theme: undefined }, expected(look, want));
  assert.equal(got.theme, dataTheme);
}

test('themes switch at once; system follows the OS, a chosen theme does not', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  await page.emulateMedia({ colorScheme: 'light' });
  // A stored value that is no theme means system.
  await page.evaluate(() => localStorage.setItem('velk.theme', 'purple'));
  await page.reload();
  await page.locator('.welcome-title').waitFor();
  assert.equal(await page.evaluate(() => window.VELK.S.theme), 'system');
  assertTheme(await rootTheme(page), 'system', 'light', { cls: '', meta: '#ffffff' });
  await page.evaluate(() => {
    window.__stayed = true;
    window.__events = [];
    window.addEventListener('velk:theme', (e) => window.__events.push(e.detail));
  });

  // The OS switches to dark and back: the page follows without a reload.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
  assertTheme(await rootTheme(page), 'system', 'dark', { cls: 'dark', meta: '#171717' });
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => !document.documentElement.classList.contains('dark'));
  assertTheme(await rootTheme(page), 'system', 'light', { cls: '', meta: '#ffffff' });

  // Each theme chosen in the account menu applies at once.
  const pick = async (label) => {
    await page.click('.account-card');
    await page.click(`.popover .theme-pill:has-text("${label}")`);
  };
  await pick('Dark');
  assertTheme(await rootTheme(page), 'dark', 'dark', { cls: 'dark', meta: '#171717' });
  await pick('AMOLED');
  assertTheme(await rootTheme(page), 'amoled', 'amoled', { cls: 'dark amoled', meta: '#000000' });
  // The regions take their colours from the tokens.
  assert.equal(await page.locator('#sidebar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(0, 0, 0)');
  await pick('Light');
  assertTheme(await rootTheme(page), 'light', 'light', { cls: '', meta: '#ffffff' });
  assert.equal(await page.locator('#sidebar').evaluate((e) => getComputedStyle(e).backgroundColor), 'rgb(249, 250, 251)');

  // An explicit light theme stays light whatever the OS says.
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assertTheme(await rootTheme(page), 'light', 'light', { cls: '', meta: '#ffffff' });
  // Back to system: dark at once, since the OS is dark now.
  await pick('System');
  assertTheme(await rootTheme(page), 'system', 'dark', { cls: 'dark', meta: '#171717' });
  assert.deepEqual(await page.evaluate(() => window.__events), ['dark', 'amoled', 'light', 'system']);
  assert.equal(await page.evaluate(() => window.__stayed), true, 'the page was not reloaded');
});

test('a reload keeps the theme from the first paint on', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v);
  await page.locator('.welcome-title').waitFor();
  // Records the root and the body's colour on the first frame the page draws.
  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      const root = document.documentElement;
      window.__firstFrame = {
        cls: root.className,
        theme: root.getAttribute('data-theme'),
        body: document.body ? getComputedStyle(document.body).backgroundColor : null,
      };
    });
  });
  // The stylesheet is held back until the rest of the page has been parsed (its
  // last container exists), and the root is looked at then.
  let beforeCss = null;
  await page.route("**/app.css", async (route) => {
    beforeCss = await page
      .waitForFunction(() => document.getElementById('modalRoot'), null, { polling: 20, timeout: 5000 })
      .then(() =>
        page.evaluate(() => ({
          cls: document.documentElement.className,
          theme: document.documentElement.getAttribute('data-theme'),
          meta: document.querySelector('meta[name="theme-color"]')?.getAttribute('content'),
          styled: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
        })),
      )
      .catch((e) => ({ error: e.message }));
    await route.continue();
  });

  for (const [theme, scheme, cls, meta] of [
    ['amoled', 'light', 'dark amoled', '#000000'],
    ['light', 'dark', '', '#ffffff'],
  ]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate((th) => localStorage.setItem('velk.theme', th), theme);
    beforeCss = null;
    await page.reload();
    await page.locator('.welcome-title').waitFor();
    assert.deepEqual(beforeCss, { cls, theme, meta, styled: '' }, `${theme}: in force before the stylesheet`);
    const first = await page.evaluate(() => window.__firstFrame);
    assert.deepEqual(first, { cls, theme, body: BODY[theme] }, `${theme}: the first frame`);
    assertTheme(await rootTheme(page), theme, theme, { cls, meta });
  }
});

test('narrow screens: a drawer at 860 px, a grid column at 861 px', async (t) => {
  const v = await startVelk(t, { config: true });
  const page = await openQuick(v, { width: 860, height: 800 });
  await page.locator('.welcome-title').waitFor();
  const shell = page.locator('#appShell');
  const sidebar = page.locator('#sidebar');
  const shellClass = async () => (await shell.getAttribute('class')).split(/\s+/).sort().join(' ');
  // Motion is reduced: a class change is complete two frames later.
  const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  // The drawer starts hidden, outside the window.
  assert.equal(await sidebar.isVisible(), false);
  assert.ok((await sidebar.evaluate((e) => e.getBoundingClientRect().right)) <= 0);
  assert.equal(await shell.evaluate((e) => getComputedStyle(e).display), 'block');
  const toggle = page.locator('#navToggle');
  assert.equal(await toggle.isVisible(), true);

  await toggle.click();
  assert.equal(await shellClass(), 'app mobile-open');
  await settled();
  assert.equal(await sidebar.isVisible(), true);
  const open = await sidebar.boundingBox();
  assert.deepEqual([open.x, open.width], [0, 290]);
  // Its own toggle closes it; so do the scrim and Ctrl+B.
  await sidebar.locator('.sidebar-head [data-action="toggle-sidebar"]').click();
  assert.equal(await shellClass(), 'app');
  await toggle.click();
  await settled();
  await page.mouse.click(840, 400);
  assert.equal(await shellClass(), 'app');
  await page.keyboard.press('Control+b');
  assert.equal(await shellClass(), 'app mobile-open');
  await page.keyboard.press('Control+b');
  assert.equal(await shellClass(), 'app');
  await settled();
  assert.equal(await sidebar.isVisible(), false);
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), null);

  // One pixel wider the sidebar is a grid column, and the toggle collapses it.
  await page.setViewportSize({ width: 861, height: 800 });
  assert.equal(await shell.evaluate((e) => getComputedStyle(e).display), 'grid');
  assert.equal(await toggle.isVisible(), false);
  assert.deepEqual(await sidebar.boundingBox(), { x: 0, y: 0, width: 260, height: 800 });
  await sidebar.locator('.sidebar-head [data-action="toggle-sidebar"]').click();
  assert.equal(await shellClass(), 'app sidebar-collapsed');
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), '1');
  await settled();
  assert.equal((await sidebar.boundingBox()).width, 58);
  assert.equal(await sidebar.locator('.nav-item .label').first().isVisible(), false);

  // The collapsed state survives a reload; at 860 px it does not shape the drawer.
  await page.reload();
  await page.locator('.welcome-title').waitFor();
  assert.equal(await shellClass(), 'app sidebar-collapsed');
  assert.equal((await sidebar.boundingBox()).width, 58);
  await page.setViewportSize({ width: 860, height: 800 });
  await toggle.click();
  await settled();
  assert.equal((await sidebar.boundingBox()).width, 290);
  assert.equal(await sidebar.locator('.nav-item .label').first().isVisible(), true);
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), '1');
  await page.setViewportSize({ width: 861, height: 800 });
  await sidebar.locator('.sidebar-head [data-action="toggle-sidebar"]').click();
  assert.equal(await stored(page, 'velk.sidebar-collapsed'), '0');
  await settled();
  assert.equal((await sidebar.boundingBox()).width, 260);
});

test('boot: a page without its token shows the error screen; Retry boots again', async (t) => {
  const v = await startVelk(t, { config: true });
  const refused = await fetch(v.url + '/api/state', { headers: { 'X-VELK-Token': '__VELK_TOKEN__' } });
  assert.equal(refused.status, 401);
  const message = (await refused.json()).error;
  assert.ok(message);

  const page = await openQuick(v, { path: '/healthz' });
  let stateCalls = 0;
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/state') stateCalls++;
  });
  // The page as it would be served without the token put in.
  const home = v.url + '/';
  await page.route(home, (route) =>
    route.fulfill({ contentType: 'text/html; charset=utf-8', body: v.index.text.replace(v.token, '__VELK_TOKEN__') }),
  );
  await page.goto(home);
  await page.locator('.boot-error').waitFor();
  assert.equal(await page.locator('.boot-error').textContent(), message);
  const retry = page.locator('.boot button', { hasText: 'Retry' });
  await retry.click();
  await page.waitForFunction(() => document.querySelector('.boot-error'));
  assert.equal(await page.locator('.boot-error').textContent(), message);
  assert.equal(stateCalls, 2);
  await page.unroute(home);

  // The real page whose first state request fails with a plain-text error: Retry boots.
  let failures = 0;
  await page.route('**/api/state', (route) => {
    if (failures++ > 0) return route.continue();
    return route.fulfill({ status: 503, contentType: 'text/plain', body: 'VELK is busy' });
  });
  await page.goto(home);
  await page.locator('.boot-error', { hasText: 'VELK is busy' }).waitFor();
  await retry.click();
  await page.locator('.welcome-title', { hasText: 'How can I help you today?' }).waitFor();
  assert.equal(failures, 2);
});

test('screenshots of the main screens in every theme and two sizes', async (t) => {
  const v = await startVelk(t, {
    files: {
      'src/app.js': "import { serve } from './server.js';\n\n// Starts the server.\nserve({ port: 8080, verbose: true });\n",
      'README.md': '# Demo\n\nA small project.\n',
    },
  });
  const sizes = [
    [1280, 800],
    [390, 844],
  ];
  // The page as it looks (blur included); only motion is reduced, so that nothing
  // is caught half-way.
  const page = await v.open({ width: sizes[0][0], height: sizes[0][1] });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const shots = [];
  const inThemes = async (name, width) => {
    for (const theme of ['light', 'dark', 'amoled']) {
      await page.evaluate((x) => window.VELK.themeSet(x), theme);
      shots.push(await v.shot(`${name}-${theme}-${width}`));
    }
  };

  // The onboarding's theme button steps light, dark, amoled, system.
  const themeButton = page.locator('.onboard-theme');
  const cycled = [];
  const iconChanged = [];
  for (let i = 0; i < 4; i++) {
    const icon = await themeButton.innerHTML();
    await themeButton.click();
    cycled.push(await page.evaluate(() => [localStorage.getItem('velk.theme'), document.documentElement.getAttribute('data-theme')].join()));
    iconChanged.push((await themeButton.innerHTML()) !== icon);
  }
  assert.deepEqual(cycled, ['light,light', 'dark,dark', 'amoled,amoled', 'system,system']);
  // sun, moon, moon (dark and AMOLED share it), monitor
  assert.deepEqual(iconChanged, [true, true, false, true]);

  await page.mouse.move(0, 0);
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await inThemes('onboarding', width);
  }

  // Connected, with a workspace: the welcome screen, settings and a file preview.
  assert.equal((await v.api('POST', '/api/setup', { api_key: 'sk-e2e-0123456789' })).status, 200);
  assert.equal((await v.api('PUT', '/api/settings', { workspace: v.workspace })).status, 200);
  await page.reload();
  await page.locator('.welcome-title').waitFor();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await inThemes('welcome', width);
    await page.keyboard.press('Control+,');
    await page.locator('.modal-card.settings .settings-title', { hasText: 'General' }).waitFor();
    await inThemes('settings-general', width);
    await page.click('.modal-card.settings .settings-tab:has-text("Interface")');
    await page.locator('.modal-card.settings .theme-card').first().waitFor();
    await inThemes('settings-interface', width);
    await page.keyboard.press('Escape');
    await page.click('.topbar .ws-btn');
    await page.locator('#workspacePanel .fs-row', { hasText: 'src' }).click();
    await page.locator('#workspacePanel .fs-row', { hasText: 'app.js' }).click();
    await page.locator('.modal-card.file .code-line').first().waitFor();
    await inThemes('workspace-preview', width);
    await page.keyboard.press('Escape');
    await page.locator('#workspacePanel .crumb', { hasText: 'root' }).click();
    await page.keyboard.press('Escape');
  }
  assert.equal(shots.length, 30);
});

// The contrast of a text element with what is behind it (the first opaque background
// among its ancestors, translucent ones laid over it), by the WCAG formula.
function contrasts(page, selectors) {
  return page.evaluate((selectors) => {
    const rgba = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
    };
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3])).concat(1);
    const lum = ([r, g, b]) =>
      [r, g, b].map((v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const out = {};
    for (const sel of selectors) {
      const el = [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length && e.textContent.trim());
      if (!el) {
        out[sel] = null;
        continue;
      }
      const layers = [];
      for (let a = el; a; a = a.parentElement) {
        const bg = rgba(getComputedStyle(a).backgroundColor);
        if (bg[3] > 0) layers.push(bg);
        if (bg[3] >= 1) break;
      }
      let back = [255, 255, 255, 1];
      for (const l of layers.reverse()) back = over(l, back);
      const css = getComputedStyle(el);
      const fg = over(rgba(css.color), back);
      const [hi, lo] = [lum(fg), lum(back)].sort((x, y) => y - x);
      out[sel] = Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100;
    }
    return out;
  }, selectors);
}

test('text reaches 4.5:1 against its background in every theme', async (t) => {
  const v = await startVelk(t, { config: true });
  const created = new Date(Date.now() - 3600000).toISOString();
  v.writeSession({
    title: 'Contrast',
    updated: created,
    messages: [
      { id: 'u1', role: 'user', content: 'Read it', created },
      {
        id: 'a1',
        role: 'assistant',
        content: 'Done.',
        created,
        tool_calls: [{ id: 'c1', name: 'read_file', arguments: '{"path":"a.txt"}', status: 'done', result: 'x' }],
      },
    ],
  });
  const page = await openQuick(v);
  await page.locator('#chatInner .msg.assistant .meta-time').waitFor();
  const main = ['.group-label', '.sidebar-label', '#chatInner .meta-time', '#chatInner .tool-status', '#chatInner .tool-hint', '#composerHint', '.composer-note', '#sidebar .kbd'];
  for (const theme of ['light', 'dark', 'amoled']) {
    await page.evaluate((th) => window.VELK.themeSet(th), theme);
    const got = await contrasts(page, main);
    await page.keyboard.press('Control+k');
    await page.locator('#searchInput').waitFor();
    Object.assign(got, await contrasts(page, ['.search-foot span', '#searchResults .search-sub']));
    await page.keyboard.press('Escape');
    for (const [sel, ratio] of Object.entries(got)) {
      assert.ok(ratio !== null, `${sel} is on the page`);
      assert.ok(ratio >= 4.5, `${theme}: ${sel} has ${ratio}:1`);
    }
  }
});

