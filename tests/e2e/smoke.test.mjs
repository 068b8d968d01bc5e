// The browser-test set-up end to end: the page as served, a chat turn through the
// API against the fake service, and a real browser loading the page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { startVelk } from './harness.mjs';

test('page, security headers and a chat turn through the API', async (t) => {
  const v = await startVelk(t, { config: true });

  assert.equal(v.index.status, 200);
  assert.match(v.index.headers.get('content-type'), /^text\/html/);
  assert.match(v.token, /^[0-9a-f]{64}$/);
  assert.ok(!v.index.text.includes('__VELK_TOKEN__'), 'the token placeholder is replaced');
  assert.match(v.index.text, /<title>VELK<\/title>/);
  const h = v.index.headers;
  assert.equal(h.get('x-content-type-options'), 'nosniff');
  assert.equal(h.get('x-frame-options'), 'DENY');
  assert.equal(h.get('referrer-policy'), 'no-referrer');
  for (const directive of ["default-src 'self'", "script-src 'self'", "connect-src 'self'"]) {
    assert.ok(h.get('content-security-policy').includes(directive), directive);
  }

  // Without the token the API refuses; with it the state says configured.
  const anonymous = await fetch(v.url + '/api/state');
  assert.equal(anonymous.status, 401);
  const state = await v.api('GET', '/api/state');
  assert.equal(state.status, 200);
  assert.equal(state.json.configured, true);

  await v.tolm.chat([
    { reasoning: 'pondering' },
    { content: 'Hel' },
    { delay: 20 },
    { content: 'lo <b>' },
    { usage: { prompt_tokens: 7, completion_tokens: 2 } },
    { done: true },
  ]);
  const created = await v.api('POST', '/api/sessions', {});
  assert.equal(created.status, 200, created.text);
  const id = created.json.id;
  const events = await v.stream(`/api/sessions/${id}/messages`, { text: 'hi there' });
  const types = events.map((e) => e.event);
  assert.deepEqual(types.slice(-2), ['done', 'end'], types.join(' '));
  assert.ok(!types.includes('error'), JSON.stringify(events));
  const done = events.at(-2).data;
  assert.equal(done.session.messages[1].content, 'Hello <b>');
  assert.equal(done.session.messages[1].reasoning, 'pondering');

  // What the model service received.
  const [sent, ...more] = await v.tolm.chatRequests();
  assert.equal(more.length, 0);
  assert.equal(sent.method, 'POST');
  assert.equal(sent.headers.authorization, 'Bearer sk-e2e-0123456789');
  assert.equal(sent.body.model, 'tolm/marmota');
  assert.equal(sent.body.stream, true);
  assert.deepEqual(sent.body.messages.at(-1), { role: 'user', content: 'hi there' });
  assert.equal(await v.tolm.pending(), 0);

  // A refused key is scriptable: the model listing answers 401 until restored.
  await v.tolm.listReply('/models', 401, { error: { message: 'invalid key' } });
  const refused = await v.api('POST', '/api/setup', { api_key: 'sk-bad-123456789' });
  assert.equal(refused.status, 400);
  assert.equal(refused.json.error, 'TOLM API 401: invalid key');
  await v.tolm.models([{ id: 'tolm/other', owned_by: 'tolm' }]);
  const accepted = await v.api('POST', '/api/setup', { api_key: 'sk-good-123456789' });
  assert.equal(accepted.status, 200, accepted.text);
  assert.equal(accepted.json.models[0].id, 'tolm/other');
});

test('the browser loads the page', async (t) => {
  const v = await startVelk(t);
  const page = await v.open({ width: 1280, height: 800 });
  assert.equal(await page.title(), 'VELK');
  assert.equal(await page.locator('meta[name="velk-token"]').getAttribute('content'), v.token);
  // Every script the page loads is one the document preloads (a module missing from the
  // list is found only when the module importing it has arrived), each asked for once,
  // and the style sheets come as one file.
  await page.waitForFunction(() => window.velkEarly && document.querySelector('#prompt, .onboard'));
  const loaded = await page.evaluate(() => ({
    preloaded: [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => new URL(l.href).pathname),
    scripts: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.js')),
    sheets: performance.getEntriesByType('resource').map((e) => new URL(e.name).pathname).filter((p) => p.endsWith('.css')),
  }));
  const modules = loaded.scripts.filter((p) => p !== '/theme.js');
  assert.ok(modules.includes('/app.js'), loaded.scripts.join(' '));
  assert.deepEqual(modules.filter((p) => !loaded.preloaded.includes(p)), [], 'scripts loaded without a preload');
  assert.equal(new Set(modules).size, modules.length, 'a script was asked for twice: ' + modules.join(' '));
  assert.deepEqual(loaded.sheets, ['/app.css']);
  const desktop = await v.shot('desktop');

  const phone = await v.open({ width: 390, height: 844 });
  assert.equal(await phone.title(), 'VELK');
  const small = await v.shot('phone');

  for (const [file, width] of [[desktop, 1280], [small, 390]]) {
    const png = fs.readFileSync(file);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.equal(png.readUInt32BE(16), width, file);
  }
});
