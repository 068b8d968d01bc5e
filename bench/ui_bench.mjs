// The page under load, measured in Debian's chromium (driven by playwright-core from the
// test cache, found the way tests/e2e/harness.mjs finds it) against a real velk started
// with fresh folders and the fake TOLM service:
//   boot    navigation start to the 'velk:ready' mark (end of the app's start: shell,
//           session list and the newest chat in place) with 1,000 sessions on disk;
//           "painted" is the end of the first frame after it
//   open    a click on a 1,000-message session in the sidebar to the chat in the DOM
//           and to the end of the next frame
//   stream  with that session open and the page in a run, one 'assistant' frame and
//           5,000 'delta' frames fed to handleSseFrame (window.VELK), 20 a frame; long
//           tasks (PerformanceObserver "longtask") and the time per delta
// Each round uses a fresh browser context; one warm-up round is not counted, the
// figures are medians over the rounds. Besides the time in the page, each figure comes
// with the CPU time of the renderer's main thread (DevTools' Performance.getMetrics),
// which a loaded machine disturbs much less than the clock.
//
//   node bench/ui_bench.mjs [build] [--rounds N] [--batch N] [--deltas N] [--profile FILE]
//                           [--trace FILE] [--boot-trace FILE] [--open-trace FILE] [--ui DIR]
//                           [--floor]
//
// --profile writes a DevTools CPU profile of the last round's open and stream to FILE
// (and FILE's name with -stream before .cpuprofile); --trace a DevTools timeline trace
// of the last round's stream, --boot-trace and --open-trace one of the last round's boot
// and of its opening of the long chat. --ui serves
// the page's files found in DIR (index.html, app.js, css/*.css, ...) instead of those
// built into velk, to compare versions of the page against the same velk (bench/ui.sh
// REV does this with the page of a git revision). --floor measures the anchor instead: the same boot with a script that only
// puts the session list's rows in the page. Without chromium or playwright-core it says so and exits 0.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { chromiumFlags } from '../tests/e2e/chromium.mjs';

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const v = args[i + 1];
  args.splice(i, 2);
  return v;
};
const ROUNDS = Number(opt('--rounds', 5));
const BATCH = Number(opt('--batch', 20));
const DELTAS = Number(opt('--deltas', 5000));
const PROFILE = opt('--profile', '');
const TRACE = opt('--trace', '');
const BOOT_TRACE = opt('--boot-trace', '');
const OPEN_TRACE = opt('--open-trace', '');
const traceCategories = ['devtools.timeline', 'blink', 'blink.user_timing', 'v8', 'loading', 'disabled-by-default-devtools.timeline'];
const FLOOR = args.includes('--floor') ? (args.splice(args.indexOf('--floor'), 1), true) : false;
let UI_DIR = opt('--ui', '');
const build = path.resolve(args[0] || 'build');

const SESSIONS = 1000;
const BIG_MESSAGES = 1000;

const velkBinary = path.join(build, 'velk');
const fakeBinary = path.join(build, 'fakes/fake_tolm_server');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const testCache =
  process.env.VELK_TEST_CACHE ||
  path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'velk-test');

