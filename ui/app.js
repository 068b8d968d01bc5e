// VELK's page: one state object `S`, every region rebuilt as a string from it with all
// outside text escaped, and one document-level click handler that dispatches on data
// attributes, so any region can be redrawn at any time without rebinding anything.

// ---------------------------------------------------------------------------
// Constants and pure helpers (no DOM access beyond reading constants)

const TOKEN = document.querySelector('meta[name="velk-token"]')?.getAttribute('content') ?? '';
const IS_MAC = /Mac|iPhone|iPad|iPod/.test(navigator.platform || navigator.userAgent || '');
const MOD = IS_MAC ? '⌘' : 'Ctrl';
const KEY_PREFIX = 'tolm-';
const DEFAULT_BASE = 'https://api.tolm.ai/v1';
const THEMES = ['light', 'dark', 'amoled', 'system'];
const LEVELS = ['off', 'low', 'medium', 'high', 'max'];
const MAX_PHOTOS = 4;
const MiB = 1024 * 1024;

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

function basename(path) {
  const parts = String(path ?? '').replace(/\\/g, '/').split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

function displayTitle(title) {
  const t = String(title ?? '').trim();
  return !t || t === 'New session' ? 'New Chat' : t;
}

function modelLabel(id) {
  if (!id) return 'Select model';
  const last = String(id).split('/').pop();
  return last.replace(/[-_]+/g, ' ').replace(/(^|\s)(\S)/g, (m, sp, ch) => sp + ch.toUpperCase());
}

function fmtBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  if (n < MiB) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / MiB).toFixed(1)} MB`;
}

// Milliseconds since the epoch of a server time (RFC 3339 with up to nine fractional
// digits), a Date or a number; NaN when it is no time at all.
function timeMs(time) {
  if (time === null || time === undefined || time === '') return NaN;
  if (time instanceof Date) return time.getTime();
  if (typeof time === 'number') return time;
  return Date.parse(String(time).replace(/(\.\d{3})\d+/, '$1'));
}

function timeAgo(time) {
  const t = timeMs(time);
  if (!Number.isFinite(t)) return '';
  const s = Math.max(0, Math.floor((Date.now() - t) / 1000));
  if (s < 60) return 'now';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d`;
  return new Date(t).toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

// One formatter for every message time: toLocaleTimeString builds a new one per call,
// and a long chat has hundreds of them.
let timeFormat = null;

function formatTime(time) {
  const t = timeMs(time);
  if (!Number.isFinite(t)) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return d.toLocaleTimeString();
  timeFormat ??= new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
  return timeFormat.format(d);
}

function dateGroup(time) {
  const t = timeMs(time);
  if (!Number.isFinite(t)) return 'Older';
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const day = 86400000;
  const m = midnight.getTime();
  if (t >= m) return 'Today';
  if (t >= m - day) return 'Yesterday';
  if (t >= m - 7 * day) return 'Previous 7 Days';
  return 'Older';
}

function providerName() {
  return 'TOLM';
}

function keyHint() {
  return S.state?.key_hint || '';
}

function keyPageURL() {
  return S.state?.api_keys_url || 'https://tolm.ai/panel/api';
}

function docsURL() {
  return S.state?.docs_url || 'https://docs.tolm.ai';
}

// Cuts text to `n` code points without splitting a character.
function cutChars(text, n) {
  const chars = Array.from(String(text));
  return chars.length > n ? chars.slice(0, n).join('') : String(text);
}

// Where a popover of size w×h goes for an anchor rectangle in a vw×vh viewport.
function popoverPosition(a, w, h, vw, vh, opts = {}) {
  let left = opts.align === 'end' ? a.right - w : a.left;
  let top = opts.placement === 'top' ? a.top - h - 7 : a.bottom + 7;
  if (opts.placement === 'right') {
    left = a.right + 6;
    top = a.top;
    if (left + w > vw - 8) left = a.left - w - 6;
  }
  if (top + h > vh - 8) top = Math.max(8, vh - h - 8);
  if (top < 8) top = 8;
  if (left + w > vw - 8) left = vw - w - 8;
  if (left < 8) left = 8;
  return { left: Math.round(left), top: Math.round(top) };
}

function cssEscape(value) {
  if (window.CSS && typeof CSS.escape === 'function') return CSS.escape(String(value));
  return String(value).replace(/[^a-zA-Z0-9_-]/g, (c) => '\\' + c);
}

