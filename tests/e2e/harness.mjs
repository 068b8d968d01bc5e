// Harness of the browser tests. Each test starts its own fake TOLM service, its
// own build/velk on a free port with fresh folders, and (when it opens a page) its
// own headless chromium; all of it goes away after the test, passed or failed.
//
//   import { test } from 'node:test';
//   import assert from 'node:assert/strict';
//   import { startVelk } from './harness.mjs';
//
//   test('a reply shows up', async (t) => {
//     const v = await startVelk(t, { config: true });   // starts configured
//     await v.tolm.chat([{ content: 'Hello' }, { done: true }]);
//     const page = await v.open({ width: 1280, height: 800 });
//     ...
//     await v.shot('reply');            // <build>/e2e-shots/<file>-reply.png
//   });
//
// An uncaught error in a page fails the test at its end (unless the test passes
// allowPageErrors); console errors are only collected (v.consoleErrors), since a
// refused request is logged there too.
//
// Where things come from: VELK_BINARY and VELK_FAKE_TOLM (set by CTest; by hand
// the build folder beside the sources), VELK_E2E_SHOTS, CHROMIUM, and the test
// cache of scripts/test-deps.sh for playwright-core. Without chromium or
// playwright-core the file exits with SKIP, which CTest counts as skipped.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromiumFlags } from './chromium.mjs';

export const SKIP = 77;

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, '../../build');
const velkBinary = process.env.VELK_BINARY || path.join(buildDir, 'velk');
const fakeBinary = process.env.VELK_FAKE_TOLM || path.join(buildDir, 'fakes/fake_tolm_server');
const shotsDir = process.env.VELK_E2E_SHOTS || path.join(path.dirname(velkBinary), 'e2e-shots');
// The stdio MCP server of the tests (its options: tests/fakes/bin/fake_mcp.cc).
export const fakeMcpBinary = process.env.VELK_FAKE_MCP || path.join(path.dirname(fakeBinary), 'fake_mcp');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const testCache =
  process.env.VELK_TEST_CACHE ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'velk-test');
// The name of the running test file, so screenshots of different files do not collide.
const fileTag = path.basename(process.argv[1] || 'e2e').replace(/\.test\.mjs$|\.m?js$/, '');


function executable(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

for (const [what, p] of [['velk', velkBinary], ['the fake TOLM service', fakeBinary]]) {
  if (!executable(p)) {
    console.error(`e2e: ${what} is not built: ${p} (cmake --build build)`);
    process.exit(1);
  }
}
if (!executable(chromiumPath)) {
  console.log(`e2e: skipped: no chromium at ${chromiumPath} (scripts/setup.sh --test installs it)`);
  process.exit(SKIP);
}
let playwright;
try {
  playwright = createRequire(path.join(testCache, 'package.json'))('playwright-core');
} catch {
  console.log(`e2e: skipped: no playwright-core in ${testCache} (scripts/test-deps.sh installs it)`);
  process.exit(SKIP);
}

// Whatever a test leaves behind (a failed start, a killed runner) is ended here.
const live = new Set();
const tempDirs = new Set();
process.on('exit', () => {
  for (const child of live) {
    try {
      child.kill('SIGKILL');
    } catch {}
  }
  for (const d of tempDirs) fs.rmSync(d, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(128 + os.constants.signals[sig]));

// A clean environment for the programs under test: no proxy variables (libcurl
// does not bypass them for loopback) and nothing of the user's home.
function baseEnv(home) {
  const env = { PATH: process.env.PATH || '/usr/bin:/bin', HOME: home, LANG: 'C.UTF-8' };
  for (const k of ['TMPDIR', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k]) env[k] = process.env[k];
  }
  return env;
}

function tail(text, n = 2000) {
  return text.length > n ? '...' + text.slice(-n) : text;
}

// Starts a program and resolves with the first line of its standard output.
function startChild(what, file, args, opts, timeoutMs) {
  const child = spawn(file, args, { ...opts, stdio: ['pipe', 'pipe', 'pipe'] });
  live.add(child);
  child.output = '';
  child.stderr.on('data', (d) => (child.output += d));
  child.on('exit', () => live.delete(child));
  child.on('error', () => {});
  const line = new Promise((resolve, reject) => {
    let buf = '';
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`${what} ${why}\n${tail(child.output)}`));
    };
    const timer = setTimeout(() => fail(`did not start within ${timeoutMs} ms`), timeoutMs);
    child.once('error', (e) => fail(`could not start: ${e.message}`));
    child.once('exit', (code, sig) => fail(`ended before it was ready (${sig || 'exit status ' + code})`));
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(buf.slice(0, nl).trim());
      }
    });
  });
  return { child, line };
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone within graceMs.
async function stopChild(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(timer);
}

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took more than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Parses a server-sent event stream into {event, data} records as they arrive.
async function* readEvents(body) {
  const decoder = new TextDecoder();
  let buf = '';
  for await (const bytes of body) {
    buf += decoder.decode(bytes, { stream: true });
    let end;
    while ((end = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      let event = 'message';
      const data = [];
      for (const line of block.split('\n')) {
        if (line.startsWith('event:')) event = line.slice(6).trim();
        else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^ /, ''));
      }
      let parsed = data.join('\n');
      try {
        parsed = JSON.parse(parsed);
      } catch {}
      yield { event, data: parsed };
    }
  }
}