function executable(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

for (const p of [velkBinary, fakeBinary]) {
  if (!executable(p)) {
    console.error(`ui bench: not built: ${p}`);
    process.exit(1);
  }
}
if (!executable(chromiumPath)) {
  console.log(`ui bench: skipped: no chromium at ${chromiumPath}`);
  process.exit(0);
}
let playwright;
try {
  playwright = createRequire(path.join(testCache, 'package.json'))('playwright-core');
} catch {
  console.log(`ui bench: skipped: no playwright-core in ${testCache} (scripts/test-deps.sh installs it)`);
  process.exit(0);
}

// ---------------------------------------------------------------------------
// Session files, written as the store writes them.

// Deterministic random numbers (mulberry32), so every run measures the same sessions.
let seed = 0x5eed1234;
function rand() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
const pick = (list) => list[Math.floor(rand() * list.length)];
const hexId = () => Array.from({ length: 16 }, () => '0123456789abcdef'[int(0, 15)]).join('');

// RFC 3339 in UTC with nanoseconds, trailing zeros dropped.
function rfc3339(ms) {
  const iso = new Date(Math.floor(ms)).toISOString(); // ...SS.mmmZ
  const frac = (iso.slice(20, 23) + String(int(0, 999999)).padStart(6, '0')).replace(/0+$/, '');
  return iso.slice(0, 19) + (frac ? '.' + frac : '') + 'Z';
}

// The store's JSON text: JSON.stringify's layout, plus the escapes the store adds for
// <, >, & and the two line separators.
function storeJson(value, indent) {
  return JSON.stringify(value, null, indent).replace(
    /[<>&\u2028\u2029]/g,
    (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'),
  );
}

const cutChars = (text, n) => Array.from(text).slice(0, n).join('');

const WORDS = (
  'the session store keeps each record beside a small index so listing stays cheap while ' +
  'the agent loads a whole conversation before every run and writes it back after each ' +
  'change request handler parses frames from the stream buffer and renders markdown into ' +
  'the chat view with code blocks tables lists and links that point at documentation pages ' +
  'workspace confinement resolves symbolic links before any file is opened for reading'
).split(' ');
const IDENTS = (
  'parseFrame sessionList renderChat Manager::Save ValidID readRun apply_patch kListLimit TOKEN buf.indexOf'
).split(' ');
const PATHS = (
  'src/store/list.cc src/server/stream.cc ui/app.js src/agent/run.cc tests/e2e/harness.mjs CMakeLists.txt ' +
  'src/tools/patch.cc'
).split(' ');

function sentence(min = 6, max = 18) {
  const n = int(min, max);
  const w = [];
  for (let i = 0; i < n; i++) {
    const r = rand();
    if (r < 0.06) w.push('`' + pick(IDENTS) + '`');
    else if (r < 0.09) w.push('**' + pick(WORDS) + '**');
    else if (r < 0.11) w.push('*' + pick(WORDS) + '*');
    else w.push(pick(WORDS));
  }
  if (rand() < 0.08) w.push(`([docs](https://example.com/docs/${pick(WORDS)}))`);
  const s = w.join(' ');
  return s[0].toUpperCase() + s.slice(1) + '.';
}

const paragraph = () => Array.from({ length: int(1, 4) }, () => sentence()).join(' ');

function codeLines(n, lang) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const pad = '  '.repeat(int(0, 3));
    const r = rand();
    if (lang === 'bash') out.push(`${pick(['grep -rn', 'cmake --build', 'ls -la', 'git diff'])} ${pick(PATHS)} | head -${int(5, 50)}`);
    else if (lang === 'python') out.push(`${pad}${pick(WORDS)}_${i} = ${pick(IDENTS).replace(/\W/g, '_')}(${int(0, 99)}) if x < ${int(1, 9)} else None`);
    else if (r < 0.2) out.push(`${pad}if (${pick(WORDS)}.size() > ${int(1, 500)} && !${pick(WORDS)}) return Err("${pick(WORDS)} <${pick(WORDS)}>");`);
    else if (r < 0.35) out.push(`${pad}// ${sentence(4, 10)}`);
    else out.push(`${pad}const ${pick(WORDS)}${i} = ${pick(IDENTS).replace(/\W/g, '_')}(${pick(WORDS)}, ${int(0, 999)}) & 0x${int(0, 255).toString(16)};`);
  }
  return out.join('\n');
}

function codeBlock(lo, hi) {
  const lang = pick(['cpp', 'js', 'python', 'bash', 'cpp', 'js']);
  return '```' + lang + '\n' + codeLines(int(lo, hi), lang) + '\n```';
}

function table() {
  const rows = [`| ${pick(WORDS)} | ${pick(WORDS)} | ${pick(WORDS)} |`, '|---|---|---|'];
  for (let i = int(2, 6); i > 0; i--) rows.push(`| \`${pick(IDENTS)}\` | ${int(1, 900)} ms | ${sentence(2, 5)} |`);
  return rows.join('\n');
}

function list(ordered) {
  return Array.from({ length: int(2, 6) }, (_, i) => `${ordered ? i + 1 + '.' : '-'} ${sentence(3, 12)}`).join('\n');
}

// An assistant answer: paragraphs, headings, lists, code, sometimes a table.
function answer(blocks) {
  const parts = [paragraph()];
  for (let i = 1; i < blocks; i++) {
    const r = rand();
    if (r < 0.15) parts.push(`## ${sentence(2, 5).slice(0, -1)}`);
    else if (r < 0.4) parts.push(list(rand() < 0.4));
    else if (r < 0.65) parts.push(codeBlock(4, 30));
    else if (r < 0.72) parts.push(table());
    else if (r < 0.76) parts.push(`> ${sentence()}`);
    else parts.push(paragraph());
  }
  return parts.join('\n\n');
}

function question() {
  const r = rand();
  let text = sentence(5, 20);
  if (r < 0.3) text += ' ' + sentence();
  if (r > 0.85) text += `\n\nHere is what I see in ${pick(PATHS)}:\n${codeLines(int(3, 10), 'cpp')}`;
  return text;
}