// Arguments of a tool call as an object; anything that is not a JSON object gives {}.
function toolArgs(args) {
  if (args && typeof args === 'object' && !Array.isArray(args)) return args;
  try {
    const v = JSON.parse(args);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

function argText(v) {
  if (typeof v === 'string') return v;
  if (v === undefined) return '';
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

function toolHint(name, args) {
  const a = toolArgs(args);
  const str = (v) => (v === undefined || v === null ? '' : argText(v));
  switch (name) {
    case 'run_command': {
      const c = str(a.command).trim();
      return c ? '$ ' + c : '';
    }
    case 'read_file':
    case 'write_file':
    case 'edit_file':
    case 'list_dir':
      return str(a.path);
    case 'glob':
      return str(a.pattern);
    case 'grep': {
      const p = str(a.pattern);
      return p ? `/${p}/` : '';
    }
    case 'apply_patch':
      return (str(a.patch).split('\n').find((l) => l.trim()) || '').trim();
  }
  if (String(name || '').startsWith('mcp__')) {
    return Object.keys(a)
      .slice(0, 3)
      .map((k) => `${k}=${cutChars(argText(a[k]), 40)}`)
      .join(' ');
  }
  return '';
}

function prettyArgs(args) {
  if (args === undefined || args === null || args === '') return '{}';
  if (typeof args === 'object') return JSON.stringify(args, null, 2);
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return String(args);
  }
}

// Parses one server-sent-event frame into [name, payload]; null when it carries no
// data or its data is not JSON.
function parseSseFrame(frame) {
  let name = 'message';
  const data = [];
  for (const line of String(frame).split('\n')) {
    if (line.startsWith('event:')) name = line.slice(6).trim();
    else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^\s+/, ''));
  }
  if (!data.length) return null;
  try {
    return [name, JSON.parse(data.join('\n'))];
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------
// Markdown: escape first, then add the few tags the renderer knows. Code is set aside
// behind private-use placeholders so nothing inside it is formatted.

const PH_BLOCK = '\uE000';
const PH_CODE = '\uE001';
const mdCache = new Map();

function renderMarkdown(src) {
  const key = String(src ?? '');
  const hit = mdCache.get(key);
  if (hit !== undefined) return hit;
  const html = markdownToHtml(key);
  if (key.length > 64) {
    if (mdCache.size > 3000) mdCache.clear();
    mdCache.set(key, html);
  }
  return html;
}

function markdownToHtml(src) {
  const blocks = [];
  const spans = [];
  let text = src.replace(/[\uE000\uE001]/g, '\uFFFD').replace(/\r\n/g, '\n');
  text = text.replace(/```([^\n`]*)\n([\s\S]*?)```/g, (m, info, code) => {
    blocks.push({ lang: info.trim(), code });
    return `\n\n${PH_BLOCK}${blocks.length - 1}${PH_BLOCK}\n\n`;
  });
  text = text.replace(/`([^`\n]+)`/g, (m, code) => {
    spans.push(code);
    return `${PH_CODE}${spans.length - 1}${PH_CODE}`;
  });
  const inline = (s) => mdInline(s, spans);
  const lines = text.split('\n').map((l) => l.replace(/\s+$/, ''));
  const out = [];
  let para = [];
  let list = null;
  const closePara = () => {
    if (para.length) out.push(`<p>${inline(para.join(' '))}</p>`);
    para = [];
  };
  const closeList = () => {
    if (list) out.push(`<${list.tag}>${list.items.join('')}</${list.tag}>`);
    list = null;
  };
  const closeAll = () => {
    closePara();
    closeList();
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if ((m = line.match(/^\uE000(\d+)\uE000$/))) {
      closeAll();
      const b = blocks[Number(m[1])];
      out.push(
        `<div class="code-block"><div class="code-head"><span class="code-lang">${esc(b.lang || 'code')}</span>` +
          `<button type="button" class="copy-code" data-copy-code="1" title="Copy code">${icon('copy', 13)}<span>Copy</span></button></div>` +
          `<pre><code>${esc(b.code.replace(/\n$/, ''))}</code></pre></div>`,
      );
    } else if (!line.trim()) {
      closeAll();
    } else if ((m = line.match(/^(#{1,6})\s+(.+)$/))) {
      closeAll();
      const level = Math.min(m[1].length, 4);
      out.push(`<h${level}>${inline(m[2])}</h${level}>`);
    } else if (/^(-{3,}|\*{3,}|_{3,})$/.test(line.trim())) {
      closeAll();
      out.push('<hr>');
    } else if (line.includes('|') && i + 1 < lines.length && /^\s*\|?\s*:?-{3,}/.test(lines[i + 1])) {
      closeAll();
      const head = mdCells(line).map((c) => `<th>${inline(c)}</th>`).join('');
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && lines[i].trim()) {
        rows.push(`<tr>${mdCells(lines[i]).map((c) => `<td>${inline(c)}</td>`).join('')}</tr>`);
        i++;
      }
      i--;
      out.push(`<div class="table-wrap"><table><thead><tr>${head}</tr></thead><tbody>${rows.join('')}</tbody></table></div>`);
    } else if ((m = line.match(/^> ?(.*)$/))) {
      closeAll();
      out.push(`<blockquote>${inline(m[1])}</blockquote>`);
    } else if ((m = line.match(/^\s*\d+\.\s+(.*)$/)) || (m = line.match(/^\s*[-*+]\s+(.*)$/))) {
      closePara();
      const tag = /^\s*\d/.test(line) ? 'ol' : 'ul';
      if (list && list.tag !== tag) closeList();
      if (!list) list = { tag, items: [] };
      const task = m[1].match(/^\[( |x|X)\]\s+(.*)$/);
      if (task) list.items.push(`<li class="task">${task[1] === ' ' ? '☐' : '☑'} ${inline(task[2])}</li>`);
      else list.items.push(`<li>${inline(m[1])}</li>`);
    } else {
      closeList();
      para.push(line);
    }
  }
  closeAll();
  return out.join('');
}

function mdCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function mdInline(text, spans) {
  let h = esc(text);
  h = h.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  h = h.replace(/~~([^~]+)~~/g, '<del>$1</del>');
  h = h.replace(/(^|[\s(])\*([^*\n]+)\*/g, '$1<em>$2</em>');
  h = h.replace(
    /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/g,
    (m, label, url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">${label}</a>`,
  );
  return h.replace(/\uE001(\d+)\uE001/g, (m, i) => `<code>${esc(spans[Number(i)])}</code>`);
}

// ---------------------------------------------------------------------------
// State and storage

function storageGet(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch {
    /* storage unavailable: the default applies next time */
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

const storedTheme = storageGet('velk.theme', 'system');

const S = {
  state: null,
  models: [],
  skills: [],
  skillsLoaded: false,
  mcpTools: [],
  sessions: [],
  session: null,
  running: false,
  stopping: false,
  streamingId: null,
  abort: null,
  sidebarCollapsed: storageGet('velk.sidebar-collapsed', '0') === '1',
  workspaceOpen: false,
  workspaceTab: 'files',
  fs: null,
  fsPath: '.',
  settingsTab: 'general',
  pendingPermission: null,
  confirmAction: null,
  renameId: null,
  searchQuery: '',
  theme: THEMES.includes(storedTheme) ? storedTheme : 'system',
  enterToSend: storageGet('velk.enter-to-send', '1') !== '0',
  attachments: [],
  uploading: 0,
  bound: false,
  popover: null,
  setupError: '',
  lastKey: '',
  // Not shown anywhere: a counter that tells an old run's late end from the current run,
  // and whether the page is inside the boot sequence (no focus moves then).
  runSeq: 0,
  booting: false,
  quit: false,
  // The user messages of the open session that can be rewound to: {sid, map: message
  // id -> the files that turn changed}; and the open rewind dialog's state.
  checkpoints: null,
  rewind: null,
};

const $ = (id) => document.getElementById(id);

// The open session is replaced in one place. Every change to it counts (a run's
// event, a message sent, another chat opened), and an answer that replaces it carries
// a ticket taken when it was asked for: an answer asked for before a change is older
// than what the page shows and is dropped, so a late answer never puts an older copy
// of the chat over a newer one.
let sessionRev = 0;
let sessionSets = 0;

function sessionChanged() {
  sessionRev++;
}

function setSession(s) {
  S.session = s;
  sessionRev++;
  sessionSets++;
}

function sessionTicket() {
  return { id: S.session?.id ?? null, rev: sessionRev, sets: sessionSets };
}

// Whether nothing changed the open session since the ticket was taken.
function sessionCurrent(ticket) {
  return ticket.rev === sessionRev && (S.session?.id ?? null) === ticket.id;
}

// Puts an answer in place of the open session when nothing changed it since the
// ticket was taken, and the answer is not older than what is shown; false when it
// was dropped.
function adoptSession(s, ticket) {
  if (!sessionCurrent(ticket)) return false;
  if (S.session && s && S.session.id === s.id && timeMs(s.updated) < timeMs(S.session.updated)) return false;
  setSession(s);
  return true;
}

// ---------------------------------------------------------------------------
// JSON client

function errorText(data, status) {
  const msg = data && typeof data === 'object' ? data.error || data.detail : '';
  const text = msg ? String(msg) : `Request failed (${status})`;
  // A whole HTML error page is no use in a toast.
  return text.length > 400 ? text.slice(0, 400) + '…' : text;
}

function parseBody(text) {
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    return { error: text };
  }
}

async function api(path, options = {}) {
  const headers = { 'X-VELK-Token': TOKEN };
  const body = options.body;
  if (body !== undefined && body !== null && !(body instanceof FormData)) headers['Content-Type'] = 'application/json';
  Object.assign(headers, options.headers || {});
  // A plain GET may have been sent already by the start-up script (theme.js).
  const early = !options.method && body == null && typeof window.velkEarly === 'function' ? window.velkEarly(path) : null;
  const res = await (early || fetch(path, { ...options, method: options.method || 'GET', headers }));
  const data = parseBody(await res.text());
  if (!res.ok) {
    // Some refusals carry more than their text (the rewind's list of edited files).
    const err = new Error(errorText(data, res.status));
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data ?? {};
}

// Changes settings and takes the state the answer carries.
async function putSettings(fields) {
  const res = await api('/api/settings', { method: 'PUT', body: JSON.stringify(fields) });
  if (res.state) S.state = res.state;
  return res;
}

const sessionPath = (id, rest = '') => `/api/sessions/${encodeURIComponent(id)}${rest}`;

function attachmentURL(id) {
  return `/api/uploads/${encodeURIComponent(id)}?token=${encodeURIComponent(TOKEN)}`;
}

// ---------------------------------------------------------------------------
// Icons: line drawings on a 24×24 grid in the current text colour.

const ICONS = {
  plus: '<path d="M12 5v14M5 12h14"/>',
  search: '<circle cx="11" cy="11" r="6.5"/><path d="M20 20l-4.2-4.2"/>',
  panel: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><path d="M9.5 4v16"/>',
  edit: '<path d="M4 20h4L18.5 9.5a2.1 2.1 0 0 0-3-3L5 17z"/><path d="M13.5 8.5l3 3"/>',
  chat: '<path d="M20.5 12a8.5 8.5 0 0 1-12.4 7.5L3.5 20.5l1.1-4.3A8.5 8.5 0 1 1 20.5 12z"/>',
  folder: '<path d="M3 7.5A2.5 2.5 0 0 1 5.5 5H9l2 2.2h7.5A2.5 2.5 0 0 1 21 9.7v7.8a2.5 2.5 0 0 1-2.5 2.5h-13A2.5 2.5 0 0 1 3 17.5z"/>',
  folderOpen: '<path d="M3 17V7.5A2.5 2.5 0 0 1 5.5 5H9l2 2.2h6A2.5 2.5 0 0 1 19.5 9.7V11"/><path d="M3 17l2.6-5.4A1.5 1.5 0 0 1 7 11h13.2a1 1 0 0 1 .9 1.4l-2.7 6.2a1.5 1.5 0 0 1-1.4.9H5.2A2.2 2.2 0 0 1 3 17z"/>',
  file: '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>',
  more: '<circle cx="5.5" cy="12" r="1.6" fill="currentColor" stroke="none"/><circle cx="12" cy="12" r="1.6" fill="currentColor" stroke="none"/><circle cx="18.5" cy="12" r="1.6" fill="currentColor" stroke="none"/>',
  chevronDown: '<path d="M6.5 9.5l5.5 5.5 5.5-5.5"/>',
  chevronUpDown: '<path d="M8 9.5l4-4 4 4M8 14.5l4 4 4-4"/>',
  chevronLeft: '<path d="M14.5 6l-6 6 6 6"/>',
  x: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  arrowUp: '<path d="M12 19V5.5M6.5 11L12 5.5 17.5 11"/>',
  arrowDown: '<path d="M12 5v13.5M6.5 13l5.5 5.5 5.5-5.5"/>',
  stop: '<rect x="7" y="7" width="10" height="10" rx="2" fill="currentColor" stroke="none"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2.5"/><path d="M15 5.5V5a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7a2 2 0 0 0 2 2h.5"/>',
  refresh: '<path d="M19.5 10.5A7.5 7.5 0 0 0 6 6.8L4.5 8.5"/><path d="M4.5 4.5v4h4"/><path d="M4.5 13.5A7.5 7.5 0 0 0 18 17.2l1.5-1.7"/><path d="M19.5 19.5v-4h-4"/>',
  trash: '<path d="M4.5 7h15M10 11v6M14 11v6M9 7V4.5h6V7"/><path d="M6.5 7l.9 11.6a2 2 0 0 0 2 1.9h5.2a2 2 0 0 0 2-1.9L17.5 7"/>',
  settings: '<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle cx="15" cy="7" r="2.2"/><circle cx="9" cy="17" r="2.2"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l8.5-8.5M16 7l2.5 2.5M13.5 9.5l2 2"/>',
  terminal: '<rect x="3" y="4.5" width="18" height="15" rx="2.5"/><path d="M7.5 9.5l3 2.5-3 2.5M12.5 15h4"/>',
  download: '<path d="M12 4v11M7 10.5l5 5 5-5M5 20h14"/>',
  external: '<path d="M14 4h6v6M20 4l-8.5 8.5"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5a7.5 7.5 0 0 1 15 0"/>',
  logout: '<path d="M14.5 4.5h3a2 2 0 0 1 2 2v11a2 2 0 0 1-2 2h-3M10 8l-4 4 4 4M6 12h10"/>',
  globe: '<circle cx="12" cy="12" r="8.5"/><path d="M3.5 12h17M12 3.5c2.6 2.4 3.8 5.2 3.8 8.5s-1.2 6.1-3.8 8.5c-2.6-2.4-3.8-5.2-3.8-8.5S9.4 5.9 12 3.5z"/>',
  spark: '<path d="M12 3.5l1.9 5.1 5.1 1.9-5.1 1.9L12 17.5l-1.9-5.1L5 10.5l5.1-1.9z"/><path d="M18.5 15.5l.7 1.8 1.8.7-1.8.7-.7 1.8-.7-1.8-1.8-.7 1.8-.7z"/>',
  bolt: '<path d="M13 2.5L4.5 13.5h7l-1 8 8.5-11h-7z"/>',
  sun: '<circle cx="12" cy="12" r="3.8"/><path d="M12 2.5v2.2M12 19.3v2.2M2.5 12h2.2M19.3 12h2.2M5.3 5.3l1.5 1.5M17.2 17.2l1.5 1.5M5.3 18.7l1.5-1.5M17.2 6.8l1.5-1.5"/>',
  moon: '<path d="M19.5 14.5A7.8 7.8 0 0 1 9.5 4.5a7.8 7.8 0 1 0 10 10z"/>',
  monitor: '<rect x="3" y="4" width="18" height="12.5" rx="2.5"/><path d="M8.5 20.5h7M12 16.5v4"/>',
  plug: '<path d="M9 3v5M15 3v5M6.5 8h11v3a5.5 5.5 0 0 1-11 0zM12 16.5V21"/>',
  wrench: '<path d="M14.8 4.2a4.8 4.8 0 0 0-4.6 6.3L4 16.7V20h3.3l6.2-6.2a4.8 4.8 0 0 0 6.3-4.6l-2.9 1.1-2.2-2.2z"/>',
  clock: '<circle cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>',
  lock: '<rect x="5" y="10.5" width="14" height="10" rx="2.5"/><path d="M8 10.5V8a4 4 0 0 1 8 0v2.5"/>',
  thumbsUp: '<path d="M7.5 10.5v9.5H4.5v-9.5zM7.5 10.5l3.8-6.6a1.9 1.9 0 0 1 3.4 1.5l-.9 3.6h5a2 2 0 0 1 2 2.4l-1.3 6.2a2 2 0 0 1-2 1.4H7.5"/>',
  thumbsDown: '<path d="M7.5 13.5V4H4.5v9.5zM7.5 13.5l3.8 6.6a1.9 1.9 0 0 0 3.4-1.5l-.9-3.6h5a2 2 0 0 0 2-2.4l-1.3-6.2A2 2 0 0 0 17.5 4H7.5"/>',
  code: '<path d="M9 7.5L4.5 12 9 16.5M15 7.5l4.5 4.5-4.5 4.5"/>',
  image: '<rect x="3" y="4" width="18" height="16" rx="2.5"/><circle cx="9" cy="9.5" r="1.8"/><path d="M20.5 15.5l-4.5-4.5-9.5 9"/>',
  command: '<path d="M9 9V6.5A2.5 2.5 0 1 0 6.5 9H17.5A2.5 2.5 0 1 0 15 6.5v11a2.5 2.5 0 1 0 2.5-2.5h-11A2.5 2.5 0 1 0 9 17.5z"/>',
  keyboard: '<rect x="2.5" y="6" width="19" height="12" rx="2.5"/><path d="M6.5 10h.01M10 10h.01M14 10h.01M17.5 10h.01M8 14h8"/>',
  info: '<circle cx="12" cy="12" r="8.5"/><path d="M12 11v5.5M12 7.8h.01"/>',
  minus: '<path d="M5 12h14"/>',
  eye: '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff: '<path d="M3.5 3.5l17 17M10.4 5.7A9 9 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a16 16 0 0 1-2.9 3.7M6.6 6.8A16 16 0 0 0 2.5 12s3.5 6.5 9.5 6.5a9 9 0 0 0 4.6-1.3M9.9 9.9a3 3 0 0 0 4.2 4.2"/>',
  paperclip: '<path d="M20.5 11.5l-8.2 8.2a5 5 0 0 1-7.1-7.1l8.6-8.6a3.4 3.4 0 0 1 4.8 4.8l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8"/>',
};

function icon(name, size = 16) {
  const body = ICONS[name] || ICONS.info;
  return (
    `<svg class="i" width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" ` +
    `stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`
  );
}

function markHtml(cls = '') {
  return `<span class="mark${cls ? ' ' + esc(cls) : ''}" aria-hidden="true">v</span>`;
}

// ---------------------------------------------------------------------------
// Toasts, clipboard, popovers, modals, confirm

function toast(message, kind) {
  const root = $('toasts');
  if (!root) return;
  const el = document.createElement('div');
  el.className = 'toast' + (kind === 'error' ? ' error' : '');
  el.innerHTML = icon(kind === 'error' ? 'x' : 'check', 14) + `<span>${esc(message)}</span>`;
  let gone = false;
  el._dismiss = () => {
    if (gone) return;
    gone = true;
    el.style.opacity = '0';
    el.style.transform = 'translateY(4px)';
    setTimeout(() => el.remove(), 160);
  };
  root.appendChild(el);
  setTimeout(el._dismiss, 4200);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(String(text));
    toast('Copied to clipboard');
    return;
  } catch {
    /* fall back to the copy command below */
  }
  try {
    const ta = document.createElement('textarea');
    ta.value = String(text);
    ta.setAttribute('readonly', '');
    ta.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none';
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    if (ok) {
      toast('Copied to clipboard');
      return;
    }
  } catch {
    /* reported below */
  }
  toast('Copy failed', 'error');
}

function openPopover(anchor, html, opts = {}) {
  closePopover();
  const root = $('popoverRoot');
  const el = document.createElement('div');
  el.className = 'popover' + (opts.className ? ' ' + opts.className : '');
  if (opts.width) el.style.width = `${opts.width}px`;
  el.innerHTML = html;
  root.appendChild(el);
  S.popover = { el, anchor };
  const r = el.getBoundingClientRect();
  const pos = popoverPosition(anchor.getBoundingClientRect(), r.width, r.height, window.innerWidth, window.innerHeight, opts);
  el.style.left = `${pos.left}px`;
  el.style.top = `${pos.top}px`;
  return el;
}

function closePopover() {
  if (S.popover) S.popover.el.remove();
  S.popover = null;
}

function modalOpen() {
  return !!$('modalRoot')?.classList.contains('modal-scrim');
}

function openModal(inner, className = '') {
  if (modalOpen()) closeModal();
  const root = $('modalRoot');
  root.className = 'modal-scrim';
  root.innerHTML = `<div class="modal-card${className ? ' ' + className : ''}" role="dialog" aria-modal="true">${inner}</div>`;
  const card = root.firstElementChild;
  setTimeout(() => {
    if (root.firstElementChild !== card) return;
    card.querySelector('input:not([type=hidden]), textarea, select')?.focus();
  }, 40);
  return card;
}

function closeModal() {
  const root = $('modalRoot');
  if (root) {
    root.innerHTML = '';
    root.className = '';
  }
  if (S.pendingPermission) {
    const id = S.pendingPermission;
    S.pendingPermission = null;
    api('/api/permission', { method: 'POST', body: JSON.stringify({ id, allow: false }) }).catch(() => {});
  }
  S.confirmAction = null;
  S.renameId = null;
  S.rewind = null;
}

function modalHead(title, cls = 'modal-title') {
  return (
    `<div class="modal-head"><div class="${cls}">${esc(title)}</div>` +
    `<button type="button" class="icon-btn" data-action="close-modal" title="Close">${icon('x')}</button></div>`
  );
}

function openConfirm(title, message, action) {
  openModal(
    modalHead(title) +
      `<div class="modal-body"><p class="confirm-text">${esc(message)}</p></div>` +
      `<div class="modal-foot"><button type="button" class="btn" data-action="close-modal">Cancel</button>` +
      `<button type="button" class="btn danger" data-action="confirm-yes">Delete</button></div>`,
    'sm',
  );
  S.confirmAction = action;
}

async function runConfirm() {
  const action = S.confirmAction;
  closeModal();
  if (!action) return;
  try {
    await action();
  } catch (e) {
    toast(e.message, 'error');
  }
}

// ---------------------------------------------------------------------------
// Theme and quitting

function applyTheme(theme) {
  const root = document.documentElement;
  const prefersDark = window.matchMedia?.('(prefers-color-scheme: dark)').matches;
  const dark = theme === 'dark' || theme === 'amoled' || (theme === 'system' && prefersDark);
  root.classList.toggle('dark', dark);
  root.classList.toggle('amoled', theme === 'amoled');
  root.setAttribute('data-theme', theme);
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', theme === 'amoled' ? '#000000' : dark ? '#171717' : '#ffffff');
}

function themeSet(theme) {
  const t = THEMES.includes(theme) ? theme : 'system';
  S.theme = t;
  storageSet('velk.theme', t);
  applyTheme(t);
  window.dispatchEvent(new CustomEvent('velk:theme', { detail: t }));
  document.querySelectorAll('[data-theme-icon]').forEach((el) => {
    el.innerHTML = themeIcon();
  });
  if (modalOpen() && document.querySelector('.modal-card.settings') && S.settingsTab === 'interface') renderSettings();
}

function themeCycle() {
  const order = ['light', 'dark', 'amoled', 'system'];
  themeSet(order[(order.indexOf(S.theme) + 1) % order.length]);
}

function themeIcon() {
  if (S.theme === 'light') return icon('sun');
  if (S.theme === 'system') return icon('monitor');
  return icon('moon');
}

async function quitApp() {
  try {
    await api('/api/quit', { method: 'POST' });
  } catch {
    /* the server may already be gone */
  }
  S.quit = true;
  document.body.innerHTML = `<div class="boot">${markHtml('lg')}<div class="boot-text">VELK stopped. You can close this tab.</div></div>`;
}

// ---------------------------------------------------------------------------
// Boot, screens and loaders

function bootScreen(text) {
  $('app').innerHTML = `<div class="boot">${markHtml('lg')}<div class="boot-text">${esc(text)}</div></div>`;
}

function bootError(message) {
  $('app').innerHTML =
    `<div class="boot">${markHtml('lg')}<div class="boot-error">${esc(message)}</div>` +
    `<button type="button" class="btn primary" data-action="retry-boot">Retry</button></div>`;
}

async function boot() {
  bindGlobal();
  bootScreen('Starting VELK');
  try {
    S.state = await api('/api/state');
    if (!S.state.configured) {
      renderOnboarding();
      return;
    }
    await enterApp();
  } catch (e) {
    bootError(e.message || 'Request failed');
  } finally {
    window.velkEarly?.();
  }
}

async function enterApp() {
  S.booting = true;
  try {
    $('app').innerHTML = shellHtml();
    bindShell();
    // The shell with its session list is usable from here on (read by bench/ui_bench.mjs).
    const listed = loadSessions().then(() => performance.mark('velk:list'));
    await Promise.all([loadModels(), listed]);
    const stored = storageGet('velk.session', '');
    if (S.sessions.length) {
      const id = S.sessions.some((s) => s.id === stored) ? stored : S.sessions[0].id;
      await openSession(id, { silent: true });
    } else {
      newDraft({ silent: true });
    }
    loadSkills();
    setTimeout(loadMcpStatus, 800);
    renderAll();
    // The shell, the session list and the open chat are in place (read by bench/ui_bench.mjs).
    performance.mark('velk:ready');
  } finally {
    S.booting = false;
  }
}

async function loadModels() {
  const configured = S.state?.model || '';
  try {
    const res = await api('/api/models');
    S.models = Array.isArray(res.models) ? res.models : [];
    if (configured && !S.models.some((m) => m.id === configured)) S.models.unshift({ id: configured, owned_by: 'tolm' });
  } catch {
    S.models = configured ? [{ id: configured, owned_by: 'tolm' }] : [];
  }
}

async function loadSessions() {
  try {
    const res = await api('/api/sessions');
    S.sessions = Array.isArray(res.sessions) ? res.sessions : [];
  } catch (e) {
    S.sessions = [];
    toast(e.message, 'error');
  }
  renderSessions();
}

async function loadSkills() {
  try {
    const res = await api('/api/skills');
    S.skills = Array.isArray(res.skills) ? res.skills : [];
  } catch {
    S.skills = [];
  }
  S.skillsLoaded = true;
  if (S.workspaceOpen && S.workspaceTab === 'skills') renderWorkspace();
}

async function loadMcpStatus() {
  try {
    const res = await api('/api/mcp');
    if (S.state) S.state.mcp = Array.isArray(res.servers) ? res.servers : [];
    S.mcpTools = Array.isArray(res.tools) ? res.tools : [];
  } catch {
    return;
  }
  if (S.workspaceOpen && (S.workspaceTab === 'mcp' || S.workspaceTab === 'context')) renderWorkspace();
}

function normalizeSession(s) {
  if (!Array.isArray(s.messages)) s.messages = [];
  if (!Array.isArray(s.todos)) s.todos = [];
  return s;
}

// ---------------------------------------------------------------------------
// The application shell

function shellHtml() {
  return `<div id="appShell" class="app${S.sidebarCollapsed ? ' sidebar-collapsed' : ''}">
  <div class="sidebar-scrim" data-action="close-mobile-sidebar"></div>
  <aside id="sidebar" class="sidebar">${sidebarHtml()}</aside>
  <main class="main">
    <header class="topbar">
      <button type="button" id="navToggle" class="icon-btn mobile-only" data-action="toggle-sidebar" title="Open sidebar">${icon('panel')}</button>
      <div id="navTitle" class="nav-title"></div>
      <div class="topbar-actions">
        <button type="button" class="ws-btn" data-action="open-workspace" title="Workspace">${icon('folder')}<span id="navWorkspace" class="ws-label">Workspace</span></button>
        <button type="button" class="icon-btn" data-action="new-session" title="New Chat">${icon('edit')}</button>
        <button type="button" class="icon-btn" data-action="open-settings" title="Settings">${icon('settings')}</button>
      </div>
    </header>
    <div id="chat" class="chat"><div id="chatInner" class="chat-inner"></div></div>
    <div id="jumpBottomWrap" class="jump-wrap"><button type="button" id="jumpBottom" class="jump-btn" data-action="scroll-bottom" title="Scroll to bottom">${icon('arrowDown')}</button></div>
    <div class="composer-wrap">
      <form id="composer" class="composer" autocomplete="off">
        <div id="composerAttachments" class="attachments"></div>
        <textarea id="prompt" rows="1" placeholder="Send a message..." autocomplete="off" spellcheck="true"></textarea>
        <div class="composer-bar">
          <div class="composer-left">
            <button type="button" class="round-btn" data-action="pick-photo" title="Add photos">${icon('image')}</button>
            <button type="button" class="round-btn" data-action="open-plus" data-popover-anchor title="More">${icon('plus')}</button>
            <button type="button" class="round-btn" data-action="open-tools" data-popover-anchor title="TOLM tools">${icon('globe')}</button>
            <button type="button" id="modelTrigger" class="model-btn" data-action="open-model" data-popover-anchor><span class="dot"></span><span id="modelName" class="model-name"></span>${icon('chevronDown', 12)}</button>
            <button type="button" id="thinkingChip" class="think-chip" data-action="open-thinking" data-popover-anchor></button>
          </div>
          <div class="composer-right"><span id="composerHint" class="composer-hint"></span><button type="submit" id="sendBtn" class="send-btn" title="Send">${icon('arrowUp')}</button></div>
        </div>
      </form>
      <input id="photoInput" type="file" accept="image/png,image/jpeg,image/webp,image/gif" multiple hidden>
      <div class="composer-note">VELK can make mistakes. Verify important changes.</div>
    </div>
  </main>
  <div id="workspaceScrim" class="workspace-scrim" data-action="close-workspace"></div>
  <aside id="workspacePanel" class="workspace-panel"></aside>
</div>`;
}

function renderAll() {
  // The chat first: it reads the layout (is the chat at its end?), which is still clean
  // before the other regions change.
  renderChat();
  renderSessions();
  renderHeader();
  renderComposer();
  renderAttachments();
  if (S.workspaceOpen) renderWorkspace();
  updateJump();
}

function renderHeader() {
  const title = displayTitle(S.session?.title);
  const set = (id, text) => {
    const el = $(id);
    if (el) el.textContent = text;
  };
  set('navTitle', title);
  set('navWorkspace', basename(S.state?.workspace) || 'Workspace');
  set('modelName', modelLabel(S.state?.model));
  const trigger = $('modelTrigger');
  if (trigger) trigger.title = S.state?.model || 'Select model';
  set('userSub', S.state?.configured ? `${providerName()} · ${keyHint()}` : `${providerName()} not connected`);
  document.title = `${title} · VELK`;
  renderComposer();
}

function toggleSidebar() {
  const shell = $('appShell');
  if (!shell) return;
  if (window.innerWidth <= 860) {
    shell.classList.toggle('mobile-open');
    return;
  }
  S.sidebarCollapsed = !S.sidebarCollapsed;
  storageSet('velk.sidebar-collapsed', S.sidebarCollapsed ? '1' : '0');
  shell.classList.toggle('sidebar-collapsed', S.sidebarCollapsed);
}

function focusPrompt() {
  if (S.booting) return;
  $('prompt')?.focus();
}

// ---------------------------------------------------------------------------
// Document-level handlers

const DISPATCH_ATTRS = [
  'data-action',
  'data-session',
  'data-session-search',
  'data-prompt',
  'data-workspace-tab',
  'data-file-path',
  'data-model',
  'data-thinking-level',
  'data-theme-option',
  'data-settings-tab',
  'data-skill-prompt',
  'data-copy-code',
  'data-workspace-recent',
];
const DISPATCH_SELECTOR = DISPATCH_ATTRS.map((a) => `[${a}]`).join(',');

function bindGlobal() {
  if (S.bound) return;
  S.bound = true;
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('change', onChange);
}

function onClick(e) {
  if (S.quit) return;
  const t = e.target instanceof Element ? e.target : e.target?.parentElement;
  if (!t) return;
  const root = $('modalRoot');
  if (t === root && modalOpen()) {
    // The second click of a double click that opened a dialog lands beside it: the
    // dialog stays.
    if (!(e.detail > 1)) closeModal();
    return;
  }
  const toastEl = t.closest('.toast');
  if (toastEl) {
    toastEl._dismiss?.();
    return;
  }
  if (S.popover && !S.popover.el.contains(t) && !t.closest('[data-popover-anchor]')) closePopover();
  const el = t.closest(DISPATCH_SELECTOR);
  if (!el) return;
  const d = el.dataset;
  if ('copyCode' in d) return copyCode(el);
  if ('thinkingLevel' in d) return setThinking(d.thinkingLevel);
  if ('model' in d) return setModel(d.model);
  if ('themeOption' in d) {
    themeSet(d.themeOption);
    closePopover();
    return;
  }
  if (onPanelsClickAttr(el)) return;
  if ('prompt' in d) return usePrompt(d.prompt);
  if ('action' in d) {
    if (el.tagName === 'A') e.preventDefault();
    runAction(d.action, el, e);
  }
}

function usePrompt(text) {
  const p = $('prompt');
  if (!p) return;
  p.value = text;
  autoGrow();
  updateSendState();
  p.focus();
}

function copyCode(el) {
  const block = el.closest('.code-block');
  if (block) {
    copyText(block.querySelector('pre')?.innerText ?? '');
    return;
  }
  copyPreview(el);
}

function openExternal(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function runAction(action, el, e) {
  const d = el.dataset;
  switch (action) {
    case 'retry-boot':
      return boot();
    case 'new-session':
      return newDraft();
    case 'toggle-sidebar':
      return toggleSidebar();
    case 'close-mobile-sidebar':
      return closeMobileSidebar();
    case 'cycle-theme':
      return themeCycle();
    case 'open-settings':
      return openSettings('general');
    case 'open-settings-tab':
      closePopover();
      return openSettings(d.tab || 'general');
    case 'open-search':
      return openSearch();
    case 'open-workspace':
      closePopover();
      if (modalOpen()) closeModal();
      return openWorkspace();
    case 'open-workspace-tab':
      closePopover();
      if (modalOpen()) closeModal();
      closeMobileSidebar();
      return openWorkspace(d.tab || 'files');
    case 'close-workspace':
      return closeWorkspace();
    case 'open-user-menu':
    case 'open-model':
    case 'open-thinking':
    case 'open-plus':
    case 'open-tools':
      return openAnchored(action, el);
    case 'session-menu':
      if (S.popover?.anchor === el) return closePopover();
      return openSessionMenu(el, d.id);
    case 'rename-session':
      closePopover();
      return openRename(d.id || S.session?.id);
    case 'delete-session':
      closePopover();
      return deleteSession(d.id || S.session?.id);
    case 'export-session':
      closePopover();
      return exportSession(d.id || S.session?.id);
    case 'save-rename':
      return saveRename();
    case 'confirm-yes':
      return runConfirm();
    case 'close-modal':
      return closeModal();
    case 'permission-allow':
    case 'permission-deny':
      if (S.pendingPermission) return resolvePermission(S.pendingPermission, action === 'permission-allow');
      return closeModal();
    case 'pick-photo':
      closePopover();
      return $('photoInput')?.click();
    case 'remove-attachment':
      return removeAttachment(d.id);
    case 'copy-message': {
      const m = S.session?.messages.find((x) => x.id === d.id);
      if (m) copyText(m.content || '');
      return;
    }
    case 'regenerate-message':
      return regenerateMessage(d.id);
    case 'open-rewind':
      return openRewind(d.id);
    case 'rewind-files':
    case 'rewind-conversation':
      return runRewind(action === 'rewind-files');
    case 'clear-prompt': {
      const p = $('prompt');
      if (p) {
        p.value = '';
        autoGrow();
        updateSendState();
        p.focus();
      }
      return closePopover();
    }
    case 'scroll-bottom':
      return scrollBottom(true);
    case 'stop':
      // The send button turns into the stop button under the pointer: the second
      // click of a double click on send must not stop the run it just started.
      if (e?.detail > 1) return;
      return stopRun();
    case 'toggle-secret':
      return toggleSecret(el);
    case 'save-settings':
      return saveSettings();
    case 'browse-workspace':
      return browseWorkspace();
    case 'refresh-mcp':
      return refreshMcp();
    case 'refresh-fs':
      return loadFs(S.fsPath);
    case 'toggle-wrap':
      return toggleWrap();
    case 'download-file':
      return downloadFile(d.path);
    case 'open-api-keys':
      closePopover();
      return openExternal(keyPageURL());
    case 'open-docs':
      closePopover();
      return openExternal(docsURL());
    case 'quit':
      closePopover();
      if (modalOpen()) closeModal();
      return quitApp();
  }
}

// A second click on the button of an open popover closes it.
function openAnchored(action, el) {
  if (S.popover?.anchor === el) return closePopover();
  if (action === 'open-user-menu') return openUserMenu(el);
  if (action === 'open-model') return openModelMenu(el);
  if (action === 'open-thinking') return openThinkingMenu(el);
  if (action === 'open-plus') return openPlusMenu(el);
  return openToolsMenu(el);
}

function toggleSecret(el) {
  const input = $(el.dataset.target);
  if (!input) return;
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  el.innerHTML = icon(show ? 'eyeOff' : 'eye');
}

function onKeyDown(e) {
  if (S.quit) return;
  if (e.key === 'Escape') {
    if (modalOpen()) {
      e.preventDefault();
      closeModal();
    } else if (S.popover) {
      closePopover();
    } else if (S.workspaceOpen) {
      closeWorkspace();
    }
    return;
  }
  if (!S.state?.configured || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const k = e.key.toLowerCase();
  if (k === 'k') {
    e.preventDefault();
    openSearch();
  } else if (k === ',') {
    e.preventDefault();
    openSettings('general');
  } else if (k === 'b') {
    e.preventDefault();
    toggleSidebar();
  }
}

function onChange(e) {
  if (S.quit) return;
  onPanelsChange(e);
}

// ---------------------------------------------------------------------------
// Chat view: composer

function bindShell() {
  const p = $('prompt');
  const form = $('composer');
  const chat = $('chat');
  const input = $('photoInput');
  p.addEventListener('input', () => {
    autoGrow();
    updateSendState();
  });
  p.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229 || e.shiftKey) return;
    if (S.enterToSend || e.ctrlKey || e.metaKey) {
      e.preventDefault();
      sendCurrent();
    }
  });
  p.addEventListener('paste', (e) => {
    const files = Array.from(e.clipboardData?.items || [])
      .filter((it) => it.kind === 'file' && it.type.startsWith('image/'))
      .map((it) => it.getAsFile())
      .filter(Boolean);
    if (files.length) {
      e.preventDefault();
      uploadPhotos(files);
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendCurrent();
  });
  input.addEventListener('change', () => {
    const files = Array.from(input.files || []);
    input.value = '';
    if (files.length) uploadPhotos(files);
  });
  chat.addEventListener('scroll', updateJump, { passive: true });
  for (const el of [chat, form]) {
    const hasFiles = (e) => Array.from(e.dataTransfer?.types || []).includes('Files');
    el.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.add('dragging');
    });
    el.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.add('dragging');
    });
    el.addEventListener('dragleave', (e) => {
      if (!el.contains(e.relatedTarget)) form.classList.remove('dragging');
    });
    el.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.remove('dragging');
      uploadPhotos(Array.from(e.dataTransfer.files || []));
    });
  }
}

function autoGrow() {
  const p = $('prompt');
  if (!p) return;
  p.style.height = 'auto';
  p.style.height = `${Math.min(p.scrollHeight, 220)}px`;
}

function renderComposer() {
  const hint = $('composerHint');
  if (hint) hint.textContent = S.enterToSend ? 'Enter to send' : `${MOD} Enter to send`;
  const level = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const chip = $('thinkingChip');
  if (chip) {
    chip.textContent = `think ${level}`;
    chip.classList.toggle('off', level === 'off');
    chip.title = `Thinking level: ${level} — change`;
  }
  const name = $('modelName');
  if (name) name.textContent = modelLabel(S.state?.model);
  updateSendState();
}

function updateSendState() {
  const b = $('sendBtn');
  if (!b) return;
  if (S.running) {
    if (b.dataset.action !== 'stop') {
      b.type = 'button';
      b.dataset.action = 'stop';
      b.className = 'send-btn stop';
      b.innerHTML = icon('stop');
      b.title = 'Stop';
    }
    b.disabled = false;
    return;
  }
  if (b.dataset.action === 'stop' || !b.innerHTML) {
    b.type = 'submit';
    delete b.dataset.action;
    b.className = 'send-btn';
    b.innerHTML = icon('arrowUp');
    b.title = 'Send';
  }
  const text = ($('prompt')?.value || '').trim();
  b.disabled = (!text && !S.attachments.length) || S.uploading > 0;
}

// ---------------------------------------------------------------------------
// Chat view: photos

function renderAttachments() {
  const root = $('composerAttachments');
  if (!root) return;
  const chips = S.attachments.map(
    (a) =>
      `<div class="chip"><img src="${esc(attachmentURL(a.id))}" alt="${esc(a.name || 'photo')}">` +
      `<span class="chip-name">${esc(a.name || 'photo')}</span>` +
      `<button type="button" class="chip-x" data-action="remove-attachment" data-id="${esc(a.id)}" title="Remove">${icon('x', 12)}</button></div>`,
  );
  for (let i = 0; i < S.uploading; i++) chips.push('<div class="chip uploading"><span class="spinner"></span><span>Uploading…</span></div>');
  root.innerHTML = chips.join('');
  root.classList.toggle('has', chips.length > 0);
}

function removeAttachment(id) {
  S.attachments = S.attachments.filter((a) => a.id !== id);
  renderAttachments();
  updateSendState();
}

function decodeBitmap(file) {
  return typeof createImageBitmap === 'function' ? createImageBitmap(file) : Promise.reject(new Error('no decoder'));
}

async function preparePhoto(file) {
  if (file.size <= 1.5 * MiB || typeof createImageBitmap !== 'function') return file;
  try {
    const bmp = await decodeBitmap(file);
    const scale = Math.min(1, 1600 / Math.max(bmp.width, bmp.height));
    const w = Math.max(1, Math.round(bmp.width * scale));
    const h = Math.max(1, Math.round(bmp.height * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(bmp, 0, 0, w, h);
    bmp.close?.();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.84));
    if (!blob || blob.size >= file.size) return file;
    const dot = file.name.lastIndexOf('.');
    const name = (dot > 0 ? file.name.slice(0, dot) : file.name) + '.jpg';
    return new File([blob], name, { type: 'image/jpeg' });
  } catch {
    return file;
  }
}

async function uploadPhotos(list) {
  let files = Array.from(list || []).filter((f) => String(f.type || '').startsWith('image/'));
  if (!files.length) {
    toast('Choose a PNG, JPEG, GIF or WebP image', 'error');
    return;
  }
  const room = MAX_PHOTOS - S.attachments.length;
  if (room <= 0) {
    toast('You can attach up to 4 photos per message', 'error');
    return;
  }
  if (files.length > room) {
    toast(`Only ${room} more photo${room === 1 ? '' : 's'} can be attached`);
    files = files.slice(0, room);
  }
  for (const file of files) {
    if (file.size > 30 * MiB) {
      toast(`${file.name} is larger than 30 MB`, 'error');
      continue;
    }
    const ready = await preparePhoto(file);
    if (ready.size > 10 * MiB) {
      toast(`${file.name} is larger than 10 MB after compression`, 'error');
      continue;
    }
    S.uploading++;
    renderAttachments();
    updateSendState();
    try {
      const form = new FormData();
      form.append('file', ready, ready.name);
      const res = await fetch('/api/uploads', { method: 'POST', headers: { 'X-VELK-Token': TOKEN }, body: form });
      const data = parseBody(await res.text());
      if (!res.ok) throw new Error((data && data.error) || `Upload failed (${res.status})`);
      S.attachments.push({ id: data.id, name: data.name || ready.name, mime: data.mime, size: data.size });
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      S.uploading--;
      renderAttachments();
      updateSendState();
    }
  }
}

// ---------------------------------------------------------------------------
// Chat view: sending and the run stream

function sendCurrent() {
  if (S.running) return;
  if (S.uploading > 0) {
    toast('Wait for the photos to finish uploading', 'error');
    return;
  }
  const p = $('prompt');
  const text = (p?.value || '').trim();
  const attachments = S.attachments.slice();
  if (!text && !attachments.length) return;
  if (p) p.value = '';
  S.attachments = [];
  autoGrow();
  renderAttachments();
  updateSendState();
  submitMessage(text, attachments);
}

function localId() {
  const hex = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
  return `local-${Date.now()}-${hex}`;
}

async function submitMessage(text, attachments) {
  S.running = true;
  S.stopping = false;
  const run = ++S.runSeq;
  renderComposer();
  if (!S.session) {
    try {
      const s = await api('/api/sessions', { method: 'POST' });
      s.messages = [];
      normalizeSession(s);
      setSession(s);
      storageSet('velk.session', s.id);
      loadSessions();
    } catch (e) {
      if (S.runSeq === run) {
        S.running = false;
        S.attachments = attachments;
      }
      renderComposer();
      renderAttachments();
      toast(e.message, 'error');
      return;
    }
  }
  S.session.messages.push({ id: localId(), role: 'user', content: text, attachments, created: new Date().toISOString() });
  sessionChanged();
  renderAll();
  requestAnimationFrame(() => scrollBottom());
  await readRun(run, sessionPath(S.session.id, '/messages'), {
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ text, attachments }),
  });
}

