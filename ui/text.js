// Pure helpers: escaping, names and titles, sizes, times and date groups, tool
// call hints and the place of a popover. Nothing here touches the page or `S`.

const IS_MAC = /Mac|iPhone|iPad|iPod/.test(navigator.platform || navigator.userAgent || '');

export const MOD = IS_MAC ? '⌘' : 'Ctrl';

export const KEY_PREFIX = 'tolm-';

export const DEFAULT_BASE = 'https://api.tolm.ai/v1';

export const THEMES = ['light', 'dark', 'amoled', 'system'];

// The themes as the account menu and the settings page offer them.
export const PANEL_THEMES = [
  { id: 'light', label: 'Light', icon: 'sun' },
  { id: 'dark', label: 'Dark', icon: 'moon' },
  { id: 'amoled', label: 'AMOLED', icon: 'moon' },
  { id: 'system', label: 'System', icon: 'monitor' },
];

export const LEVELS = ['off', 'low', 'medium', 'high', 'max'];

export const MAX_PHOTOS = 4;

export const MiB = 1024 * 1024;

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESC[c]);
}

export function basename(path) {
  const parts = String(path ?? '').replace(/\\/g, '/').split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

export function displayTitle(title) {
  const t = String(title ?? '').trim();
  return !t || t === 'New session' ? 'New Chat' : t;
}

export function modelLabel(id) {
  if (!id) return 'Select model';
  const last = String(id).split('/').pop();
  return last.replace(/[-_]+/g, ' ').replace(/(^|\s)(\S)/g, (m, sp, ch) => sp + ch.toUpperCase());
}

export function fmtBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  if (n < MiB) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / MiB).toFixed(1)} MB`;
}

// Milliseconds since the epoch of a server time (RFC 3339 with up to nine fractional
// digits), a Date or a number; NaN when it is no time at all.
export function timeMs(time) {
  if (time === null || time === undefined || time === '') return NaN;
  if (time instanceof Date) return time.getTime();
  if (typeof time === 'number') return time;
  return Date.parse(String(time).replace(/(\.\d{3})\d+/, '$1'));
}

export function timeAgo(time) {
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

export function formatTime(time) {
  const t = timeMs(time);
  if (!Number.isFinite(t)) return '';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return d.toLocaleTimeString();
  timeFormat ??= new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
  return timeFormat.format(d);
}

export function dateGroup(time) {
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

// Cuts text to `n` code points without splitting a character.
function cutChars(text, n) {
  const chars = Array.from(String(text));
  return chars.length > n ? chars.slice(0, n).join('') : String(text);
}

// Where a popover of size w×h goes for an anchor rectangle in a vw×vh viewport.
export function popoverPosition(a, w, h, vw, vh, opts = {}) {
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

export function cssEscape(value) {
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

export function toolHint(name, args) {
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

export function prettyArgs(args) {
  if (args === undefined || args === null || args === '') return '{}';
  if (typeof args === 'object') return JSON.stringify(args, null, 2);
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return String(args);
  }
}