// The fake TOLM service's control API.
class FakeTolm {
  constructor(baseURL, controlURL) {
    this.baseURL = baseURL;
    this.controlURL = controlURL;
  }
  async #call(method, p, body) {
    const res = await fetch(this.controlURL + p, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`fake TOLM ${p}: ${answer.error}`);
    return answer;
  }
  // Queues one streamed chat answer: an array of steps ({content}, {reasoning},
  // {tool_call:{index,id,name,arguments}}, {finish}, {usage:{prompt_tokens,
  // completion_tokens}}, {error}, {chunk}, {raw}, {delay: ms}, {hang: true}, {done: true}).
  chat(steps) {
    return this.#call('POST', '/chat', { steps });
  }
  // Queues a failed chat answer; an object body is sent as JSON.
  fail(status, body = '', contentType = 'application/json') {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    return this.#call('POST', '/chat', { status, body: text, content_type: contentType });
  }
  models(list) {
    return this.#call('POST', '/models', list);
  }
  skills(list) {
    return this.#call('POST', '/skills', list);
  }
  // A raw answer for GET /models or /skills, e.g. listReply('/models', 401, ...) to
  // refuse every API key; models() or skills() restores a normal listing.
  listReply(p, status, body = '', contentType = 'application/json') {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    return this.#call('POST', '/list-reply', { path: p, status, body: text, content_type: contentType });
  }
  release() {
    return this.#call('POST', '/release', {});
  }
  // Every request received: {method, path, headers (lower-case names), body (JSON or null), text}.
  requests() {
    return this.#call('GET', '/requests');
  }
  async chatRequests() {
    return (await this.requests()).filter((r) => r.path === '/v1/chat/completions');
  }
  // How many queued chat answers no request has taken yet.
  async pending() {
    return (await this.#call('GET', '/pending')).chats;
  }
  async waitHanging(ms = 5000) {
    return (await this.#call('GET', `/wait?for=hanging&ms=${ms}`)).ok;
  }
  async waitIdle(ms = 5000) {
    return (await this.#call('GET', `/wait?for=idle&ms=${ms}`)).ok;
  }
}

export const defaultModels = [{ id: 'tolm/marmota', owned_by: 'tolm' }];

class Velk {
  constructor(opts) {
    this.opts = opts;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-e2e-'));
    tempDirs.add(this.dir);
    this.home = path.join(this.dir, 'home');
    this.data = path.join(this.dir, 'data');
    this.userHome = path.join(this.dir, 'user');
    this.workspace = path.join(this.dir, 'ws');
    for (const d of [this.home, this.data, this.userHome, this.workspace]) {
      fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    }
    this.pageErrors = [];
    this.consoleErrors = [];
    this.pages = [];
  }

  async start() {
    const fake = startChild('the fake TOLM service', fakeBinary, [], { env: baseEnv(this.userHome) }, 10000);
    this.fake = fake.child;
    const ready = JSON.parse(await fake.line);
    this.tolm = new FakeTolm(ready.base_url, ready.control_url);
    await this.tolm.models(this.opts.models ?? defaultModels);

    for (const [rel, text] of Object.entries(this.opts.files ?? {})) {
      const p = path.join(this.workspace, rel);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, text);
    }
    if (this.opts.config) this.writeConfig(this.opts.config === true ? {} : this.opts.config);

    const env = {
      ...baseEnv(this.userHome),
      VELK_HOME: this.home,
      VELK_DATA_DIR: this.data,
      VELK_BASE_URL: this.tolm.baseURL,
    };
    const velk = startChild('velk', velkBinary, ['-no-open', '-port', '0'], { cwd: this.workspace, env }, 15000);
    this.velk = velk.child;
    try {
      // With -no-open the page's address is the first line on standard output.
      this.url = await velk.line;
    } catch (e) {
      e.message += '\nvelk.log:\n' + tail(this.log());
      throw e;
    }
    const page = await fetch(this.url + '/');
    this.index = { status: page.status, headers: page.headers, text: await page.text() };
    const m = this.index.text.match(/<meta name="velk-token" content="([^"]*)">/);
    if (!m) throw new Error('no velk-token in the page:\n' + tail(this.index.text));
    this.token = m[1];
  }

  // Writes config.json the way VELK keeps it: a key, the default model and the
  // test's workspace unless `fields` says otherwise.
  writeConfig(fields) {
    const cfg = {
      api_key: 'sk-e2e-0123456789',
      model: defaultModels[0].id,
      workspace: this.workspace,
      permission: 'ask',
      show_reasoning: true,
      thinking: 'off',
      custom_instructions: '',
      mcp_servers: {},
      recent_workspaces: [this.workspace],
      ...fields,
    };
    fs.writeFileSync(path.join(this.home, 'config.json'), JSON.stringify(cfg, null, 2) + '\n', { mode: 0o600 });
  }

  // Writes a chat straight into the data folder the way the session store keeps it
  // (the record and its index record), so that a test can choose its times; VELK
  // lists it on the next request. fields: id (default: a fresh one), title,
  // workspace, updated (a Date or time text; default now), messages, todos, summary,
  // preview.
  // Returns the record.
  writeSession(fields = {}) {
    const id = fields.id ?? crypto.randomBytes(8).toString('hex');
    const updated = new Date(fields.updated ?? Date.now()).toISOString();
    const messages = fields.messages ?? [];
    const session = {
      id,
      title: fields.title ?? 'New session',
      workspace: fields.workspace ?? this.workspace,
      created: updated,
      updated,
      messages,
      ...(fields.todos?.length ? { todos: fields.todos } : {}),
      ...(fields.summary ? { summary: fields.summary } : {}),
      usage: { prompt_tokens: 0, completion_tokens: 0, total_tokens: 0, cache_hit_tokens: 0, cache_miss_tokens: 0, requests: 0 },
      ...(messages.length ? { message_count: messages.length } : {}),
      ...(fields.preview ? { preview: fields.preview } : {}),
    };
    const meta = {
      id,
      title: session.title,
      workspace: session.workspace,
      updated,
      message_count: messages.length,
      preview: fields.preview ?? '',
    };
    const dir = path.join(this.data, 'sessions');
    fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dir, `${id}.json`), JSON.stringify(session, null, 2), { mode: 0o600 });
    fs.writeFileSync(path.join(dir, `${id}.meta.json`), JSON.stringify(meta), { mode: 0o600 });
    return session;
  }

  // VELK's own log and what it wrote to standard error.
  log() {
    let text = '';
    try {
      text = fs.readFileSync(path.join(this.data, 'velk.log'), 'utf8');
    } catch {}
    return text + (this.velk?.output ?? '');
  }

  // Calls the VELK API with the page's token. body: an object (sent as JSON), a
  // string or FormData. Resolves to {status, headers, text, json}.
  async api(method, p, body) {
    const headers = { 'X-VELK-Token': this.token };
    let payload = body;
    if (body !== undefined && typeof body !== 'string' && !(body instanceof FormData)) {
      payload = JSON.stringify(body);
    }
    if (typeof payload === 'string') headers['Content-Type'] = 'application/json';
    const res = await fetch(this.url + p, { method, headers, body: payload });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, headers: res.headers, text, json };
  }

  // Posts to a run-stream endpoint and yields its events ({event, data}) as they come.
  async *events(p, body) {
    const res = await fetch(this.url + p, {
      method: 'POST',
      headers: { 'X-VELK-Token': this.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.headers.get('content-type')?.startsWith('text/event-stream')) {
      throw new Error(`${p}: not an event stream (${res.status}): ${await res.text()}`);
    }
    yield* readEvents(res.body);
  }

  // The whole event stream of a run, read to its end.
  async stream(p, body) {
    const all = [];
    for await (const e of this.events(p, body)) all.push(e);
    return all;
  }

  // Opens the page at "/" in the browser (started on first use) at the given size.
  async open({ width = 1280, height = 800, path: p = '/' } = {}) {
    if (!this.context) await this.#launch({ width, height });
    const page = this.pages.length === 0 && this.context.pages()[0] ? this.context.pages()[0] : await this.context.newPage();
    await page.setViewportSize({ width, height });
    this.#watch(page);
    this.pages.push(page);
    await page.goto(this.url + p, { waitUntil: 'load' });
    return page;
  }

  async #launch(viewport) {
    const profile = path.join(this.dir, 'browser');
    const home = path.join(this.dir, 'browser-home');
    fs.mkdirSync(home, { recursive: true });
    this.context = await playwright.chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: chromiumFlags,
      viewport,
      env: { ...baseEnv(home), XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
      timeout: 30000,
    });
    this.context.setDefaultTimeout(10000);
  }

  #watch(page) {
    page.on('pageerror', (e) => this.pageErrors.push(e));
    page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push(m.text());
    });
  }

  // Saves a screenshot of the page (the last one opened by default) under the
  // build folder and returns its path.
  async shot(name, page = this.pages.at(-1)) {
    fs.mkdirSync(shotsDir, { recursive: true });
    const file = path.join(shotsDir, `${fileTag}-${name}.png`);
    await page.screenshot({ path: file });
    return file;
  }

  async close() {
    if (this.closed) return;
    this.closed = true;
    const problems = [];
    if (this.context) {
      try {
        await withTimeout(this.context.close(), 10000, 'closing the browser');
      } catch (e) {
        // playwright-core ends the browsers it started when this process exits.
        problems.push(e);
      }
    }
    await stopChild(this.velk);
    if (this.fake) {
      this.fake.stdin.end();
      await stopChild(this.fake, 2000);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    tempDirs.delete(this.dir);
    if (this.pageErrors.length && !this.opts.allowPageErrors) {
      const list = this.pageErrors.map((e) => e.stack || String(e)).join('\n---\n');
      throw new Error(`uncaught error in the page:\n${list}`);
    }
    if (problems.length) throw problems[0];
  }
}