function regenerateMessage() {
  if (S.running || !S.session) return;
  const msgs = S.session.messages;
  let i = msgs.length - 1;
  while (i >= 0 && msgs[i].role !== 'user') i--;
  if (i < 0) {
    toast('No user message to regenerate', 'error');
    return;
  }
  msgs.splice(i);
  sessionChanged();
  S.running = true;
  S.stopping = false;
  S.streamingId = null;
  const run = ++S.runSeq;
  renderAll();
  readRun(run, sessionPath(S.session.id, '/regenerate'), {});
}

// Posts a run request and feeds its event stream to handleSseFrame until it ends.
async function readRun(run, url, { headers = {}, body } = {}) {
  const ctrl = new AbortController();
  // A stop asked for while the chat was still being created had no request to abort:
  // this run is over before its request goes out.
  if (S.stopping || S.runSeq !== run) ctrl.abort();
  else S.abort = ctrl;
  let ended = false;
  try {
    const res = await fetch(url, { method: 'POST', headers: { 'X-VELK-Token': TOKEN, ...headers }, body, signal: ctrl.signal });
    if (!res.ok) throw new Error(errorText(parseBody(await res.text()), res.status));
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = buf.indexOf('\n\n')) >= 0) {
        const frame = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        if (S.runSeq === run && handleSseFrame(frame)) ended = true;
      }
    }
  } catch (e) {
    if (e.name !== 'AbortError' && !S.stopping && S.runSeq === run) toast(e.message || 'Run failed', 'error');
  }
  // A run that a forced stop already closed, and that another run has replaced, leaves
  // the page alone.
  if (S.runSeq !== run) return;
  S.running = false;
  S.stopping = false;
  S.streamingId = null;
  S.abort = null;
  renderComposer();
  if (!ended) {
    // Drop the streaming marks now: the reload may fail (VELK gone) and leave them.
    renderChat();
    await refreshSession();
  } else {
    renderAll();
  }
  // The turn may have changed files: which messages can be rewound to is asked anew.
  if (S.runSeq === run && !S.running) loadCheckpoints();
}

