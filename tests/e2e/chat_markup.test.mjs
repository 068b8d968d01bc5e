// The chat view against hostile text: markup, script and look-alike links in what
// the model writes, in tool arguments and output, in a tool's name, in an error text,
// in the user's message and title, and in model ids and owners - all shown as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { send, idle, settled } from './chat_util.mjs';
import { startVelk } from './harness.mjs';

const IMG = '<img src=x onerror=window.__pwned=1>';
const SCRIPT = '"><script>window.__pwned=1</script>';
const JS_LINK = '[x](javascript:window.__pwned=1)';
const LOOK_ALIKES = ['[x](&#104;ttp://a)', '[x]( http://a)', '[x](HTTP://a)'];
const HOSTILE = [IMG, SCRIPT, JS_LINK, ...LOOK_ALIKES];

// Everything in the page that would mean hostile text became markup. Links are
// looked for where outside text is shown: the chat, dialogs, popovers and toasts.
function injected(page) {
  return page.evaluate((SHOWN_LINKS) => ({
    pwned: window.__pwned,
    imgX: document.querySelectorAll('img[src="x"]').length,
    onerror: document.querySelectorAll('[onerror]').length,
    scripts: [...document.scripts].filter((s) => s.textContent.includes('__pwned')).length,
    jsLinks: document.querySelectorAll('a[href^="javascript" i]').length,
    badLinks: [...document.querySelectorAll(SHOWN_LINKS)].map((a) => a.getAttribute('href')).filter((h) => !/^https?:\/\//.test(h ?? '')),
    linksX: [...document.querySelectorAll(SHOWN_LINKS)].filter((a) => a.textContent === 'x').length,
  }), '#chatInner a, #modalRoot a, #popoverRoot a, #toasts a');
}

const CLEAN = { pwned: undefined, imgX: 0, onerror: 0, scripts: 0, jsLinks: 0, badLinks: [], linksX: 0 };

test('markup in model text, tool output, errors and model ids stays text', async (t) => {
  const evilModel = `tolm/${IMG}`;
  const v = await startVelk(t, {
    config: { model: evilModel, permission: 'ask' },
    models: [
      { id: evilModel, owned_by: SCRIPT },
      { id: `x/${SCRIPT}`, owned_by: IMG },
    ],
    files: { 'evil.md': HOSTILE.join('\n') + '\n' },
  });
  const answer = [
    ...HOSTILE,
    '',
    `- ${IMG}`,
    `| a | b |`,
    `|---|---|`,
    `| ${SCRIPT} | \`${IMG}\` |`,
    '```html',
    IMG,
    '```',
    'A real [link](https://example.com/?a=1&b="2") stays.',
  ].join('\n');
  await v.tolm.chat([
    { reasoning: IMG + SCRIPT },
    { content: answer },
    { tool_call: { index: 0, id: 'c_read', name: 'read_file', arguments: '{"path":"evil.md"}' } },
    { tool_call: { index: 1, id: 'c_bad', name: IMG, arguments: JSON.stringify({ q: SCRIPT }) } },
    { tool_call: { index: 2, id: 'c_write', name: 'write_file', arguments: JSON.stringify({ path: IMG, content: SCRIPT }) } },
    { finish: 'tool_calls' },
    { done: true },
  ]);
  await v.tolm.chat([{ content: LOOK_ALIKES.join(' and ') }, { done: true }]);
  await v.tolm.fail(500, `${IMG}${SCRIPT}`, 'text/html');

  const page = await v.open();
  // The welcome badge and the composer carry the model's label.
  await page.locator('.chat-inner.welcome').waitFor();
  // (underscores count as word breaks in a model label)
  const label = '<img Src=x Onerror=window. Pwned=1>';
  assert.equal(await page.locator('.welcome-top .badge').textContent(), `${label} · TOLM`);
  assert.equal(await page.locator('#modelTrigger').getAttribute('title'), evilModel);
  await page.locator('#modelTrigger').click();
  await page.locator('.popover .model-list .pop-item').first().waitFor();
  assert.deepEqual(await page.locator('.popover .model-list .pop-hint').allTextContents(), [SCRIPT, IMG]);
  assert.deepEqual(await injected(page), CLEAN, 'with the model list open');
  await page.keyboard.press('Escape');

  await send(page, `${IMG} ${SCRIPT}`);
  const dialog = page.locator('#modalRoot .modal-card');
  await dialog.waitFor();
  assert.deepEqual(JSON.parse(await dialog.locator('pre').textContent()), { path: IMG, content: SCRIPT });
  assert.deepEqual(await injected(page), CLEAN, 'with the permission dialog open');
  await dialog.locator('button', { hasText: 'Deny' }).click();
  await page.locator('#chatInner .msg.assistant').nth(1).locator('.md', { hasText: 'and' }).waitFor();
  await idle(page);

  const first = page.locator('#chatInner .msg.assistant').first();
  const md = first.locator('.md');
  const text = await md.textContent();
  for (const h of [IMG, SCRIPT, JS_LINK]) assert.ok(text.includes(h), `shown literally: ${h}`);
  assert.equal(await md.locator('code').first().textContent(), IMG);
  assert.equal(await md.locator('.code-block pre').textContent(), IMG);
  assert.equal(await md.locator('td').first().textContent(), SCRIPT);
  assert.equal(await md.locator('a').count(), 1);
  assert.equal(await md.locator('a').getAttribute('href'), 'https://example.com/?a=1&b="2"');
  assert.equal(await md.locator('a').getAttribute('target'), '_blank');
  assert.equal(await md.locator('a').getAttribute('rel'), 'noopener noreferrer');
  assert.equal(await first.locator('.reasoning-body').textContent(), IMG + SCRIPT);
  assert.equal(await page.locator('#chatInner .msg.user .bubble').textContent(), `${IMG} ${SCRIPT}`);
  // The tool cards: a file read, an unknown tool and a denied write, all as text.
  const cards = first.locator('details.tool-card');
  assert.equal(await cards.count(), 3);
  assert.match(await cards.nth(0).locator('.tool-result').textContent(), /javascript:window\.__pwned=1/);
  assert.equal(await cards.nth(1).locator('.tool-name').textContent(), IMG);
  assert.match(await cards.nth(1).locator('.tool-result.error').textContent(), /window\.__pwned=1/);
  assert.equal(await cards.nth(2).locator('.tool-hint').textContent(), IMG);
  // The look-alike links of the second answer are text.
  const second = page.locator('#chatInner .msg.assistant').nth(1).locator('.md');
  assert.equal(await second.textContent(), LOOK_ALIKES.join(' and '));
  assert.equal(await second.locator('a').count(), 0);
  // Title in the header and the chat list (VELK keeps its first 64 characters).
  const title = `${IMG} ${SCRIPT}`.slice(0, 64);
  assert.equal(await page.locator('#navTitle').textContent(), title);
  assert.equal(await page.locator('.session-row .session-title').textContent(), title);
  // The meta line shows the model's label.
  assert.equal(await first.locator('.meta-model').textContent(), label);

  // An error whose text is markup: shown in the toast as text.
  await send(page, 'and now fail');
  const toast = page.locator('.toast.error', { hasText: 'window.__pwned' });
  await toast.waitFor();
  assert.ok((await toast.textContent()).includes(IMG + SCRIPT), await toast.textContent());
  await idle(page);
  await settled(v, page);
  assert.deepEqual(await injected(page), CLEAN);
});