// The messages of one session: user turns, answers, and now and then an assistant
// message with tool calls followed by the tool results and a final answer.
function conversation(count, start) {
  const msgs = [];
  let t = start;
  const msg = (fields) => {
    t += int(2000, 90000);
    msgs.push({ id: hexId(), ...fields, created: rfc3339(t) });
  };
  while (msgs.length < count) {
    msg({ role: 'user', content: question() });
    if (rand() < 0.3) {
      const calls = Array.from({ length: int(1, 2) }, () => {
        const name = pick(['read_file', 'run_command', 'grep', 'apply_patch', 'list_files']);
        const argsText =
          name === 'run_command'
            ? JSON.stringify({ command: `cmake --build build && ctest -R ${pick(WORDS)}` })
            : name === 'grep'
              ? JSON.stringify({ pattern: pick(IDENTS), path: 'src' })
              : JSON.stringify({ path: pick(PATHS) });
        const failed = rand() < 0.1;
        return {
          id: 'call_' + hexId(),
          name,
          arguments: argsText,
          ...(failed ? { error: `${pick(PATHS)}: no such file or directory` } : { result: codeLines(int(5, 40), 'cpp') }),
          status: failed ? 'error' : 'done',
        };
      });
      msg({ role: 'assistant', content: sentence(4, 12), tool_calls: calls });
      for (const c of calls) {
        msg({ role: 'tool', content: c.error ? 'ERROR: ' + c.error : c.result, tool_call_id: c.id, name: c.name });
      }
    }
    msg({ role: 'assistant', content: answer(int(2, 7)) });
  }
  msgs.length = count;
  if (msgs.at(-1).role !== 'assistant') {
    const last = msgs.pop();
    msgs.push({ id: last.id, role: 'assistant', content: answer(3), created: last.created });
  }
  // Keys in the store's order.
  return msgs.map((m) => {
    const o = { id: m.id, role: m.role, content: m.content };
    if (m.tool_calls) o.tool_calls = m.tool_calls;
    if (m.tool_call_id) o.tool_call_id = m.tool_call_id;
    if (m.name) o.name = m.name;
    o.created = m.created;
    return o;
  });
}

// Writes <id>.json and <id>.meta.json; title and preview as the store's Save derives them.
function writeSession(dir, { id, workspace, created, updated, messages }) {
  const firstUser = messages.find((m) => m.role === 'user' && m.content.trim());
  const title = firstUser ? cutChars(firstUser.content.split('\n')[0].trim(), 64) || 'Photo' : 'New session';
  const withText = [...messages].reverse().find((m) => m.content.trim());
  const preview = withText ? cutChars(withText.content.trim(), 160) : '';
  const requests = messages.filter((m) => m.role === 'assistant').length;
  const session = {
    id,
    title,
    workspace,
    created: rfc3339(created),
    updated: rfc3339(updated),
    messages,
    usage: {
      prompt_tokens: requests * 5200,
      completion_tokens: requests * 410,
      total_tokens: requests * 5610,
      cache_hit_tokens: requests * 3000,
      cache_miss_tokens: requests * 2200,
      requests,
    },
  };
  if (messages.length) session.message_count = messages.length;
  if (preview) session.preview = preview;
  const meta = { id, title, workspace, updated: session.updated, message_count: messages.length, preview };
  fs.writeFileSync(path.join(dir, `${id}.json`), storeJson(session, 2), { mode: 0o600 });
  fs.writeFileSync(path.join(dir, `${id}.meta.json`), storeJson(meta), { mode: 0o600 });
  return session;
}

// 1,000 sessions over the last ~90 days; the newest (opened at start) has a dozen
// messages, the second newest is the 1,000-message one.
function writeSessions(dataDir, workspace) {
  const dir = path.join(dataDir, 'sessions');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const now = Date.now();
  let big = null;
  let bytes = 0;
  for (let i = 0; i < SESSIONS; i++) {
    const updated = now - 60000 - i * 7.8e6;
    const count = i === 1 ? BIG_MESSAGES : i === 0 ? 12 : int(2, 40);
    const created = updated - count * 60000;
    const s = writeSession(dir, { id: hexId(), workspace, created, updated, messages: conversation(count, created) });
    bytes += fs.statSync(path.join(dir, `${s.id}.json`)).size;
    if (i === 1) big = s;
  }
  return { big, bytes, bigBytes: fs.statSync(path.join(dir, `${big.id}.json`)).size };
}

// The text of the streamed answer, cut into model-sized pieces (a word or part of one,
// with its leading space).
function streamPieces(n) {
  const pieces = [];
  while (pieces.length < n) {
    pieces.push(...(answer(8) + '\n\n').match(/\s*\S{1,6}|\s+/g));
  }
  return pieces.slice(0, n);
}

// ---------------------------------------------------------------------------
// Programs under test