function stopRun() {
  if (!S.running) return;
  S.stopping = true;
  // A cancelled run stores what has arrived and then ends its stream with that
  // session. Cutting the stream at once would reload the chat before the partial
  // answer is saved, so the stream is cut only when the cancel request fails, when
  // no chat exists yet, or at the forced end below.
  const ctrl = S.abort;
  if (S.session) api(sessionPath(S.session.id, '/cancel'), { method: 'POST' }).catch(() => ctrl?.abort());
  else ctrl?.abort();
  toast('Stopping…');
  const run = S.runSeq;
  setTimeout(() => {
    if (S.running && S.stopping && S.runSeq === run) {
      ctrl?.abort();
      S.running = false;
      S.stopping = false;
      S.streamingId = null;
      S.runSeq++;
      renderAll();
      refreshSession().then(loadCheckpoints);
    }
  }, 1800);
}

// Reloads the open session as stored. An answer that comes after the run went on is
// dropped, but its todo list is still the newest there is (no run event carries the
// list), unless the session was replaced or a later reload brought one.
let todosSeq = 0;

async function refreshSession() {
  const id = S.session?.id;
  if (!id) return;
  const ticket = sessionTicket();
  const seq = ++todosSeq;
  let s;
  try {
    s = normalizeSession(await api(sessionPath(id)));
  } catch {
    return; /* the page keeps what it has */
  }
  if (adoptSession(s, ticket)) {
    renderAll();
    loadSessions();
  } else if (ticket.sets === sessionSets && S.session?.id === id && seq === todosSeq) {
    S.session.todos = s.todos;
    if (S.workspaceOpen && S.workspaceTab === 'context') renderWorkspace();
  }
}

function findMessage(id) {
  return S.session?.messages.find((m) => m.id === id);
}

function upsertCall(msg, call) {
  if (!Array.isArray(msg.tool_calls)) msg.tool_calls = [];
  const i = msg.tool_calls.findIndex((c) => c.id === call.id);
  if (i >= 0) msg.tool_calls[i] = call;
  else msg.tool_calls.push(call);
}

// An answer streams in as many deltas a frame, each showing the whole answer again.
// Three things keep that cheap in a long chat. The element is kept between deltas (a
// lookup walks the whole chat). Whether the view follows the answer is read once a
// frame, before the first delta changes the layout, and the scroll is made in the next
// frame: reading the layout after every delta laid out the whole chat each time. And the
// Markdown before the last blank line outside a code fence is rendered and put in the
// page once: every block ends at such a line, so that part renders the same whatever
// follows, and only the rest is replaced.
let streamEl = null;
let streamFollow = null;
// src: the settled text, html: its HTML; in `el` the first `nodes` children were made
// from `shown`, a leading part of html.
const streamMd = { src: '', html: '', el: null, nodes: 0, shown: '' };

function streamTarget(id) {
  if (streamEl?.isConnected && streamEl.dataset.id === id) return streamEl;
  streamEl = document.querySelector(`#chatInner .md[data-id="${cssEscape(id)}"]`);
  return streamEl;
}

function followStream() {
  if (streamFollow !== null) return;
  streamFollow = nearBottom();
  requestAnimationFrame(() => {
    if (streamFollow) scrollBottom();
    streamFollow = null;
  });
}

// Whether every code fence that opens in the text also closes in it, matched as
// markdownToHtml matches them.
function fencesClosed(text) {
  const fence = /```([^\n`]*)\n([\s\S]*?)```/g;
  let end = 0;
  while (fence.exec(text)) end = fence.lastIndex;
  return text.indexOf('```', end) < 0;
}

// Shows Markdown text `src` and then `end` (HTML) in el, as el.innerHTML =
// markdownToHtml(src) + end would.
function showStreamed(el, src, end) {
  const md = streamMd;
  if (!src.startsWith(md.src)) {
    md.src = '';
    md.html = '';
  }
  const cut = src.lastIndexOf('\n\n') + 2;
  if (cut > 1 && cut > md.src.length) {
    const part = src.slice(md.src.length, cut);
    if (fencesClosed(part)) {
      md.html += markdownToHtml(part);
      md.src = src.slice(0, cut);
    }
  }
  const rest = markdownToHtml(src.slice(md.src.length)) + end;
  if (md.el === el && md.html.startsWith(md.shown) && el.childNodes.length >= md.nodes) {
    while (el.childNodes.length > md.nodes) el.lastChild.remove();
    el.insertAdjacentHTML('beforeend', md.html.slice(md.shown.length));
  } else {
    el.innerHTML = md.html;
    md.el = el;
  }
  md.nodes = el.childNodes.length;
  md.shown = md.html;
  el.insertAdjacentHTML('beforeend', rest);
}