// Starts the fake service and VELK for test context t; they are torn down after
// the test whatever happened. Options:
//   config:   true (a key, the default model, the test's workspace) or the fields
//             of config.json to write before start; absent: VELK starts unconfigured
//   models:   the fake's model list (default: one model, tolm/marmota)
//   files:    {relative path: text} to create in the workspace first
//   allowPageErrors: do not fail the test on an uncaught error in the page
export async function startVelk(t, opts = {}) {
  const v = new Velk(opts);
  t.after(() => v.close());
  await v.start();
  return v;
}

// Opens the page as v.open does, set up to be quicker to drive, for tests that look
// at neither motion nor the blur behind dialogs: reduced motion (transitions and
// animations end at once) and no backdrop blur, which the headless browser draws on
// the CPU at a high price for every frame while a dialog is open. Both stay so
// after reloads.
const NO_BLUR = '* { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }';
export async function openQuick(v, opts) {
  const first = !v.context;
  const page = await v.open(opts);
  if (first) {
    await v.context.addInitScript((css) => {
      document.addEventListener('DOMContentLoaded', () => {
        const style = document.createElement('style');
        style.textContent = css;
        document.head.append(style);
      });
    }, NO_BLUR);
  }
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.addStyleTag({ content: NO_BLUR });
  return page;
}