const children = new Set();
let tmpRoot = '';
process.on('exit', () => {
  for (const c of children) {
    try {
      c.kill('SIGKILL');
    } catch {}
  }
  if (tmpRoot) fs.rmSync(tmpRoot, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(130));

function baseEnv(home) {
  const env = { PATH: process.env.PATH || '/usr/bin:/bin', HOME: home, LANG: 'C.UTF-8' };
  if (process.env.TMPDIR) env.TMPDIR = process.env.TMPDIR;
  return env;
}

// Starts a program and resolves with the first line it prints.
function start(file, argv, opts) {
  const child = spawn(file, argv, { ...opts, stdio: ['pipe', 'pipe', 'pipe'] });
  children.add(child);
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  child.on('exit', () => children.delete(child));
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${file} did not start\n${err}`)), 20000);
    child.once('exit', (code) => reject(new Error(`${file} ended (${code})\n${err}`)));
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve({ child, line: buf.slice(0, nl).trim() });
      }
    });
  });
}

// ---------------------------------------------------------------------------
// In the page

// Added to every page before its scripts: notes the end of the first frame after the
// app's 'velk:list' mark (the shell with its session list) and after 'velk:ready'.
// The page of --floor: the session list as plain rows, nothing else.
const floorScript = `
const token = document.querySelector('meta[name="velk-token"]').content;
const res = await (window.velkEarly && window.velkEarly('/api/sessions')) || await fetch('/api/sessions', { headers: { 'X-VELK-Token': token } });
const { sessions } = await res.json();
const esc = (t) => String(t).replace(/[&<>"']/g, (c) => '&#' + c.charCodeAt(0) + ';');
document.getElementById('app').innerHTML =
  '<div id="sessionList">' +
  sessions.map((s) => '<div class="session-row" data-session="' + esc(s.id) + '">' + esc(s.title) + '</div>').join('') +
  '</div><textarea id="prompt"></textarea>';
performance.mark('velk:list');
performance.mark('velk:ready');
`;

function watchReady() {
  const after = (mark, key) => {
    const tick = () => {
      if (!performance.getEntriesByName(mark).length) return requestAnimationFrame(tick);
      const ch = new MessageChannel();
      ch.port1.onmessage = () => (window[key] = performance.now());
      ch.port2.postMessage(0);
    };
    requestAnimationFrame(tick);
  };
  after('velk:list', '__velkListPainted');
  after('velk:ready', '__velkPainted');
}

// Arms the open measure: the click's time stamp, the chat in the DOM (its last
// visible message appears), the end of the next frame, and the time when all of its
// messages are in the page (a long chat is put in from its end, the rest in idle time).
function armOpen({ bigId, lastId, total }) {
  window.__openFull = new Promise((resolve) => {
    const inner = document.getElementById('chatInner');
    const mo = new MutationObserver(() => {
      if (inner.lastElementChild?.dataset.id !== lastId || inner.childElementCount < total) return;
      mo.disconnect();
      resolve(performance.now());
    });
    mo.observe(inner, { childList: true });
  });
  window.__open = new Promise((resolve) => {
    let clicked = null;
    document.addEventListener(
      'click',
      (e) => {
        if (e.target.closest?.(`[data-session="${bigId}"]`)) clicked = e.timeStamp;
      },
      { capture: true },
    );
    const inner = document.getElementById('chatInner');
    const mo = new MutationObserver(() => {
      if (inner.lastElementChild?.dataset.id !== lastId) return;
      mo.disconnect();
      const dom = performance.now();
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => {
          // The first answer for the chat after the click (the page may ask for its end
          // first and the rest after the paint).
          const res = performance
            .getEntriesByType('resource')
            .find((r) => new URL(r.name).pathname === `/api/sessions/${bigId}` && r.startTime >= clicked);
          resolve({
            clicked,
            dom,
            painted: performance.now(),
            responseEnd: res ? res.responseEnd : null,
            nodes: document.getElementsByTagName('*').length,
          });
        };
        ch.port2.postMessage(0);
      });
    });
    mo.observe(inner, { childList: true });
  });
}

// The stream: 'assistant', then the deltas a batch per animation frame. startStream
// feeds 'assistant' and the first batch (both render the chat: the new message has no
// text element before its first delta); restOfStream the other batches. Long tasks are
// collected from before 'assistant' to two frames after the last batch.
async function startStream({ id, pieces, batch }) {
  const V = window.VELK;
  const st = {
    id,
    batch,
    frames: pieces.map((text) => `event: delta\ndata: ${JSON.stringify({ id, text })}`),
    tasks: [],
    next: 0,
  };
  window.__stream = st;
  st.po = new PerformanceObserver((l) => st.tasks.push(...l.getEntries()));
  st.po.observe({ type: 'longtask' });
  const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
  // As in a run: the page renders some things differently while one is open.
  V.S.running = true;
  await nextFrame();
  let t = performance.now();
  V.handleSseFrame(`event: assistant\ndata: ${JSON.stringify({ id })}`);
  const assistant = performance.now() - t;
  await nextFrame();
  t = performance.now();
  while (st.next < batch) V.handleSseFrame(st.frames[st.next++]);
  const first = performance.now() - t;
  await nextFrame();
  await nextFrame();
  return { assistant, first };
}

async function restOfStream() {
  const V = window.VELK;
  const st = window.__stream;
  const nextFrame = () => new Promise((r) => requestAnimationFrame(r));
  const start = performance.now();
  const count = st.frames.length - st.next;
  let script = 0;
  let worstBatch = 0;
  while (st.next < st.frames.length) {
    await nextFrame();
    const t = performance.now();
    for (let k = 0; k < st.batch && st.next < st.frames.length; k++) V.handleSseFrame(st.frames[st.next++]);
    const d = performance.now() - t;
    script += d;
    worstBatch = Math.max(worstBatch, d);
  }
  await nextFrame();
  await nextFrame();
  const wall = performance.now() - start;
  await new Promise((r) => setTimeout(r, 50));
  st.tasks.push(...st.po.takeRecords());
  st.po.disconnect();
  // The streamed HTML must be what a full render of the same text gives.
  const m = V.S.session.messages.find((x) => x.id === st.id);
  const el = document.querySelector(`#chatInner .md[data-id="${st.id}"]`);
  const full = document.createElement('div');
  full.innerHTML = V.renderMarkdown(m.content) + '<span class="caret"></span>';
  const dur = (list) => list.map((e) => e.duration);
  return {
    count,
    script,
    worstBatch,
    wall,
    chars: m.content.length,
    same: el.innerHTML === full.innerHTML,
    longAll: dur(st.tasks),
    longRest: dur(st.tasks.filter((e) => e.startTime >= start)),
  };
}

// ---------------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};

async function main() {
  tmpRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-uibench-'));
  const dirs = Object.fromEntries(['home', 'data', 'user', 'ws', 'browser'].map((d) => [d, path.join(tmpRoot, d)]));
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dirs.ws, 'README.md'), '# bench workspace\n');

  const t0 = Date.now();
  const { big, bytes, bigBytes } = writeSessions(dirs.data, dirs.ws);
  const visible = big.messages.filter((m) => m.role !== 'tool');
  const calls = big.messages.reduce((n, m) => n + (m.tool_calls?.length || 0), 0);
  const codeBlocks = big.messages.reduce((n, m) => n + (m.content.match(/```\w/g)?.length || 0), 0);
  console.log(
    `sessions: ${SESSIONS} on disk (${(bytes / 1e6).toFixed(1)} MB, written in ${Date.now() - t0} ms); ` +
      `the big one: ${big.messages.length} messages (${visible.length} shown, ${calls} tool calls, ` +
      `${codeBlocks} code blocks), ${(bigBytes / 1e6).toFixed(2)} MB`,
  );

  if (FLOOR) {
    // The anchor: the same browser, document, stylesheet and font, with a script that
    // only asks for the session list and puts its rows in the page.
    UI_DIR = path.join(tmpRoot, 'floor');
    fs.mkdirSync(UI_DIR);
    fs.writeFileSync(path.join(UI_DIR, 'app.js'), floorScript);
  }

  const fake = await start(fakeBinary, [], { env: baseEnv(dirs.user) });
  const ready = JSON.parse(fake.line);
  await fetch(ready.control_url + '/models', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify([{ id: 'tolm/marmota', owned_by: 'tolm' }]),
  });
  const cfg = {
    api_key: 'sk-bench-0123456789',
    model: 'tolm/marmota',
    workspace: dirs.ws,
    permission: 'ask',
    show_reasoning: true,
    thinking: 'off',
    custom_instructions: '',
    mcp_servers: {},
    recent_workspaces: [dirs.ws],
  };
  fs.writeFileSync(path.join(dirs.home, 'config.json'), JSON.stringify(cfg, null, 2) + '\n', { mode: 0o600 });
  const env = { ...baseEnv(dirs.user), VELK_HOME: dirs.home, VELK_DATA_DIR: dirs.data, VELK_BASE_URL: ready.base_url };
  const velk = await start(velkBinary, ['-no-open', '-port', '0'], { cwd: dirs.ws, env });
  const url = velk.line;

  // The server's part of the page's waits, timed from node: the session list and the
  // long chat, each asked for ten times in a row.
  const token = (await (await fetch(url + '/')).text()).match(/name="velk-token" content="([^"]*)"/)[1];
  const serverTime = async (p) => {
    const times = [];
    for (let i = 0; i < 10; i++) {
      const t = performance.now();
      const res = await fetch(url + p, { headers: { 'X-VELK-Token': token } });
      await res.arrayBuffer();
      if (!res.ok) throw new Error(`GET ${p}: ${res.status}`);
      times.push(performance.now() - t);
    }
    return median(times);
  };
  const serverList = await serverTime('/api/sessions');
  const serverBig = await serverTime('/api/sessions/' + big.id);
  console.log(`server: GET /api/sessions ${serverList.toFixed(1)} ms, GET of the long chat ${serverBig.toFixed(1)} ms (medians of 10, from node)`);

  const browserHome = path.join(dirs.browser, 'home');
  fs.mkdirSync(browserHome, { recursive: true });
  const browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: chromiumFlags,
    env: {
      ...baseEnv(browserHome),
      XDG_CONFIG_HOME: path.join(browserHome, '.config'),
      XDG_CACHE_HOME: path.join(browserHome, '.cache'),
    },
    timeout: 30000,
  });
  const load = os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`chromium ${browser.version()}, viewport 1280x800, ${os.cpus().length} cores, load average ${load}`);

  const pieces = streamPieces(DELTAS);
  const rounds = [];
  const newContext = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(60000);
    await context.addInitScript(watchReady);
    if (UI_DIR) {
      const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };
      await context.route(/\/[\w./-]+\.(js|css)$/, (route) => {
        const file = path.join(UI_DIR, path.normalize(new URL(route.request().url()).pathname).slice(1));
        if (!fs.existsSync(file)) return route.continue();
        return route.fulfill({ body: fs.readFileSync(file), contentType: types[path.extname(file)] });
      });
      // The document too, when DIR has one: it names the files the page loads. Its token
      // is the one velk put in its own.
      const index = path.join(UI_DIR, 'index.html');
      if (fs.existsSync(index)) {
        await context.route((u) => u.pathname === '/' || u.pathname === '/index.html', async (route) => {
          const real = await route.fetch();
          const token = (await real.text()).match(/<meta name="velk-token" content="([^"]*)">/)?.[1] ?? '';
          const body = fs.readFileSync(index, 'utf8').replaceAll('__VELK_TOKEN__', token);
          return route.fulfill({ response: real, body, contentType: types['.html'] });
        });
      }
    }
    return context;
  };
  for (let r = 0; r <= ROUNDS; r++) {
    const context = await newContext();
    const page = await context.newPage();
    // A new window makes the browser load its own pages (the omnibox popup) for about a
    // second; they would compete with the page for the two cores.
    await page.waitForTimeout(1500);
    // The renderer's own counters: CPU time of its main thread, and the time it spent in
    // script, style and layout. On a shared machine the CPU time is the steadier figure.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const counters = async () => {
      const m = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((x) => [x.name, x.value * 1000]));
      return { cpu: m.ThreadTime, script: m.ScriptDuration, style: m.RecalcStyleDuration, layout: m.LayoutDuration };
    };
    const spent = (a, b) => Object.fromEntries(Object.keys(a).map((k) => [k, b[k] - a[k]]));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));

    // Boot.
    const bootTrace = BOOT_TRACE && r === ROUNDS;
    if (bootTrace) {
      await browser.startTracing(page, { path: BOOT_TRACE, categories: traceCategories });
    }
    // One start of the page: navigation (or reload) to the shell and the ready mark.
    const bootOnce = async (navigate) => {
      await navigate();
      await page.waitForFunction(() => window.__velkPainted !== undefined && window.__velkListPainted !== undefined);
      return page.evaluate(() => {
        const res = performance.getEntriesByType('resource');
        const end = (suffix) => res.find((e) => new URL(e.name).pathname === suffix)?.responseEnd ?? null;
        return {
          shell: performance.getEntriesByName('velk:list')[0].startTime,
          shellPainted: window.__velkListPainted,
          ready: performance.getEntriesByName('velk:ready')[0].startTime,
          painted: window.__velkPainted,
          rows: document.querySelectorAll('#sessionList .session-row').length,
          prompt: !!document.getElementById('prompt'),
          appJs: end('/app.js'),
          doc: performance.getEntriesByType('navigation')[0].responseEnd,
          detail: res.map((e) => `${new URL(e.name).pathname} ${e.fetchStart.toFixed(0)}/${e.connectStart.toFixed(0)}-${e.connectEnd.toFixed(0)}/${e.requestStart.toFixed(0)}/${e.responseStart.toFixed(0)}/${e.responseEnd.toFixed(0)}`).join(' '),
          list: end('/api/sessions'),
        };
      });
    };
    const boot = await bootOnce(() => page.goto(url + '/', { waitUntil: 'load' }));
    if (bootTrace) await browser.stopTracing();
    if (!boot.prompt || boot.rows < 100) throw new Error(`the shell is not complete: ${JSON.stringify(boot)}`);
    const bootSpent = await counters();
    // The same tab loaded again: the browser's connections, process and caches are warm,
    // as when the user reloads or velk opens the page in a browser that has had it.
    const again = await bootOnce(() => page.reload({ waitUntil: 'load' }));
    if (!again.prompt || again.rows < 100) throw new Error(`the shell is not complete: ${JSON.stringify(again)}`);
    if (FLOOR) {
      await context.close();
      const f = (x) => x.toFixed(1);
      console.log(
        `${r === 0 ? 'warm-up' : 'round ' + r}: list ${f(boot.shell)} ms (painted ${f(boot.shellPainted)}, document ${f(boot.doc)}, answered ${f(boot.list)}), ` +
          `CPU ${f(bootSpent.cpu)} ms: script ${f(bootSpent.script)}, style ${f(bootSpent.style)}, layout ${f(bootSpent.layout)} | ` +
          `reloaded: list ${f(again.shell)} ms (painted ${f(again.shellPainted)})`,
      );
      if (process.env.UI_DETAIL) console.log('  ' + boot.detail + '\n  reloaded: ' + again.detail);
      if (r > 0) {
        rounds.push({ shell: boot.shell, shellPainted: boot.shellPainted, bootCpu: bootSpent.cpu, rows: boot.rows, again: again.shell, againPainted: again.shellPainted });
      }
      continue;
    }

    // Open the big session from the sidebar.
    const profile = PROFILE && r === ROUNDS;
    if (profile) {
      await cdp.send('Profiler.enable');
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
      await cdp.send('Profiler.start');
    }
    await page.evaluate(armOpen, { bigId: big.id, lastId: visible.at(-1).id, total: visible.length });
    const openTrace = OPEN_TRACE && r === ROUNDS;
    if (openTrace) await browser.startTracing(page, { path: OPEN_TRACE, categories: traceCategories });
    let before = await counters();
    await page.click(`#sessionList [data-session="${big.id}"]`);
    const open = await page.evaluate(() => window.__open);
    const openSpent = spent(before, await counters());
    open.full = await page.evaluate(() => window.__openFull);
    if (openTrace) await browser.stopTracing();
    if (profile) {
      fs.writeFileSync(PROFILE, JSON.stringify((await cdp.send('Profiler.stop')).profile));
      await cdp.send('Profiler.start');
    }
    await page.waitForTimeout(300);

    // Stream into it.
    if (TRACE && r === ROUNDS) {
      await browser.startTracing(page, { path: TRACE, categories: ['devtools.timeline', 'blink', 'disabled-by-default-devtools.timeline'] });
    }
    before = await counters();
    const head = await page.evaluate(startStream, { id: 'bench' + String(r).padStart(11, '0'), pieces, batch: BATCH });
    const mid = await counters();
    const stream = await page.evaluate(restOfStream);
    const headSpent = spent(before, mid);
    const streamSpent = spent(mid, await counters());
    if (TRACE && r === ROUNDS) await browser.stopTracing();
    if (profile) {
      fs.writeFileSync(PROFILE.replace(/(\.cpuprofile)?$/, '-stream.cpuprofile'), JSON.stringify((await cdp.send('Profiler.stop')).profile));
    }
    if (errors.length) throw new Error('error in the page: ' + errors.map((e) => e.stack || e).join('\n'));
    if (!stream.same) throw new Error('the streamed answer differs from its full render');
    await context.close();

    const row = {
      shell: boot.shell,
      shellPainted: boot.shellPainted,
      again: again.shell,
      againPainted: again.shellPainted,
      boot: boot.ready,
      bootPainted: boot.painted,
      bootList: boot.list,
      bootDoc: boot.doc,
      bootCpu: bootSpent.cpu,
      bootScript: bootSpent.script,
      bootStyle: bootSpent.style,
      bootLayout: bootSpent.layout,
      rows: boot.rows,
      open: open.painted - open.clicked,
      openDom: open.dom - open.clicked,
      openAnswer: open.responseEnd - open.clicked,
      openFull: open.full - open.clicked,
      openCpu: openSpent.cpu,
      openScript: openSpent.script,
      openStyle: openSpent.style,
      openLayout: openSpent.layout,
      nodes: open.nodes,
      assistant: head.assistant,
      firstBatch: head.first,
      headCpu: headSpent.cpu,
      perDelta: (stream.script / stream.count) * 1000,
      cpuPerDelta: (streamSpent.cpu / stream.count) * 1000,
      layoutPerDelta: (streamSpent.layout / stream.count) * 1000,
      worstBatch: stream.worstBatch,
      longCount: stream.longRest.length,
      longMax: Math.max(0, ...stream.longRest),
      longAll: stream.longAll.length,
      longAllMax: Math.max(0, ...stream.longAll),
      wall: stream.wall,
    };
    const f = (x) => x.toFixed(1);
    if (process.env.UI_DETAIL) console.log('  ' + boot.detail);
    console.log(
      `${r === 0 ? 'warm-up' : 'round ' + r}: shell ${f(row.shell)} ms (painted ${f(row.shellPainted)}; reloaded ${f(row.again)}, painted ${f(row.againPainted)}), ` +
        `ready ${f(row.boot)} ms (painted ${f(row.bootPainted)}, document ${f(row.bootDoc)}, list answered ${f(row.bootList)}, ` +
        `CPU ${f(row.bootCpu)}: script ${f(row.bootScript)}, style ${f(row.bootStyle)}, layout ${f(row.bootLayout)}) | open ${f(row.open)} ms (DOM ${f(row.openDom)}, answer ${f(row.openAnswer)}, ` +
        `all messages ${f(row.openFull)}; CPU ${f(row.openCpu)}: ` +
        `script ${f(row.openScript)}, style ${f(row.openStyle)}, layout ${f(row.openLayout)}; ${row.nodes} elements) | ` +
        `stream: 'assistant' ${f(row.assistant)} ms, first batch ${f(row.firstBatch)} ms (CPU of both ${f(row.headCpu)}); ` +
        `then per delta ${row.perDelta.toFixed(0)} µs script, ${row.cpuPerDelta.toFixed(0)} µs CPU (layout ` +
        `${row.layoutPerDelta.toFixed(0)} µs), worst batch ${f(row.worstBatch)} ms, long tasks ${row.longCount} (longest ` +
        `${f(row.longMax)} ms; ${row.longAll} with the first batch, longest ${f(row.longAllMax)} ms), ${f(row.wall / 1000)} s`,
    );
    if (r > 0) rounds.push(row);
  }
  await browser.close();

  const med = (k) => median(rounds.map((x) => x[k]));
  const hi = (k) => Math.max(...rounds.map((x) => x[k]));
  const f = (x) => x.toFixed(1);
  if (FLOOR) {
    console.log(`\nfloor, medians of ${rounds.length} rounds, load average ${os.loadavg()[0].toFixed(2)}:`);
    console.log(
      `| the bare page: list of ${rounds[0].rows} rows painted | ${f(med('shellPainted'))} ms ('velk:list' ${f(med('shell'))} ms) | ` +
        `${f(med('bootCpu'))} ms | |`,
    );
    console.log(`| the same tab reloaded: list painted | ${f(med('againPainted'))} ms ('velk:list' ${f(med('again'))} ms) | | |`);
    velk.child.kill('SIGTERM');
    fake.child.stdin.end();
    return;
  }
  console.log(`\nmedians of ${rounds.length} rounds (${BATCH} deltas a frame), load average ${os.loadavg()[0].toFixed(2)}:`);
  console.log(`| measure | median | main-thread CPU | target |`);
  console.log(`|---|---|---|---|`);
  console.log(
    `| boot to the shell with its session list, ${SESSIONS} sessions (${rounds[0].rows} listed), painted | ` +
      `${f(med('shellPainted'))} ms ('velk:list' ${f(med('shell'))} ms) | | ≤ 150 ms |`,
  );
  console.log(
    `| the same tab reloaded: the shell with its list painted | ${f(med('againPainted'))} ms ('velk:list' ${f(med('again'))} ms) | | ≤ 150 ms |`,
  );
  console.log(
    `| boot to 'velk:ready' (the newest chat open too) | ${f(med('boot'))} ms (painted ${f(med('bootPainted'))} ms) | ` +
      `${f(med('bootCpu'))} ms | |`,
  );
  console.log(
    `| open a ${BIG_MESSAGES}-message session, click to painted | ${f(med('open'))} ms (in the DOM ${f(med('openDom'))} ms, ` +
      `answer ${f(med('openAnswer'))} ms) | ${f(med('openCpu'))} ms (layout ${f(med('openLayout'))} ms) | ≤ 150 ms |`,
  );
  console.log(`| open: click to all ${BIG_MESSAGES} messages in the page | ${f(med('openFull'))} ms | | |`);
  console.log(
    `| stream ${DELTAS} deltas, after the first batch: time per delta | ${med('perDelta').toFixed(0)} µs script | ` +
      `${med('cpuPerDelta').toFixed(0)} µs (layout ${med('layoutPerDelta').toFixed(0)} µs) | |`,
  );
  console.log(
    `| stream, after the first batch: long tasks, count / longest | ${med('longCount')} / ${f(med('longMax'))} ms ` +
      `(worst round ${f(hi('longMax'))} ms) | | none over 50 ms |`,
  );
  console.log(
    `| stream start: 'assistant' + first batch | ${f(med('assistant'))} + ${f(med('firstBatch'))} ms, ` +
      `long tasks with them ${med('longAll') - med('longCount')} | ${f(med('headCpu'))} ms | none over 50 ms |`,
  );

  velk.child.kill('SIGTERM');
  fake.child.stdin.end();
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