function handleSseFrame(frame) {
  const parsed = parseSseFrame(frame);
  if (!parsed) return false;
  const [name, ev] = parsed;
  if (!ev || typeof ev !== 'object') return false;
  sessionChanged();
  const msgs = S.session?.messages;
  switch (name) {
    case 'message': {
      if (!ev.id || !msgs) return false;
      if (ev.role === 'user') {
        const i = msgs.findIndex((m) => String(m.id).startsWith('local-') && m.content === ev.content);
        if (i >= 0) msgs[i] = ev;
        else if (!findMessage(ev.id)) msgs.push(ev);
      } else if (!findMessage(ev.id)) {
        msgs.push(ev);
      }
      renderChat();
      return false;
    }
    case 'session':
      if (ev.title && S.session) {
        S.session.title = ev.title;
        renderHeader();
        renderSessions();
        loadSessions();
      }
      return false;
    case 'assistant':
      if (!ev.id || !msgs) return false;
      S.streamingId = ev.id;
      if (!findMessage(ev.id)) msgs.push({ id: ev.id, role: 'assistant', content: '', reasoning: '', created: new Date().toISOString() });
      renderChat();
      requestAnimationFrame(() => scrollBottom());
      return false;
    case 'delta': {
      const m = findMessage(ev.id);
      if (!m) return false;
      m.content = (m.content || '') + String(ev.text ?? '');
      const el = streamTarget(ev.id);
      if (el) {
        followStream();
        showStreamed(el, m.content, m.id === S.streamingId ? CARET : '');
      } else {
        renderChat();
        requestAnimationFrame(() => scrollBottom());
      }
      return false;
    }
    case 'reasoning': {
      const m = findMessage(ev.id);
      if (!m) return false;
      m.reasoning = (m.reasoning || '') + String(ev.text ?? '');
      const body = document.querySelector(`#chatInner .reasoning-body[data-id="${cssEscape(ev.id)}"]`);
      if (body) {
        body.textContent = m.reasoning;
        body.scrollTop = body.scrollHeight;
      } else {
        renderChat();
      }
      return false;
    }
    case 'assistant_done': {
      if (!ev.id || !msgs) return false;
      const i = msgs.findIndex((m) => m.id === ev.id);
      if (i >= 0) msgs[i] = ev;
      else msgs.push(ev);
      S.streamingId = null;
      renderChat();
      return false;
    }
    case 'tool': {
      const call = ev.call;
      if (!call || !call.id || !msgs) return false;
      const assistants = msgs.filter((m) => m.role === 'assistant');
      const target =
        [...assistants].reverse().find((m) => (m.tool_calls || []).some((c) => c.id === call.id)) || assistants[assistants.length - 1];
      if (target) upsertCall(target, call);
      renderChat();
      return false;
    }
    case 'tool_result': {
      const call = ev.call;
      if (call?.name === 'update_todos') refreshSession();
      const m = findMessage(ev.message_id);
      if (m && call && call.id) upsertCall(m, call);
      renderChat();
      return false;
    }
    case 'permission':
      openPermission(ev);
      return false;
    case 'done':
      if (ev.session && typeof ev.session === 'object') setSession(normalizeSession(ev.session));
      S.streamingId = null;
      S.running = false;
      renderAll();
      loadSessions();
      return true;
    case 'error':
      toast(ev.message || 'Run failed', 'error');
      S.running = false;
      S.streamingId = null;
      renderComposer();
      renderChat();
      return false;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Chat view: rendering

const CARET = '<span class="caret"></span>';
const WORKING = '<div class="working" aria-label="Working"><i></i><i></i><i></i></div>';

const SUGGESTIONS = [
  ['Map this repository', 'Architecture and entry points', 'Read this repository and give me a concise architecture map with the main entry points.'],
  ['Find and fix a bug', 'Inspect, patch, verify', 'Find the next bug or rough edge in this codebase, explain it, then fix it and verify with tests.'],
  ['Build a feature', 'Implement end to end', 'Build a small useful feature end to end. Inspect the code first, implement it, and run the relevant checks.'],
  ['Review my changes', 'Risks and safe fixes', 'Review the current changes like a senior engineer. Report real problems first, then apply safe fixes.'],
];

function chatDistance() {
  const chat = $('chat');
  if (!chat) return 0;
  return chat.scrollHeight - chat.scrollTop - chat.clientHeight;
}

function nearBottom() {
  return !$('chat') || chatDistance() < 140;
}

function scrollBottom(smooth = false) {
  const chat = $('chat');
  if (!chat) return;
  chat.scrollTo({ top: chat.scrollHeight, behavior: smooth ? 'smooth' : 'instant' });
  updateJump();
}

// Whether the jump button shows is read from the layout; asked for several times while
// one event changes the page, it is read once, in the next frame, so a change to a long
// chat is not laid out more than once.
let jumpQueued = false;

function updateJump() {
  if (jumpQueued) return;
  jumpQueued = true;
  requestAnimationFrame(() => {
    jumpQueued = false;
    $('jumpBottomWrap')?.classList.toggle('show', chatDistance() > 240);
  });
}

function renderChat() {
  const inner = $('chatInner');
  if (!inner) return;
  const atEnd = nearBottom();
  const visible = (S.session?.messages || []).filter((m) => m.role !== 'tool');
  if (!visible.length) {
    inner.className = 'chat-inner welcome';
    inner.innerHTML = welcomeHtml();
    chatShown = null;
    updateJump();
    return;
  }
  inner.className = 'chat-inner';
  const last = visible[visible.length - 1];
  const waiting = S.running && !S.streamingId && last.role === 'user';
  const count = visible.length + (waiting ? 1 : 0);
  const part = (i) =>
    i < visible.length
      ? renderMessageOnce(visible[i], visible[i] === last)
      : `<div class="msg assistant waiting"><div class="msg-meta">${markHtml('avatar')}<span class="author">VELK</span>` +
        `<span class="meta-model">${esc(modelLabel(S.state?.model))}</span></div>${WORKING}</div>`;
  patchChat(inner, count, part);
  if (atEnd) requestAnimationFrame(() => scrollBottom());
  updateJump();
}

// The HTML of a message is kept with the message and made again only when something it
// is drawn from changed: most renders of a run change one message of a long chat.
const messageHtml = new WeakMap();

function renderMessageOnce(m, isLast) {
  const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
  const keys = [
    S.state?.thinking,
    S.state?.model,
    S.state?.show_reasoning,
    m.id === S.streamingId,
    isLast,
    m.id,
    m.role,
    m.content,
    m.reasoning,
    m.created,
    m.attachments,
    Array.isArray(m.attachments) ? m.attachments.length : 0,
    // The rewind action: whether it is offered, and whether a run disables it.
    m.role === 'user' && hasCheckpoint(m.id) ? (S.running ? 'run' : 'idle') : '',
  ];
  for (const c of calls) keys.push(c, c?.name, c?.arguments, c?.status, c?.result, c?.error);
  const kept = messageHtml.get(m);
  if (kept && kept.keys.length === keys.length && kept.keys.every((k, i) => k === keys[i])) return kept.html;
  const html = renderMessage(m, isLast);
  messageHtml.set(m, { keys, html });
  return html;
}

// What the chat element shows: the session, the HTML of each message part it holds, and
// from which part on they are in the page (a long chat is put in from its end; the
// earlier parts follow in idle time, drawn by `part` as they are then).
let chatShown = null;

// A chat with more parts than this shows its last ones at once and the rest a chunk at
// a time, so opening a long chat costs about as much as opening a short one.
const CHAT_FIRST = 40;
const CHAT_CHUNK = 12;

// Gives the chat one element per part, as inner.innerHTML of all parts would. The chat
// is rendered again on most events of a run; while the same session stays open only the
// elements whose HTML changed are replaced, so the browser parses, styles and lays out
// those instead of every message of a long chat (and a tool card the user opened stays
// open). Another session is built anew.
function patchChat(inner, count, part) {
  const sid = S.session?.id ?? null;
  const prev = chatShown?.el === inner && chatShown.sid === sid ? chatShown : null;
  const kids = inner.children;
  if (!prev || prev.shown.length !== kids.length || inner.childNodes.length !== kids.length || count < prev.from) {
    rebuildChat(inner, count, part, sid);
    return;
  }
  const old = prev.shown;
  const now = [];
  for (let i = prev.from; i < count; i++) now.push(part(i));
  prev.part = part;
  prev.shown = now;
  let head = 0;
  while (head < now.length && head < old.length && now[head] === old[head]) head++;
  let tail = 0;
  const most = Math.min(now.length, old.length) - head;
  while (tail < most && now[now.length - 1 - tail] === old[old.length - 1 - tail]) tail++;
  for (let k = old.length - tail - 1; k >= head; k--) kids[k].remove();
  const html = now.slice(head, now.length - tail).join('');
  if (!html) return;
  if (head) kids[head - 1].insertAdjacentHTML('afterend', html);
  else inner.insertAdjacentHTML('afterbegin', html);
}

function rebuildChat(inner, count, part, sid) {
  const from = count > CHAT_FIRST ? count - CHAT_FIRST : 0;
  const shown = [];
  for (let i = from; i < count; i++) shown.push(part(i));
  chatShown = { el: inner, sid, part, from, shown };
  inner.innerHTML = shown.join('');
  if (from) fillChat(chatShown);
}

// Puts the earlier parts of a long chat in, newest first, a few at a time while the
// browser is idle (so no step holds the page for long), and keeps what the reader sees
// where it is: the first message still in view stays at its place on the screen (not
// every browser anchors the scrolling by itself).
function fillChat(shown) {
  shown.filling = true;
  const step = (deadline) => {
    if (chatShown !== shown || !shown.el.isConnected) {
      shown.filling = false;
      return;
    }
    const chat = $('chat');
    // Where the browser anchors the scrolling itself, reading the layout here would only
    // cost a layout of the whole chat per step.
    const own = chat && getComputedStyle(chat).overflowAnchor !== 'auto';
    const top = own ? chat.getBoundingClientRect().top : 0;
    let anchor = null;
    if (own) for (const el of shown.el.children) if (el.getBoundingClientRect().bottom > top) { anchor = el; break; }
    const was = anchor ? anchor.getBoundingClientRect().top : 0;
    do {
      const start = Math.max(0, shown.from - CHAT_CHUNK);
      const html = [];
      for (let i = start; i < shown.from; i++) html.push(shown.part(i));
      shown.el.insertAdjacentHTML('afterbegin', html.join(''));
      shown.shown = html.concat(shown.shown);
      shown.from = start;
    } while (shown.from && deadline?.timeRemaining && deadline.timeRemaining() > 12);
    const moved = anchor ? anchor.getBoundingClientRect().top - was : 0;
    if (moved) chat.scrollBy({ top: moved, behavior: 'instant' });
    if (shown.from) later(step);
    else {
      shown.filling = false;
      updateJump();
    }
  };
  later(step);
}

const later = (fn) => (window.requestIdleCallback ? requestIdleCallback(fn, { timeout: 200 }) : setTimeout(fn, 16));

function renderMessage(m, isLast) {
  if (m.role === 'user') return renderUserMessage(m);
  if (m.role === 'assistant') return renderAssistantMessage(m, isLast);
  return '';
}

function renderUserMessage(m) {
  const photos = (Array.isArray(m.attachments) ? m.attachments : []).filter((a) => a && a.id);
  let html = `<div class="msg user" data-id="${esc(m.id)}">`;
  if (photos.length) {
    html += `<div class="msg-photos">${photos
      .map((a) => {
        const label = esc(a.name || 'photo');
        return `<img class="msg-photo" loading="lazy" src="${esc(attachmentURL(a.id))}" alt="${label}" title="${label}">`;
      })
      .join('')}</div>`;
  }
  if (m.content) html += `<div class="bubble">${esc(m.content)}</div>`;
  html += `<div class="msg-actions"><button type="button" class="icon-btn sm" data-action="copy-message" data-id="${esc(m.id)}" title="Copy">${icon('copy', 14)}</button>`;
  if (hasCheckpoint(m.id)) {
    html +=
      `<button type="button" class="icon-btn sm" data-action="open-rewind" data-id="${esc(m.id)}" title="Rewind to here" ` +
      `aria-label="Rewind to here"${S.running ? ' disabled' : ''}>${icon('clock', 14)}</button>`;
  }
  return html + '</div></div>';
}

function renderAssistantMessage(m, isLast) {
  const streaming = m.id === S.streamingId;
  const level = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const id = esc(m.id);
  let html = `<div class="msg assistant" data-id="${id}"><div class="msg-meta">${markHtml('avatar')}<span class="author">VELK</span>`;
  html += `<span class="meta-model">${esc(modelLabel(S.state?.model))}</span>`;
  if (level !== 'off') html += `<span class="level-tag">${esc(level)}</span>`;
  html += streaming ? '<span class="meta-status">streaming</span>' : `<span class="meta-time">${esc(formatTime(m.created))}</span>`;
  html += '</div>';

  const showReasoning = S.state?.show_reasoning !== false || streaming;
  if (m.reasoning && showReasoning) {
    const summary = streaming
      ? `${icon('spark', 14)}<span>Thinking</span><span class="spinner"></span><span class="muted">streaming</span>`
      : `${icon('spark', 14)}<span>Reasoning</span>`;
    html += `<details class="reasoning"${streaming ? ' open' : ''}><summary>${summary}</summary><div class="reasoning-body" data-id="${id}">${esc(m.reasoning)}</div></details>`;
  } else if (streaming && level !== 'off') {
    html += `<details class="reasoning" open><summary>${icon('spark', 14)}<span>Thinking</span><span class="spinner"></span><span class="muted">streaming</span></summary><div class="reasoning-body" data-id="${id}">Waiting for the model…</div></details>`;
  }

  const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
  if (streaming && !m.content) html += WORKING;
  else if (m.content) html += `<div class="md" data-id="${id}">${streaming ? markdownToHtml(m.content) + CARET : renderMarkdown(m.content)}</div>`;
  else html += '<div class="no-response">No response.</div>';
  if (calls.length) html += `<div class="tool-stack">${calls.map(renderTool).join('')}</div>`;
  if (!streaming) {
    html += `<div class="msg-actions"><button type="button" class="icon-btn sm" data-action="copy-message" data-id="${id}" title="Copy response">${icon('copy', 14)}</button>`;
    if (isLast) html += `<button type="button" class="icon-btn sm" data-action="regenerate-message" data-id="${id}" title="Regenerate">${icon('refresh', 14)}</button>`;
    html += '</div>';
  }
  return html + '</div>';
}

function renderTool(call) {
  const status = call.status === 'error' ? 'error' : call.status === 'done' ? 'done' : 'running';
  const hint = toolHint(call.name, call.arguments);
  let html = `<details class="tool-card ${status}"${status === 'done' ? '' : ' open'}><summary>`;
  html += icon(call.name === 'run_command' ? 'terminal' : 'wrench', 14);
  html += `<span class="tool-name">${esc(call.name)}</span>`;
  if (hint) html += `<span class="tool-hint" title="${esc(hint)}">${esc(hint)}</span>`;
  html += `<span class="tool-status">${status === 'running' ? '<span class="spinner"></span>' : ''}${status}</span></summary>`;
  html += `<div class="tool-body"><pre class="tool-args">${esc(prettyArgs(call.arguments))}</pre>`;
  if (call.error) html += `<pre class="tool-result error">${esc(call.error)}</pre>`;
  else if (call.result) html += `<pre class="tool-result">${esc(call.result)}</pre>`;
  return html + '</div></details>';
}

function welcomeHtml() {
  const label = esc(modelLabel(S.state?.model));
  const ws = basename(S.state?.workspace);
  const foot = [ws ? esc(ws) : '', 'Local workspace', label].filter(Boolean).join(' · ');
  return (
    `<div class="welcome-box"><div class="welcome-top">${markHtml()}<b>VELK</b><span class="badge">${label} · TOLM</span></div>` +
    '<h1 class="welcome-title">How can I help you today?</h1>' +
    '<p class="welcome-text">Ask about this workspace, fix something, or build a feature end to end. VELK can read files, edit code, run commands, search the web and use your MCP tools.</p>' +
    `<div class="suggest-label">${icon('bolt', 13)}<span>Suggested</span></div><div class="suggestions">` +
    SUGGESTIONS.map(
      ([title, sub, prompt]) =>
        `<button type="button" class="suggestion" data-prompt="${esc(prompt)}">${icon('spark', 15)}<span class="s-title">${esc(title)}</span><span class="s-sub">${esc(sub)}</span></button>`,
    ).join('') +
    `</div><div class="welcome-foot">${foot}</div></div>`
  );
}

// ---------------------------------------------------------------------------
// Chat view: permission dialog and composer popovers

function openPermission(ev) {
  openModal(
    modalHead('Permission required') +
      `<div class="modal-body"><p class="perm-text">VELK wants to run <b>${esc(ev.tool)}</b>.</p>` +
      `<pre class="perm-args">${esc(prettyArgs(ev.arguments))}</pre></div>` +
      '<div class="modal-foot"><button type="button" class="btn danger" data-action="permission-deny">Deny</button>' +
      '<button type="button" class="btn primary" data-action="permission-allow">Allow once</button></div>',
    'sm permission',
  );
  S.pendingPermission = ev.id ?? null;
}

async function resolvePermission(id, allow) {
  S.pendingPermission = null;
  closeModal();
  try {
    await api('/api/permission', { method: 'POST', body: JSON.stringify({ id, allow }) });
  } catch (e) {
    toast(e.message, 'error');
  }
}

const LEVEL_INFO = {
  off: ['Off', 'Fastest, no reasoning'],
  low: ['Low', 'Brief reasoning'],
  medium: ['Medium', 'Balanced thinking'],
  high: ['High', 'More reasoning'],
  max: ['Max', 'Most reasoning'],
};

function openThinkingMenu(anchor) {
  const cur = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const items = LEVELS.map(
    (l) =>
      `<button type="button" class="pop-item${l === cur ? ' active' : ''}" data-thinking-level="${l}">${icon('spark', 15)}` +
      `<span class="pop-label">${LEVEL_INFO[l][0]}<span class="pop-hint">${LEVEL_INFO[l][1]}</span></span>` +
      `${l === cur ? `<span class="check">${icon('check', 14)}</span>` : ''}</button>`,
  ).join('');
  openPopover(
    anchor,
    `<div class="pop-head">Thinking level</div>${items}<div class="pop-note">Higher levels stream more internal reasoning and can take longer.</div>`,
    { width: 235, placement: 'top', align: 'start' },
  );
}

async function setThinking(level) {
  closePopover();
  const next = LEVELS.includes(level) ? level : 'off';
  const cur = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  if (next === cur) return;
  try {
    await putSettings({ thinking: next });
    renderComposer();
    if (modalOpen() && document.querySelector('.modal-card.settings') && S.settingsTab === 'general') renderSettings();
    toast(next === 'off' ? 'Thinking disabled' : `Thinking level: ${next}`);
  } catch (e) {
    toast(e.message, 'error');
  }
}

function openModelMenu(anchor) {
  const el = openPopover(
    anchor,
    `<div class="pop-search">${icon('search', 14)}<input id="modelSearch" type="text" placeholder="Search models" autocomplete="off" spellcheck="false"></div>` +
      `<div id="modelList" class="model-list">${renderModelList('')}</div>` +
      `<div class="pop-foot">Models from TOLM · ${S.models.length}</div>`,
    { width: 320, placement: 'top', align: 'start' },
  );
  const input = el.querySelector('#modelSearch');
  input.addEventListener('input', () => {
    el.querySelector('#modelList').innerHTML = renderModelList(input.value);
  });
  setTimeout(() => input.focus(), 30);
}

function renderModelList(query) {
  const q = String(query || '').trim().toLowerCase();
  const cur = S.state?.model || '';
  const list = S.models.filter((m) => `${m.id} ${m.owned_by || ''}`.toLowerCase().includes(q));
  if (!list.length) return '<div class="pop-empty">No models found.</div>';
  return list
    .map(
      (m) =>
        `<button type="button" class="pop-item${m.id === cur ? ' active' : ''}" data-model="${esc(m.id)}" title="${esc(m.id)}">` +
        `<span class="dot${m.id === cur ? '' : ' muted'}"></span><span class="pop-label">${esc(modelLabel(m.id))}` +
        `<span class="pop-hint">${esc(m.owned_by || 'tolm')}</span></span>` +
        `${m.id === cur ? `<span class="check">${icon('check', 14)}</span>` : ''}</button>`,
    )
    .join('');
}

async function setModel(id) {
  closePopover();
  if (!id || id === S.state?.model) return;
  try {
    await putSettings({ model: id });
    renderAll();
    toast(`Model set to ${modelLabel(id)}`);
  } catch (e) {
    toast(e.message, 'error');
  }
}

function popItem(iconName, label, attrs) {
  return `<button type="button" class="pop-item" ${attrs}>${icon(iconName, 15)}<span class="pop-label">${label}</span></button>`;
}

function openPlusMenu(anchor) {
  openPopover(
    anchor,
    '<div class="pop-head">Add context</div>' +
      popItem('image', 'Add photos', 'data-action="pick-photo"') +
      popItem('folder', 'Workspace files', 'data-action="open-workspace-tab" data-tab="files"') +
      popItem('wrench', 'Context and tools', 'data-action="open-workspace-tab" data-tab="context"') +
      popItem('spark', 'TOLM skills', 'data-action="open-workspace-tab" data-tab="skills"') +
      popItem('plug', 'MCP servers', 'data-action="open-workspace-tab" data-tab="mcp"') +
      '<div class="pop-sep"></div>' +
      popItem('x', 'Clear input', 'data-action="clear-prompt"'),
    { width: 245, placement: 'top', align: 'start' },
  );
}

function openToolsMenu(anchor) {
  const row = (ic, label, tag) =>
    `<div class="pop-row">${icon(ic, 15)}<span class="pop-label">${label}</span><span class="pop-tag">${esc(tag)}</span></div>`;
  openPopover(
    anchor,
    '<div class="pop-head">TOLM tools</div>' +
      row('search', 'Web search', 'on') +
      row('globe', 'Fetch URL', 'on') +
      row('monitor', 'Browser render', 'on') +
      row('spark', 'Skills', String(S.skills.length)) +
      '<div class="pop-note">Server tools are chosen by the model automatically. MCP tools come from the servers you configure.</div>' +
      '<div class="pop-sep"></div>' +
      popItem('lock', 'Permissions', 'data-action="open-settings-tab" data-tab="general"'),
    { width: 260, placement: 'top', align: 'start' },
  );
}

// ---------------------------------------------------------------------------
// Chat view: rewinding to an earlier message. VELK keeps the state before every file
// change its file tools made in a turn; a rewind puts those files back (this turn's and
// every later one's) and removes the messages from that user message on.

const REWIND_NOTE = 'Changes made by commands (run_command) and MCP tools are not tracked and will not be undone.';
let checkpointSeq = 0;

function hasCheckpoint(id) {
  const c = S.checkpoints;
  return !!c && c.sid === S.session?.id && c.map.has(id);
}

// Learns which user messages of the open session have file changes to undo. Asked when
// a session opens and after a run or a rewind, never in between; a failed request only
// means that no rewind action is offered.
async function loadCheckpoints() {
  const id = S.session?.id;
  const seq = ++checkpointSeq;
  const map = new Map();
  // A chat without a user message has had no turn that could change a file.
  if (id && S.session.messages.some((m) => m.role === 'user')) {
    try {
      const res = await api(sessionPath(id, '/checkpoints'));
      for (const c of Array.isArray(res.checkpoints) ? res.checkpoints : []) {
        if (c && c.message_id) map.set(String(c.message_id), Array.isArray(c.files) ? c.files : []);
      }
    } catch {
      /* no rewind actions */
    }
  }
  if (seq !== checkpointSeq || S.session?.id !== id) return;
  S.checkpoints = id ? { sid: id, map } : null;
  renderChat();
}

function rewindRequest(r, fields) {
  return api(sessionPath(r.sid, '/rewind'), { method: 'POST', body: JSON.stringify({ message_id: r.id, conversation: true, ...fields }) });
}

// The paths a refused rewind names as edited since VELK changed them; null when the
// refusal is of another kind.
function changedPaths(e) {
  const files = e?.status === 409 && Array.isArray(e.data?.files) ? e.data.files.filter((f) => f && f.path) : [];
  if (!files.length) return null;
  const marked = files.filter((f) => f.state === 'changed');
  return (marked.length ? marked : files).map((f) => String(f.path));
}

function openRewind(id) {
  if (S.running) {
    toast('Stop the current run first', 'error');
    return;
  }
  if (!S.session || !id) return;
  openModal('', 'rewind');
  const r = { sid: S.session.id, id, files: null, changed: [], error: '', busy: true, pending: null };
  S.rewind = r;
  drawRewind(r);
  rewindPreview(r);
}

// Asks the server what a rewind of files and conversation would do. Files edited since
// VELK changed them make it refuse; the question is then asked again with those files
// named, so that the dialog can show what would happen to every file.
async function rewindPreview(r) {
  try {
    let res;
    try {
      res = await rewindRequest(r, { files: true, dry_run: true, overwrite: [] });
    } catch (e) {
      const changed = changedPaths(e);
      if (!changed) throw e;
      r.changed = changed;
      res = await rewindRequest(r, { files: true, dry_run: true, overwrite: changed }).catch(() => e.data);
    }
    r.files = Array.isArray(res.files) ? res.files.filter((f) => f && f.path) : [];
  } catch (e) {
    r.error = e.message;
    if (S.rewind === r) toast(e.message, 'error');
  }
  r.busy = false;
  drawRewind(r);
}

async function runRewind(withFiles) {
  const r = S.rewind;
  if (!r || r.busy || (withFiles && !r.files)) return;
  if (S.running) {
    toast('Stop the current run first', 'error');
    return;
  }
  r.busy = true;
  r.pending = withFiles ? 'files' : 'conversation';
  drawRewind(r);
  let res;
  try {
    res = await rewindRequest(r, withFiles ? { files: true, dry_run: false, overwrite: r.changed } : { files: false, dry_run: false });
  } catch (e) {
    r.busy = false;
    r.pending = null;
    const changed = withFiles ? changedPaths(e) : null;
    // Files edited after the dialog asked: they join the warning, and the user chooses again.
    if (changed) {
      r.changed = [...new Set([...r.changed, ...changed])];
      for (const f of e.data.files) {
        const known = r.files.find((x) => x.path === f.path);
        if (known) known.state = 'changed';
        else if (f && f.path) r.files.push(f);
      }
    }
    toast(e.message, 'error');
    drawRewind(r);
    return;
  }
  if (S.rewind === r) closeModal();
  await afterRewind(r, res, withFiles);
}

// Shows the session as stored now and puts the removed message's text back into the
// composer, ready to be changed and sent again.
async function afterRewind(r, res, withFiles) {
  if (S.session?.id !== r.sid) return;
  await refreshSession();
  loadCheckpoints();
  const p = $('prompt');
  if (p && typeof res.text === 'string' && res.text) {
    p.value = res.text;
    autoGrow();
    updateSendState();
    p.focus();
    p.setSelectionRange(p.value.length, p.value.length);
  }
  // Files the dialog said would be put back, yet were left as they were.
  const promised = new Set((r.files || []).filter((f) => f.result === 'deleted' || f.result === 'restored' || r.changed.includes(f.path)).map((f) => f.path));
  const left = withFiles ? (Array.isArray(res.files) ? res.files : []).filter((f) => f && promised.has(f.path) && f.result !== 'deleted' && f.result !== 'restored') : [];
  if (left.length) toast(`Not restored: ${left.map((f) => f.path + (f.reason ? ` (${f.reason})` : '')).join(', ')}`, 'error');
}

function rewindWhat(f, changed) {
  if (f.state === 'too_large') return 'not restorable (too large)';
  if (f.result === 'deleted') return 'will be deleted';
  if (f.result === 'restored') return 'will be restored';
  if (f.result === 'skipped') return f.reason ? `will be left as it is (${f.reason})` : 'will be left as it is';
  // A file the user will be warned about is overwritten when the user goes on.
  if (f.result === 'conflict' && !changed) return 'will be left as it is';
  return f.action === 'created' ? 'will be deleted' : 'will be restored';
}

function rewindBody(r) {
  let html =
    '<p class="rewind-intro">This message and everything after it leave the chat, and its text goes back into the message field. ' +
    'The files VELK changed from here on can be put back as they were before it.</p>';
  if (r.error) html += `<div class="error-box">${esc(r.error)}</div>`;
  if (r.changed.length) {
    html +=
      `<div class="rewind-warn" role="alert">${icon('info', 16)}<div><b>Edited since VELK changed ${r.changed.length === 1 ? 'it' : 'them'}</b>` +
      `<p>Rewinding the files will overwrite ${r.changed.length === 1 ? 'the edits of this file' : 'the edits of these files'}:</p>` +
      `<ul>${r.changed.map((p) => `<li class="mono">${esc(p)}</li>`).join('')}</ul></div></div>`;
  }
  if (!r.files && !r.error) {
    html += '<div class="rewind-loading"><span class="spinner"></span><span>Checking the files…</span></div>';
  } else if (r.files && !r.files.length) {
    html += '<p class="rewind-none">No file changes to undo.</p>';
  } else if (r.files) {
    html += '<ul class="rewind-files">';
    for (const f of r.files) {
      const changed = f.state === 'changed' || r.changed.includes(f.path);
      html +=
        `<li class="rewind-file${changed ? ' changed' : ''}">${icon('file', 14)}<span class="rewind-path mono" title="${esc(f.path)}">${esc(f.path)}</span>` +
        `<span class="rewind-what">${changed ? '<span class="rewind-tag">edited since</span>' : ''}${esc(rewindWhat(f, changed))}</span></li>`;
    }
    html += '</ul>';
  }
  return html + `<p class="help rewind-note">${icon('terminal', 13)}<span>${esc(REWIND_NOTE)}</span></p>`;
}

function drawRewind(r) {
  const card = document.querySelector('#modalRoot .modal-card.rewind');
  if (!card || S.rewind !== r) return;
  const had = card.contains(document.activeElement) ? document.activeElement : null;
  // The close button of the head and Cancel share their action: the place tells them apart.
  const focused = had?.dataset.action ? `${had.closest('.modal-foot') ? '.modal-foot' : '.modal-head'} [data-action="${had.dataset.action}"]` : null;
  const off = r.busy ? ' disabled' : '';
  const wait = (which) => (r.pending === which ? '<span class="spinner"></span>' : '');
  card.innerHTML =
    modalHead('Rewind to here') +
    `<div class="modal-body">${rewindBody(r)}</div>` +
    '<div class="modal-foot"><button type="button" class="btn" data-action="close-modal">Cancel</button>' +
    `<button type="button" class="btn" data-action="rewind-conversation"${off}>${wait('conversation')}Conversation only</button>` +
    `<button type="button" class="btn primary" data-action="rewind-files"${off || (r.files ? '' : ' disabled')}>${wait('files')}Files and conversation</button></div>`;
  // The focus stays in the dialog across redraws: on the same button if it can take it,
  // else on Cancel.
  const again = focused && card.querySelector(focused);
  (again && !again.disabled ? again : card.querySelector('.modal-foot [data-action="close-modal"]'))?.focus();
}

// ---------------------------------------------------------------------------
// Onboarding, sidebar, search, settings and the workspace panel

// Panels around the chat: onboarding, the sidebar and its chat list, chat actions,
// search, the settings dialog, the workspace panel with its file browser and
// preview, and the account menu.

const SETTINGS_PAGES = [
  { id: "general", label: "General", icon: "settings" },
  { id: "interface", label: "Interface", icon: "sun" },
  { id: "workspace", label: "Workspace", icon: "folder" },
  { id: "mcp", label: "MCP servers", icon: "plug" },
  { id: "skills", label: "Skills", icon: "spark" },
  { id: "about", label: "About", icon: "info" },
];

const PANEL_THEMES = [
  { id: "light", label: "Light", icon: "sun" },
  { id: "dark", label: "Dark", icon: "moon" },
  { id: "amoled", label: "AMOLED", icon: "moon" },
  { id: "system", label: "System", icon: "monitor" },
];

const SETTINGS_THINKING = ["off", "low", "medium", "high", "max"];
// Command sandbox modes and their labels; the state says which this kernel enforces.
const SETTINGS_SANDBOX = [["off", "Off"], ["workspace", "Workspace only"], ["workspace-offline", "Workspace, no network"]];

const WORKSPACE_TABS = [
  { id: "files", label: "Files" },
  { id: "context", label: "Context" },
  { id: "skills", label: "Skills" },
  { id: "mcp", label: "MCP" },
];

const LOCAL_TOOL_NAMES = [
  "read_file", "list_dir", "glob", "grep", "write_file",
  "edit_file", "apply_patch", "run_command", "update_todos",
];

const SERVICE_TOOL_NAMES = ["web_search", "fetch_url", "browser_render", "read_skill"];

const PREVIEW_LINE_LIMIT = 12000;

// Bookkeeping the panels need beyond S: the newest directory request (late answers
// of older ones are dropped), the text the file preview's Copy button copies, and
// guards against saving or reloading twice at once.
const panelState = { fsSeq: 0, previewText: "", saving: false, mcpBusy: false };

// ---------------------------------------------------------------- small helpers

function closeButtonHtml(size) {
  return `<button class="icon-btn${size ? " sm" : ""}" type="button" data-action="close-modal" title="Close" aria-label="Close">${icon("x", size || 16)}</button>`;
}

function sessionEntry(id) {
  return (S.sessions || []).find((s) => s.id === id) || (S.session && S.session.id === id ? S.session : null);
}

function chatApiPath(id) {
  return "/api/sessions/" + encodeURIComponent(id);
}

// Offers a blob as a download under the given name through a temporary link.
function saveBlobAs(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

function mcpStatusList() {
  const list = S.state && S.state.mcp;
  return Array.isArray(list) ? list : [];
}

function mcpToolCount(status) {
  const n = Number(status && status.tools);
  return Number.isFinite(n) ? n : 0;
}

function mcpRowsHtml(list) {
  return list.map((s) => {
    const err = s.error ? String(s.error) : "";
    return `<div class="mcp-row"><span class="status-dot ${err ? "err" : "ok"}"></span>`
      + `<div class="mcp-info"><div class="mcp-line"><b class="mcp-name">${esc(s.name)}</b>`
      + `<span class="mcp-meta">${esc(s.kind)} · ${mcpToolCount(s)} tools</span></div>`
      + (err ? `<div class="mcp-error">${esc(err)}</div>` : "")
      + `</div></div>`;
  }).join("");
}

function skillsNotice() {
  return `<div class="notice">${S.skillsLoaded ? "No skills returned by TOLM." : "Loading skills from TOLM…"}</div>`;
}

function accountSubText() {
  if (!(S.state && S.state.configured)) return "TOLM not connected";
  const hint = keyHint();
  return hint ? "TOLM · " + hint : "TOLM";
}

function closeMobileSidebar() {
  const shell = $("appShell");
  if (shell) shell.classList.remove("mobile-open");
}

// ---------------------------------------------------------------- onboarding

function renderOnboarding() {
  const app = $("app");
  if (!app) return;
  const failed = !!S.setupError;
  let host = keyPageURL();
  try { host = new URL(keyPageURL()).host; } catch { /* keep the address as it is */ }
  const base = (S.state && S.state.base_url) || DEFAULT_BASE;
  app.innerHTML = `<div class="onboard">
<button class="icon-btn onboard-theme" type="button" data-action="cycle-theme" data-theme-icon title="Theme" aria-label="Theme">${themeIcon()}</button>
<div class="onboard-box">
${markHtml("lg")}
<h1 class="onboard-title">Welcome to VELK</h1>
<p class="onboard-text">Your local coding agent, powered by TOLM. Connect your AI key to start working in this workspace.</p>
<form id="setupForm" class="onboard-form" autocomplete="off" novalidate>
${failed ? `<div class="error-box">${esc(S.setupError)}</div>` : ""}
<div class="field"><label for="onboardKey">TOLM API key</label>
<div class="input-row"><input id="onboardKey" type="password" autocomplete="off" spellcheck="false" autocapitalize="off" placeholder="${esc(KEY_PREFIX)}…" value="${esc(failed ? S.lastKey || "" : "")}">
<button class="icon-btn" type="button" data-action="toggle-secret" data-target="onboardKey" title="Show key" aria-label="Show key">${icon("eye")}</button></div></div>
<button id="connectBtn" class="btn primary onboard-submit" type="submit">Continue</button>
</form>
<div class="onboard-help"><b>Getting a key</b><ol>
<li>Sign in at <a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">${esc(host)}</a> and open the AI API section.</li>
<li>Create an AI key. It starts with <code>${esc(KEY_PREFIX)}</code>, and its usage is billed to your TOLM balance.</li>
<li>Paste it above. It is stored locally with owner-only permissions.</li>
</ol></div>
<div class="onboard-links">
<a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">Get an API key ${icon("external", 13)}</a>
<a href="${esc(docsURL())}" target="_blank" rel="noopener noreferrer">Documentation ${icon("external", 13)}</a>
</div>
<p class="onboard-foot">VELK talks only to <span class="mono">${esc(base)}</span> and to MCP servers you configure.</p>
</div>
</div>`;
  const form = $("setupForm");
  if (form) form.addEventListener("submit", (e) => { e.preventDefault(); connectOnboarding(); });
  const input = $("onboardKey");
  if (input) {
    input.focus();
    const end = input.value.length;
    try { input.setSelectionRange(end, end); } catch { /* password fields may refuse */ }
  }
}

async function connectOnboarding() {
  const input = $("onboardKey");
  const btn = $("connectBtn");
  if (btn && btn.disabled) return;
  const key = ((input && input.value) || "").trim();
  if (!key) {
    toast("Paste your TOLM API key", "error");
    if (input) input.focus();
    return;
  }
  S.lastKey = key;
  S.setupError = "";
  const box = document.querySelector("#setupForm .error-box");
  if (box) box.remove();
  if (btn) {
    btn.disabled = true;
    btn.innerHTML = `<span class="spinner"></span> Checking key`;
  }
  let answer;
  try {
    answer = await api("/api/setup", { method: "POST", body: JSON.stringify({ api_key: key }) });
  } catch (e) {
    S.setupError = (e && e.message) || String(e);
    renderOnboarding();
    return;
  }
  if (answer.state) S.state = answer.state;
  if (Array.isArray(answer.models)) S.models = answer.models;
  S.lastKey = "";
  await enterApp();
}

// ---------------------------------------------------------------- sidebar and chat list

function sidebarHtml() {
  return `<div class="sidebar-head">
<button class="brand" type="button" data-action="new-session" title="New Chat">${markHtml("")}<span class="brand-name">VELK</span></button>
<button class="icon-btn" type="button" data-action="toggle-sidebar" title="Toggle sidebar" aria-label="Toggle sidebar">${icon("panel")}</button>
</div>
<nav class="sidebar-nav">
<button class="nav-item" type="button" data-action="new-session">${icon("plus")}<span class="label">New Chat</span></button>
<button class="nav-item" type="button" data-action="open-search">${icon("search")}<span class="label">Search</span><span class="kbd">${esc(MOD)} K</span></button>
<button class="nav-item" type="button" data-action="open-workspace">${icon("folder")}<span class="label">Workspace</span></button>
</nav>
<div class="sidebar-label">Chats</div>
<div id="sessionList" class="session-list">${sessionListHtml()}</div>
<div class="sidebar-foot">
<button class="account-card" type="button" data-action="open-user-menu" data-popover-anchor><span class="avatar">L</span><span class="account-text"><span class="account-name">Local workspace</span><span id="userSub" class="account-sub">${esc(accountSubText())}</span></span><span class="chev">${icon("chevronUpDown", 14)}</span></button>
</div>`;
}

function sessionListHtml(openId = S.session && S.session.id) {
  const list = S.sessions || [];
  if (!list.length) {
    return `<div class="empty-note"><b>No chats yet.</b><span>Start a conversation with VELK.</span></div>`;
  }
  let html = "";
  let group = null;
  for (const s of list) {
    const g = dateGroup(s.updated);
    if (g !== group) {
      html += `<div class="group-label">${esc(g)}</div>`;
      group = g;
    }
    const title = displayTitle(s.title || "");
    html += `<div class="session-row${s.id === openId ? " active" : ""}" data-session="${esc(s.id)}" title="${esc(title)}">`
      + `<span class="session-title">${esc(title)}</span>`
      + `<button class="session-more" type="button" data-action="session-menu" data-popover-anchor data-id="${esc(s.id)}" title="Chat actions" aria-label="Chat actions">${icon("more", 15)}</button>`
      + `</div>`;
  }
  return html;
}

// The list is rendered again at start and at the end of every run; a list that did not
// change is left alone, so the browser does not style and lay out the sidebar again.
let shownList = null;

function renderSessions() {
  const el = $("sessionList");
  if (!el) return;
  const openId = (S.session && S.session.id) || null;
  // Opening another chat only moves the highlight: the rows stay as they are.
  const html = sessionListHtml(null);
  if (shownList?.el === el && shownList.html === html) {
    if (shownList.openId === openId) return;
    for (const row of el.querySelectorAll(".session-row.active")) row.classList.remove("active");
    if (openId) el.querySelector(`.session-row[data-session="${CSS.escape(openId)}"]`)?.classList.add("active");
    shownList.openId = openId;
    return;
  }
  el.innerHTML = openId ? sessionListHtml(openId) : html;
  shownList = { el, html, openId };
}

// ---------------------------------------------------------------- chat actions

function newDraft({ silent } = {}) {
  if (S.running) {
    toast("Stop the current run first", "error");
    return;
  }
  openSeq++;
  setSession(null);
  S.streamingId = null;
  S.attachments = [];
  S.uploading = 0;
  storageRemove("velk.session");
  renderAll();
  closeMobileSidebar();
  if (!silent) focusPrompt();
}

async function openSession(id, { silent } = {}) {
  if (S.running) {
    toast("Stop the current run first", "error");
    return;
  }
  if (!id) return;
  // The chat the user asked for last wins: an earlier click's late answer is dropped.
  const seq = ++openSeq;
  let session;
  try {
    session = await api(chatApiPath(id) + "?last=" + OPEN_LAST);
  } catch (e) {
    if (seq === openSeq) toast(e.message, "error");
    return;
  }
  if (seq !== openSeq || S.running) return;
  if (!Array.isArray(session.messages)) session.messages = [];
  if (!Array.isArray(session.todos)) session.todos = [];
  setSession(session);
  storageSet("velk.session", session.id || id);
  S.streamingId = null;
  S.attachments = [];
  S.uploading = 0;
  renderAll();
  closeMobileSidebar();
  if (S.workspaceOpen) loadFs(".");
  if (!silent) focusPrompt();
  loadCheckpoints();
  if (session.messages.length >= OPEN_LAST) loadEarlier(session);
}

// A chat is opened with its last messages only (what the reader sees first); a longer
// one gets the rest from a second request once the first is on the screen. theme.js
// asks for the chat opened last with the same count.
const OPEN_LAST = 120;
let openSeq = 0;

async function loadEarlier(part) {
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  if (S.session !== part) return;
  const ticket = sessionTicket();
  let full;
  try {
    full = normalizeSession(await api(chatApiPath(part.id)));
  } catch (e) {
    if (S.session === part) toast(e.message, "error");
    return;
  }
  // Another chat, a run's end or a reload may have replaced it meanwhile.
  if (S.session !== part) return;
  const first = part.messages[0]?.id;
  const at = full.messages.findIndex((m) => m.id === first);
  const fits =
    at >= 0 &&
    at + OPEN_LAST <= full.messages.length &&
    part.messages.slice(0, OPEN_LAST).every((m, i) => full.messages[at + i].id === m.id);
  if (!fits) {
    // The chat changed on the disk in between: show it as it is now, unless a run is
    // going on (its end brings the whole chat anyway).
    if (S.running || !adoptSession(full, ticket)) return;
    chatShown = null;
    renderAll();
    return;
  }
  const earlier = full.messages.slice(0, at);
  part.messages = earlier.concat(part.messages);
  const added = earlier.filter((m) => m.role !== "tool").length;
  // The messages on the screen keep their places: the earlier ones join in front, a
  // few at a time, as when a long chat is opened whole.
  const shown = chatShown;
  const kept = shown && shown.sid === part.id && shown.el.isConnected;
  if (kept) shown.from += added;
  renderChat();
  if (kept && chatShown === shown && shown.from && !shown.filling) fillChat(shown);
}

function deleteSession(id) {
  if (S.running) {
    toast("Stop the current run first", "error");
    return;
  }
  id = id || (S.session && S.session.id);
  if (!id) return;
  const entry = sessionEntry(id);
  const title = displayTitle((entry && entry.title) || "");
  openConfirm("Delete chat?", "“" + title + "” will be permanently removed.", async () => {
    if (S.running) throw new Error("Stop the current run first");
    await api(chatApiPath(id), { method: "DELETE" });
    if (S.session && S.session.id === id) {
      setSession(null);
      storageRemove("velk.session");
    }
    await loadSessions();
    if (!S.session) {
      if (S.sessions && S.sessions.length) await openSession(S.sessions[0].id, { silent: true });
      else newDraft({ silent: true });
    } else {
      renderAll();
    }
    toast("Chat deleted");
  });
}

async function exportSession(id) {
  id = id || (S.session && S.session.id);
  if (!id) {
    toast("No chat to export", "error");
    return;
  }
  try {
    const res = await fetch(chatApiPath(id) + "/export", { headers: { "X-VELK-Token": TOKEN } });
    if (!res.ok) throw new Error("Export failed");
    saveBlobAs(await res.blob(), "velk-" + id + ".md");
  } catch {
    toast("Export failed", "error");
  }
}

function openRename(id) {
  id = id || (S.session && S.session.id);
  if (!id) return;
  const entry = sessionEntry(id);
  const title = displayTitle((entry && entry.title) || "");
  const card = openModal(`<div class="modal-head"><div class="modal-title">Rename chat</div>${closeButtonHtml()}</div>
<div class="modal-body"><div class="field"><label for="renameInput">Title</label>
<input id="renameInput" type="text" maxlength="120" autocomplete="off" spellcheck="false" value="${esc(title)}"></div></div>
<div class="modal-foot"><button class="btn" type="button" data-action="close-modal">Cancel</button><button class="btn primary" type="button" data-action="save-rename">Save</button></div>`, "sm");
  // Opening a modal clears the rename target, so it is set afterwards.
  S.renameId = id;
  const input = (card && card.querySelector("#renameInput")) || $("renameInput");
  if (!input) return;
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      saveRename();
    }
  });
  input.focus();
  input.select();
}

async function saveRename() {
  const input = $("renameInput");
  const id = S.renameId;
  if (!input || !id) return;
  const title = input.value.trim();
  if (!title) return;
  let answer;
  try {
    answer = await api(chatApiPath(id), { method: "PATCH", body: JSON.stringify({ title }) });
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  const stored = (answer && answer.title) || title;
  if (S.session && S.session.id === id) S.session.title = stored;
  closeModal();
  await loadSessions();
  renderHeader();
  toast("Chat renamed");
}

function openSessionMenu(anchor, id) {
  const ida = esc(id);
  openPopover(anchor, `<button class="pop-item" type="button" data-action="rename-session" data-id="${ida}">${icon("edit")}<span class="pop-label">Rename</span></button>
<button class="pop-item" type="button" data-action="export-session" data-id="${ida}">${icon("download")}<span class="pop-label">Export Markdown</span></button>
<div class="pop-sep"></div>
<button class="pop-item danger" type="button" data-action="delete-session" data-id="${ida}">${icon("trash")}<span class="pop-label">Delete chat</span></button>`,
  { width: 205, placement: "right" });
}

// ---------------------------------------------------------------- search

function openSearch() {
  closePopover();
  closeModal();
  S.searchQuery = "";
  const card = openModal(`<div class="search-head">${icon("search", 17)}
<input id="searchInput" type="text" placeholder="Search chats..." autocomplete="off" spellcheck="false" aria-label="Search chats">
<span class="kbd">ESC</span>${closeButtonHtml(14)}</div>
<div id="searchResults" class="search-results"></div>
<div class="search-foot"><span>Search chat titles and messages</span><span>${(S.sessions || []).length} chats</span></div>`, "search");
  const input = (card && card.querySelector("#searchInput")) || $("searchInput");
  renderSearchResults();
  if (!input) return;
  input.addEventListener("input", () => {
    S.searchQuery = input.value;
    renderSearchResults();
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      const first = document.querySelector("#searchResults [data-session-search]");
      if (first) {
        const id = first.getAttribute("data-session-search");
        closeModal();
        openSession(id);
      }
    } else if (e.key === "Escape") {
      // Handled here so that the same key press does not also close the panel behind.
      e.preventDefault();
      e.stopPropagation();
      closeModal();
    }
  });
  setTimeout(() => input.focus(), 30);
}

function searchMatches(query) {
  const q = String(query || "").trim().toLowerCase();
  const list = S.sessions || [];
  const hits = q ? list.filter((s) => [s.title, s.preview, s.workspace].join(" ").toLowerCase().includes(q)) : list;
  return hits.slice(0, 30);
}

function renderSearchResults() {
  const box = $("searchResults");
  if (!box) return;
  const hits = searchMatches(S.searchQuery);
  if (!hits.length) {
    box.innerHTML = `<div class="search-empty">${String(S.searchQuery || "").trim() ? "No matching chats" : "No chats yet"}</div>`;
    return;
  }
  box.innerHTML = hits.map((s) => `<button class="search-result" type="button" data-session-search="${esc(s.id)}">${icon("chat", 15)}`
    + `<span class="search-text"><span class="search-title">${esc(displayTitle(s.title || ""))}</span>`
    + `<span class="search-sub">${esc(s.preview || s.workspace || "")} · ${esc(timeAgo(s.updated))}</span></span></button>`).join("");
}

// ---------------------------------------------------------------- settings dialog

function settingsCard() {
  return document.querySelector("#modalRoot.modal-scrim .modal-card.settings");
}

function settingsShowing(page) {
  return !!settingsCard() && (!page || S.settingsTab === page);
}

function settingsPage(id) {
  return SETTINGS_PAGES.find((p) => p.id === id) || SETTINGS_PAGES[0];
}

function openSettings(page) {
  closePopover();
  S.settingsTab = settingsPage(page).id;
  const card = openModal(settingsInner(), "settings");
  if (card) card.dataset.page = S.settingsTab;
  settingsPageLoads(S.settingsTab);
}

// Loads what a page shows but may not have yet, and redraws the page when it arrives.
function settingsPageLoads(page) {
  if (page === "skills" && !S.skillsLoaded) {
    Promise.resolve(loadSkills()).then(() => { if (settingsShowing("skills")) renderSettings(); }, () => {});
  }
  if (page === "mcp") {
    Promise.resolve(loadMcpStatus()).then(() => { if (settingsShowing("mcp")) renderSettings(); }, () => {});
  }
}

function settingsInner() {
  const page = settingsPage(S.settingsTab);
  const version = (S.state && S.state.version) || "";
  const tabs = SETTINGS_PAGES.map((p) => `<button class="settings-tab${p.id === page.id ? " active" : ""}" type="button" data-settings-tab="${p.id}">${icon(p.icon)}<span>${p.label}</span></button>`).join("");
  return `<div class="settings-nav">
<div class="settings-nav-head"><b>Settings</b>${closeButtonHtml(14)}</div>
<div class="settings-tabs">${tabs}</div>
<div class="settings-nav-foot">VELK ${esc(version)}</div>
</div>
<div class="settings-main">
<div class="settings-head"><h2 class="settings-title">${page.label}</h2></div>
<div class="settings-body">${settingsBody()}</div>
${settingsFoot()}
</div>`;
}

// Redraws the open dialog in place (or opens it). Values the user has typed or
// chosen on the same page survive the redraw, so a redraw caused by something
// else (a loaded status, the thinking level) does not throw away unsaved edits.
function renderSettings() {
  drawSettings(true);
}

function drawSettings(keepEdits) {
  const card = settingsCard();
  if (!card) {
    openSettings(S.settingsTab);
    return;
  }
  const page = settingsPage(S.settingsTab).id;
  const kept = [];
  let focus = null;
  if (keepEdits && card.dataset.page === page) {
    for (const el of card.querySelectorAll("input[id], textarea[id], select[id]")) {
      if (el.type === "checkbox") {
        if (el.checked !== el.defaultChecked) kept.push([el.id, "checked", el.checked]);
      } else if (el.tagName === "SELECT") {
        const opt = el.options[el.selectedIndex];
        if (opt && !opt.defaultSelected) kept.push([el.id, "value", el.value]);
      } else if (el.value !== el.defaultValue) {
        kept.push([el.id, "value", el.value]);
      }
    }
    const active = document.activeElement;
    if (active && active.id && card.contains(active)) {
      focus = { id: active.id, start: active.selectionStart, end: active.selectionEnd };
    }
  }
  card.innerHTML = settingsInner();
  card.dataset.page = page;
  // On narrow screens the tabs are one sideways-scrolling row; keep the current one in view.
  card.querySelector(".settings-tab.active")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  for (const [id, prop, value] of kept) {
    const el = $(id);
    if (!el || !card.contains(el)) continue;
    if (el.tagName === "SELECT" && ![...el.options].some((o) => o.value === value)) continue;
    el[prop] = value;
  }
  if (focus) {
    const el = $(focus.id);
    if (el && card.contains(el)) {
      el.focus();
      try { if (focus.start != null) el.setSelectionRange(focus.start, focus.end); } catch { /* not a text field */ }
    }
  }
}

function settingsBody() {
  switch (settingsPage(S.settingsTab).id) {
    case "interface": return settingsInterface();
    case "workspace": return settingsWorkspace();
    case "mcp": return settingsMcp();
    case "skills": return settingsSkills();
    case "about": return settingsAbout();
    default: return settingsGeneral();
  }
}

function settingsFoot() {
  const page = settingsPage(S.settingsTab).id;
  if (page !== "general" && page !== "workspace" && page !== "mcp") return "";
  return `<div class="settings-foot"><button class="btn" type="button" data-action="close-modal">Close</button><button class="btn primary" type="button" data-action="save-settings">Save changes</button></div>`;
}

function settingsLine(name, text, control) {
  return `<div class="setting-line"><div class="setting-text"><b>${name}</b><p>${text}</p></div>${control}</div>`;
}

function settingsSwitch(id, on) {
  return `<label class="switch"><input type="checkbox" id="${id}"${on ? " checked" : ""}><span class="slider"></span></label>`;
}

function settingsGeneral() {
  const st = S.state || {};
  const hint = keyHint();
  const current = st.model || "";
  const ids = (S.models || []).map((m) => m && m.id).filter(Boolean);
  if (current && !ids.includes(current)) ids.unshift(current);
  const modelOptions = ids.map((id) => `<option value="${esc(id)}"${id === current ? " selected" : ""}>${esc(id)}</option>`).join("");
  const auto = st.permission === "auto";
  const level = SETTINGS_THINKING.includes(st.thinking) ? st.thinking : "off";
  const levels = SETTINGS_THINKING.map((l) => `<option value="${l}"${l === level ? " selected" : ""}>${l.charAt(0).toUpperCase() + l.slice(1)}</option>`).join("");
  const sandbox = st.command_sandbox || "off";
  const sandboxModes = Array.isArray(st.command_sandbox_modes) ? st.command_sandbox_modes : ["off"];
  const sandboxes = SETTINGS_SANDBOX.map(([v, label]) => `<option value="${v}"${v === sandbox ? " selected" : ""}${sandboxModes.includes(v) ? "" : " disabled"}>${label}</option>`).join("");
  return `<section class="section"><h3 class="section-title">Connection</h3>
<div class="key-status"><span class="status-dot${st.configured ? " ok" : ""}"></span><span>TOLM API key</span><b>${esc(hint || "not set")}</b></div>
<div class="field"><label for="settingsKey">Replace API key</label>
<div class="input-row"><input id="settingsKey" type="password" autocomplete="new-password" spellcheck="false" autocapitalize="off" placeholder="Paste a new ${esc(KEY_PREFIX)}… key">
<button class="icon-btn" type="button" data-action="toggle-secret" data-target="settingsKey" title="Show key" aria-label="Show key">${icon("eye")}</button></div>
<p class="help">Create keys at <a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">${esc(keyPageURL())}</a>. Leave blank to keep the current key.</p></div>
</section>
<section class="section"><h3 class="section-title">Model</h3>
<div class="field"><label for="settingsModel">Default model</label><select id="settingsModel">${modelOptions}</select></div>
</section>
<section class="section"><h3 class="section-title">Agent</h3>
${settingsLine("Permissions", "Reads and searches are always allowed. File edits and shell commands use this setting.",
    `<select id="settingsPermission"><option value="ask"${auto ? "" : " selected"}>Ask before changes</option><option value="auto"${auto ? " selected" : ""}>Auto-approve changes</option></select>`)}
${settingsLine("Command sandbox", "Confines shell commands to changing files in the workspace, temporary and cache folders; modes this system cannot enforce are disabled.",
    `<select id="settingsSandbox">${sandboxes}</select>`)}
${settingsLine("Thinking level", "Ask TOLM models for more or less internal reasoning. Higher levels can take longer.",
    `<select id="settingsThinking">${levels}</select>`)}
${settingsLine("Show reasoning", "Display the model's reasoning blocks in chat.", settingsSwitch("settingsReasoning", st.show_reasoning !== false))}
</section>
<section class="section"><h3 class="section-title">Custom instructions</h3>
<div class="field"><label for="settingsInstructions">Your instructions for VELK</label>
<textarea id="settingsInstructions" rows="5" placeholder="For example: Always answer in Uzbek. Prefer small, focused changes. Explain trade-offs briefly.">${esc(st.custom_instructions || "")}</textarea>
<p class="help">Added to the system prompt for every chat, after VELK's built-in rules.</p></div>
</section>`;
}

function settingsInterface() {
  const cards = PANEL_THEMES.map((t) => `<button class="theme-card${S.theme === t.id ? " active" : ""}" type="button" data-theme-option="${t.id}">`
    + `<span class="theme-preview ${t.id}"><span class="tp-side"></span><span class="tp-body"><span class="tp-line"></span><span class="tp-line tp-short"></span><span class="tp-bubble"></span></span></span>`
    + `<span class="theme-name">${t.label}</span></button>`).join("");
  return `<section class="section"><h3 class="section-title">Appearance</h3><div class="theme-cards">${cards}</div></section>
<section class="section"><h3 class="section-title">Chat</h3>
${settingsLine("Enter to send", "When off, Enter adds a new line and " + esc(MOD) + " Enter sends.", settingsSwitch("settingsEnter", S.enterToSend))}
${settingsLine("Sidebar", "Open or collapse the chat history sidebar.", `<button class="btn" type="button" data-action="toggle-sidebar">Toggle sidebar</button>`)}
</section>`;
}

function settingsWorkspace() {
  const st = S.state || {};
  const recent = Array.isArray(st.recent) ? st.recent.filter(Boolean) : [];
  const rows = recent.map((p) => `<button class="recent-row" type="button" data-workspace-recent="${esc(p)}" title="${esc(p)}">${icon("folder", 15)}<span class="mono">${esc(p)}</span></button>`).join("");
  return `<section class="section"><h3 class="section-title">Workspace</h3>
<div class="field"><label for="settingsWorkspace">Folder path</label>
<div class="input-row"><input id="settingsWorkspace" type="text" autocomplete="off" spellcheck="false" autocapitalize="off" placeholder="/home/you/project" value="${esc(st.workspace || "")}">
<button class="btn" type="button" data-action="browse-workspace">${icon("folderOpen")} Browse</button></div>
<p class="help">VELK restricts every file tool to this folder.</p></div>
${recent.length ? `<div class="field"><label>Recent folders</label><div class="recent-list">${rows}</div></div>` : ""}
<button class="btn" type="button" data-action="open-workspace">${icon("panel")} Open workspace panel</button>
</section>`;
}

function settingsMcp() {
  const st = S.state || {};
  const list = mcpStatusList();
  const servers = st.mcp_servers && typeof st.mcp_servers === "object" ? st.mcp_servers : {};
  return `<section class="section"><h3 class="section-title">Connected servers</h3>
${list.length ? `<div class="mcp-list">${mcpRowsHtml(list)}</div>` : `<div class="notice">No MCP servers connected.</div>`}
</section>
<section class="section"><h3 class="section-title">Configuration</h3>
<div class="field"><label for="settingsMcp">mcp_servers JSON</label>
<textarea id="settingsMcp" class="mono mcp-json" rows="12" spellcheck="false" autocomplete="off">${esc(JSON.stringify(servers, null, 2))}</textarea>
<p class="help">Stdio servers take <code>command</code>, <code>args</code> and <code>env</code>; streamable HTTP servers take <code>url</code> and <code>headers</code>. Set <code>enabled</code> to <code>true</code> to connect a server.</p></div>
<button class="btn" type="button" data-action="refresh-mcp">${icon("refresh")} Reload servers</button>
</section>`;
}

function settingsSkills() {
  const skills = S.skills || [];
  if (!skills.length) return skillsNotice();
  return `<section class="section"><h3 class="section-title">TOLM skills</h3><div class="skill-list">`
    + skills.map((s) => `<div class="skill-row"><b>${esc(s.id)}</b><span>${esc(s.description || s.name)}</span></div>`).join("")
    + `</div></section>`;
}

function settingsAbout() {
  const st = S.state || {};
  const row = (label, value) => `<div class="about-row"><span class="about-label">${label}</span><span class="mono about-value">${esc(value)}</span></div>`;
  return `<section class="section"><h3 class="section-title">VELK</h3><div class="about-rows">
${row("Version", (st.version || "") + " · " + (st.platform || ""))}
${row("Provider", st.base_url || DEFAULT_BASE)}
${row("Local data", st.home || "")}
${row("Workspace", st.workspace || "")}
</div></section>
<section class="section"><h3 class="section-title">Actions</h3><div class="about-actions">
<button class="btn" type="button" data-action="open-api-keys">${icon("key")} API keys</button>
<button class="btn" type="button" data-action="open-docs">${icon("external")} Docs</button>
<button class="btn" type="button" data-action="export-session">${icon("download")} Export chat</button>
</div></section>
<div class="about-quit"><button class="btn danger" type="button" data-action="quit">${icon("logout")} Quit VELK</button>
<p class="help">Stops the local server after the current request finishes.</p></div>`;
}

function setSaving(on) {
  panelState.saving = on;
  for (const b of document.querySelectorAll('#modalRoot [data-action="save-settings"]')) b.disabled = on;
}

async function saveSettings() {
  if (panelState.saving) return;
  const page = settingsPage(S.settingsTab).id;
  const save = { general: saveGeneralSettings, workspace: saveWorkspaceSettings, mcp: saveMcpSettings }[page];
  if (!save) return;
  setSaving(true);
  try {
    await save();
  } finally {
    setSaving(false);
  }
}

function adoptModels(models) {
  if (!Array.isArray(models) || !models.length) return;
  const list = models.slice();
  const current = S.state && S.state.model;
  if (current && !list.some((m) => m && m.id === current)) list.unshift({ id: current, owned_by: "tolm" });
  S.models = list;
}

async function saveGeneralSettings() {
  const st = S.state || {};
  const field = (id) => $(id);
  const key = ((field("settingsKey") && field("settingsKey").value) || "").trim();
  const model = (field("settingsModel") && field("settingsModel").value) || st.model || "";
  const permission = (field("settingsPermission") && field("settingsPermission").value) || "ask";
  const reasoning = field("settingsReasoning") ? field("settingsReasoning").checked : true;
  const thinking = (field("settingsThinking") && field("settingsThinking").value) || st.thinking || "off";
  const sandbox = (field("settingsSandbox") && field("settingsSandbox").value) || st.command_sandbox || "off";
  const instructions = ((field("settingsInstructions") && field("settingsInstructions").value) || "").trim();
  if (key) {
    try {
      const answer = await api("/api/setup", { method: "POST", body: JSON.stringify({ api_key: key, model }) });
      if (answer.state) S.state = answer.state;
      adoptModels(answer.models);
    } catch (e) {
      toast(e.message, "error");
      return;
    }
  }
  const body = { permission, show_reasoning: reasoning, thinking, custom_instructions: instructions };
  if (model) body.model = model;
  if (sandbox !== (st.command_sandbox || "off")) body.command_sandbox = sandbox;
  try {
    await putSettings(body);
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast(key ? "TOLM key connected" : "Settings saved");
  renderAll();
  if (settingsShowing()) drawSettings(false);
}

// The listing of the old workspace means nothing in a new one: back to its root.
function workspaceChanged() {
  S.fs = null;
  S.fsPath = ".";
  if (S.workspaceOpen) loadFs(".");
}

async function saveWorkspaceSettings() {
  const input = $("settingsWorkspace");
  const path = ((input && input.value) || "").trim();
  if (!path) {
    toast("Workspace path is required", "error");
    return;
  }
  const before = S.state && S.state.workspace;
  try {
    await putSettings({ workspace: path });
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast("Workspace saved");
  if (S.state && S.state.workspace !== before) workspaceChanged();
  renderAll();
  if (settingsShowing()) drawSettings(false);
}

async function saveMcpSettings() {
  const input = $("settingsMcp");
  const text = ((input && input.value) || "").trim();
  let value = {};
  if (text) {
    try {
      value = JSON.parse(text);
    } catch (e) {
      toast("MCP JSON is invalid: " + e.message, "error");
      return;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) {
    toast("MCP must be a JSON object", "error");
    return;
  }
  try {
    await putSettings({ mcp_servers: value });
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast("MCP configuration saved");
  if (settingsShowing()) drawSettings(false);
  Promise.resolve(loadMcpStatus()).then(() => { if (settingsShowing("mcp")) renderSettings(); }, () => {});
}

async function browseWorkspace() {
  const buttons = document.querySelectorAll('[data-action="browse-workspace"]');
  for (const b of buttons) b.disabled = true;
  const before = S.state && S.state.workspace;
  try {
    const answer = await api("/api/workspace/pick", { method: "POST" });
    if (answer.state) S.state = answer.state;
    const input = $("settingsWorkspace");
    if (input) input.value = answer.path || (S.state && S.state.workspace) || "";
    if (S.state && S.state.workspace !== before) workspaceChanged();
    renderAll();
    toast("Workspace updated");
  } catch (e) {
    toast(e.message, "error");
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

async function refreshMcp() {
  if (panelState.mcpBusy) return;
  panelState.mcpBusy = true;
  for (const b of document.querySelectorAll('[data-action="refresh-mcp"]')) b.disabled = true;
  try {
    const answer = await api("/api/mcp/reload", { method: "POST" });
    const servers = Array.isArray(answer.servers) ? answer.servers : [];
    if (S.state) S.state.mcp = servers;
    S.mcpTools = Array.isArray(answer.tools) ? answer.tools : [];
    toast("MCP reloaded · " + S.mcpTools.length + " tools");
  } catch (e) {
    toast(e.message, "error");
  } finally {
    panelState.mcpBusy = false;
    for (const b of document.querySelectorAll('[data-action="refresh-mcp"]')) b.disabled = false;
  }
  if (S.workspaceOpen) renderWorkspace();
  if (settingsShowing()) renderSettings();
}

// ---------------------------------------------------------------- workspace panel

function openWorkspace(tab) {
  if (tab && WORKSPACE_TABS.some((t) => t.id === tab)) S.workspaceTab = tab;
  S.workspaceOpen = true;
  closeMobileSidebar();
  const panel = $("workspacePanel");
  const scrim = $("workspaceScrim");
  if (panel) panel.classList.add("open");
  if (scrim) scrim.classList.add("show");
  renderWorkspace();
  if (S.workspaceTab === "files") loadFs(S.fsPath || ".");
}

function closeWorkspace() {
  S.workspaceOpen = false;
  const panel = $("workspacePanel");
  const scrim = $("workspaceScrim");
  if (panel) panel.classList.remove("open");
  if (scrim) scrim.classList.remove("show");
}

function renderWorkspace() {
  const panel = $("workspacePanel");
  if (!panel) return;
  const ws = (S.state && S.state.workspace) || "";
  const tab = WORKSPACE_TABS.some((t) => t.id === S.workspaceTab) ? S.workspaceTab : "files";
  let body;
  if (tab === "context") body = workspaceContext();
  else if (tab === "skills") body = workspaceSkills();
  else if (tab === "mcp") body = workspaceMcp();
  else body = workspaceFiles();
  // Keep the scroll position when the same view is drawn again (a refresh, a status).
  const view = tab + ":" + (tab === "files" ? S.fsPath : "");
  const oldBody = panel.querySelector(".ws-body");
  const scroll = oldBody && panel.dataset.view === view ? oldBody.scrollTop : 0;
  const tabs = WORKSPACE_TABS.map((t) => `<button class="ws-tab${t.id === tab ? " active" : ""}" type="button" data-workspace-tab="${t.id}">${t.label}</button>`).join("");
  panel.innerHTML = `<div class="ws-head"><div class="ws-title"><span class="ws-kicker">Workspace</span>`
    + `<b class="ws-name" title="${esc(ws)}">${esc(ws ? basename(ws) || ws : "No folder selected")}</b></div>`
    + `<button class="icon-btn" type="button" data-action="close-workspace" title="Close" aria-label="Close">${icon("x")}</button></div>`
    + `<div class="ws-tabs">${tabs}</div>`
    + `<div class="ws-body">${body}</div>`
    + `<div class="ws-foot"><button class="btn" type="button" data-workspace-tab="files">${icon("folder")} Files</button>`
    + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="mcp">${icon("settings")} Configure</button></div>`;
  panel.dataset.view = view;
  if (scroll) panel.querySelector(".ws-body").scrollTop = scroll;
}

function workspaceFiles() {
  const ws = (S.state && S.state.workspace) || "";
  if (!ws) {
    return `<div class="empty-note"><b>No workspace selected.</b><span>Choose a folder to browse files.</span></div>`
      + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="workspace">${icon("folderOpen")} Choose workspace</button>`;
  }
  const path = S.fsPath || ".";
  const segments = path === "." ? [] : path.split("/").filter((p) => p && p !== ".");
  let crumbs = `<button class="crumb" type="button" data-file-path="." data-dir="1">root</button>`;
  segments.forEach((seg, i) => {
    crumbs += `<span class="crumb-sep">/</span><button class="crumb" type="button" data-file-path="${esc(segments.slice(0, i + 1).join("/"))}" data-dir="1">${esc(seg)}</button>`;
  });
  const entries = (S.fs && Array.isArray(S.fs.entries)) ? S.fs.entries : [];
  let rows = "";
  for (const e of entries) {
    const dir = !!e.is_dir;
    rows += `<button class="fs-row${dir ? " dir" : ""}" type="button" data-file-path="${esc(e.path)}"${dir ? ' data-dir="1"' : ""} title="${esc(e.path)}">`
      + `${icon(dir ? "folder" : "file", 15)}<span class="fs-name">${esc(e.name)}</span>`
      + (dir ? "" : `<span class="fs-size">${esc(fmtBytes(e.size))}</span>`)
      + `</button>`;
  }
  return `<div class="fs-title"><b>${esc(basename(ws) || "root")}</b>`
    + `<button class="icon-btn sm" type="button" data-action="refresh-fs" title="Refresh" aria-label="Refresh">${icon("refresh", 14)}</button></div>`
    + `<div class="crumbs">${crumbs}</div>`
    + (rows ? `<div class="fs-list">${rows}</div>` : `<div class="fs-empty">${S.fs ? "Empty folder." : "Loading…"}</div>`);
}

function workspaceContext() {
  const todos = (S.session && Array.isArray(S.session.todos)) ? S.session.todos : [];
  const done = todos.filter((t) => t && t.status === "completed").length;
  const items = todos.map((t) => {
    const status = String((t && t.status) || "pending");
    return `<div class="todo-row${status === "completed" ? " completed" : ""}"><span class="todo-dot ${esc(status)}"></span><span class="todo-text">${esc(t && t.content)}</span></div>`;
  }).join("");
  const tools = (names, ic) => names.map((n) => `<div class="tool-item">${icon(ic, 14)}<span class="mono">${n}</span></div>`).join("");
  return `<div class="ws-section"><div class="ws-section-title"><span>Todo</span><span class="pill">${done}/${todos.length}</span></div>`
    + (items ? `<div class="todo-list">${items}</div>` : `<p class="ws-note">No todo list yet. VELK uses it for multi-step work.</p>`)
    + `</div>`
    + `<div class="ws-section"><div class="ws-section-title"><span>Local tools</span></div><div class="tool-list">${tools(LOCAL_TOOL_NAMES, "terminal")}</div></div>`
    + `<div class="ws-section"><div class="ws-section-title"><span>TOLM tools</span></div><div class="tool-list">${tools(SERVICE_TOOL_NAMES, "globe")}</div></div>`;
}

function workspaceSkills() {
  const skills = S.skills || [];
  if (!skills.length) return skillsNotice();
  return `<div class="ws-section"><div class="ws-section-title"><span>TOLM skills</span><span class="pill">${skills.length}</span></div>`
    + `<div class="skill-list">`
    + skills.map((s) => `<button class="skill-item" type="button" data-skill-prompt="${esc(s.id)}"><b>${esc(s.id)}</b><span>${esc(s.description || s.name)}</span></button>`).join("")
    + `</div></div>`;
}

function workspaceMcp() {
  const list = mcpStatusList();
  if (!list.length) {
    return `<div class="empty-note"><b>No MCP servers connected.</b><span>Configure stdio or HTTP servers in settings.</span></div>`
      + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="mcp">${icon("plug")} Configure MCP</button>`;
  }
  const total = list.reduce((n, s) => n + mcpToolCount(s), 0);
  return `<div class="ws-section"><div class="ws-section-title"><span>Servers</span><span class="pill">${total} tools</span></div>`
    + `<div class="mcp-list">${mcpRowsHtml(list)}</div>`
    + `<button class="btn" type="button" data-action="refresh-mcp">${icon("refresh")} Reload</button></div>`;
}

async function loadFs(path) {
  const seq = ++panelState.fsSeq;
  if (!(S.state && S.state.workspace)) {
    S.fs = { path: ".", entries: [] };
    S.fsPath = ".";
  } else {
    const target = path || ".";
    S.fsPath = target;
    try {
      const answer = await api("/api/fs/list?path=" + encodeURIComponent(target));
      if (seq !== panelState.fsSeq) return;
      S.fs = answer;
      if (!Array.isArray(S.fs.entries)) S.fs.entries = [];
      S.fsPath = answer.path || target;
    } catch (e) {
      if (seq !== panelState.fsSeq) return;
      S.fs = { path: target, entries: [] };
      toast(e.message, "error");
    }
  }
  if (S.workspaceOpen && S.workspaceTab === "files") renderWorkspace();
}

// Moves the files tab to another folder; the old listing goes at once so that the
// trail and the rows never disagree while the new one loads.
function fsGo(path) {
  S.fsPath = path || ".";
  S.fs = null;
  if (S.workspaceOpen && S.workspaceTab === "files") renderWorkspace();
  return loadFs(S.fsPath);
}

// ---------------------------------------------------------------- file preview

function previewLines(content) {
  const lines = String(content || "").split("\n");
  // A final line feed ends the last line; it does not start another one.
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

function filePreviewHtml(path, file) {
  const name = basename(path) || path;
  const head = `<div class="modal-head file-head">${icon("file")}<div class="file-heading"><b title="${esc(path)}">${esc(name)}</b>`
    + `<span class="file-path">${esc(path)}</span></div><span class="pill">${esc(file.language || "text")}</span>${closeButtonHtml()}</div>`;
  if (file.binary) {
    panelState.previewText = "";
    return head + `<div class="file-binary">${icon("file", 44)}<b>Binary file</b>`
      + `<p>${esc(fmtBytes(file.size))} · preview is available for text files only.</p>`
      + `<button class="btn primary" type="button" data-action="download-file" data-path="${esc(path)}">${icon("download")} Download file</button></div>`;
  }
  const lines = previewLines(file.content);
  const total = lines.length;
  const shown = total > PREVIEW_LINE_LIMIT ? lines.slice(0, PREVIEW_LINE_LIMIT) : lines;
  panelState.previewText = shown.join("\n");
  let rows = "";
  for (let i = 0; i < shown.length; i++) {
    rows += '<div class="code-line"><span class="ln">' + (i + 1) + '</span><span class="lt">' + (shown[i] ? esc(shown[i]) : " ") + "</span></div>";
  }
  const mod = file.mod_time ? new Date(file.mod_time) : null;
  const when = mod && !Number.isNaN(mod.getTime()) ? mod.toLocaleString() : "";
  const foot = total > PREVIEW_LINE_LIMIT
    ? "Preview limited to 12,000 of " + total.toLocaleString() + " lines"
    : total.toLocaleString() + " lines";
  return head
    + `<div class="file-toolbar"><span class="file-meta">${esc(fmtBytes(file.size))}${when ? " · " + esc(when) : ""}</span>`
    + `<div class="file-actions"><button class="btn ghost" type="button" data-action="toggle-wrap">Wrap</button>`
    + `<button class="btn ghost" type="button" data-copy-code="file">${icon("copy", 14)} Copy</button>`
    + `<button class="btn ghost" type="button" data-action="download-file" data-path="${esc(path)}">${icon("download", 14)} Download</button></div></div>`
    + `<div class="code-view">${rows}</div>`
    + `<div class="file-foot"><span>${foot}</span><span>UTF-8</span></div>`;
}

async function openFile(path) {
  if (!path) return;
  let file;
  try {
    file = await api("/api/fs/read?path=" + encodeURIComponent(path));
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  openModal(filePreviewHtml(path, file), "file");
}

function toggleWrap() {
  const view = document.querySelector("#modalRoot .code-view");
  if (!view) return;
  const on = view.classList.toggle("wrap");
  const btn = document.querySelector('#modalRoot [data-action="toggle-wrap"]');
  if (btn) btn.classList.toggle("active", on);
}

// The file preview's Copy button: the shown lines, not the line numbers.
function copyPreview() {
  copyText(panelState.previewText);
}

async function downloadFile(path) {
  if (!path) return;
  try {
    const res = await fetch("/api/fs/download?path=" + encodeURIComponent(path), { headers: { "X-VELK-Token": TOKEN } });
    if (!res.ok) {
      let message = "";
      try { message = JSON.parse(await res.text()).error || ""; } catch { /* not JSON */ }
      throw new Error(message || "Download failed");
    }
    saveBlobAs(await res.blob(), basename(path) || "download");
  } catch (e) {
    toast((e && e.message) || "Download failed", "error");
  }
}

// ---------------------------------------------------------------- account menu

function openUserMenu(anchor) {
  const pills = PANEL_THEMES.map((t) => `<button class="theme-pill${S.theme === t.id ? " active" : ""}" type="button" data-theme-option="${t.id}" title="${t.label}">${icon(t.icon, 14)}<span>${t.label}</span></button>`).join("");
  openPopover(anchor, `<div class="user-head"><span class="avatar">L</span><span class="account-text"><span class="account-name">Local workspace</span><span class="account-sub">${esc(accountSubText())}</span></span></div>
<div class="theme-pills">${pills}</div>
<div class="pop-sep"></div>
<button class="pop-item" type="button" data-action="open-settings-tab" data-tab="general">${icon("settings")}<span class="pop-label">Settings</span><span class="pop-hint">${esc(MOD)} ,</span></button>
<button class="pop-item" type="button" data-action="open-workspace">${icon("folder")}<span class="pop-label">Workspace</span></button>
<button class="pop-item" type="button" data-action="open-search">${icon("search")}<span class="pop-label">Search chats</span><span class="pop-hint">${esc(MOD)} K</span></button>
<div class="pop-sep"></div>
<button class="pop-item" type="button" data-action="export-session">${icon("download")}<span class="pop-label">Export chat</span></button>
<button class="pop-item" type="button" data-action="open-docs">${icon("external")}<span class="pop-label">Documentation</span></button>
<div class="pop-sep"></div>
<button class="pop-item danger" type="button" data-action="quit">${icon("logout")}<span class="pop-label">Quit VELK</span></button>`,
  { width: 255, placement: "top" });
}

// ---------------------------------------------------------------- dispatch hooks

// Change events of the settings controls that take effect at once.
function onPanelsChange(e) {
  const el = e && e.target;
  if (!el || !el.id) return false;
  if (el.id === "settingsThinking") {
    setThinking(el.value);
    return true;
  }
  if (el.id === "settingsEnter") {
    S.enterToSend = !!el.checked;
    storageSet("velk.enter-to-send", el.checked ? "1" : "0");
    renderComposer();
    toast(el.checked ? "Enter to send enabled" : "Enter adds a new line");
    return true;
  }
  return false;
}

// The panels' own click attributes, tested in the order the dispatcher gives them.
function onPanelsClickAttr(el) {
  if (!el || !el.dataset) return false;
  const d = el.dataset;
  if (d.settingsTab !== undefined) {
    S.settingsTab = settingsPage(d.settingsTab).id;
    drawSettings(false);
    settingsPageLoads(S.settingsTab);
    return true;
  }
  if (d.workspaceTab !== undefined) {
    const tab = WORKSPACE_TABS.some((t) => t.id === d.workspaceTab) ? d.workspaceTab : "files";
    if (!S.workspaceOpen) {
      openWorkspace(tab);
      return true;
    }
    S.workspaceTab = tab;
    renderWorkspace();
    if (tab === "files") loadFs(S.fsPath || ".");
    return true;
  }
  if (d.skillPrompt !== undefined) {
    const prompt = $("prompt");
    if (prompt) {
      prompt.value = "Use the " + d.skillPrompt + " skill for this task: ";
      autoGrow();
      updateSendState();
      prompt.focus();
      const end = prompt.value.length;
      prompt.setSelectionRange(end, end);
    }
    closeWorkspace();
    return true;
  }
  if (d.filePath !== undefined) {
    if (d.dir) fsGo(d.filePath);
    else openFile(d.filePath);
    return true;
  }
  if (d.workspaceRecent !== undefined) {
    const input = $("settingsWorkspace");
    if (input) input.value = d.workspaceRecent;
    return true;
  }
  if (d.sessionSearch !== undefined) {
    closeModal();
    openSession(d.sessionSearch);
    return true;
  }
  if (d.session !== undefined) {
    openSession(d.session);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Start: the pure helpers are reachable from tests through window.VELK.

window.VELK = {
  S,
  esc,
  basename,
  displayTitle,
  modelLabel,
  fmtBytes,
  timeAgo,
  formatTime,
  dateGroup,
  renderMarkdown,
  handleSseFrame,
  parseSseFrame,
  popoverPosition,
  openPopover,
  closePopover,
  toolHint,
  prettyArgs,
  cssEscape,
  api,
  renderAll,
  renderChat,
  themeSet,
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
