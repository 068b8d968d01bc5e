// The page's shared state: `S`, the storage keys, the bookkeeping the panels share,
// the one place that replaces the open session, and the view scheduler. Every module
// reads and changes `S` through this module; an answer that would replace the open
// session goes through adoptSession, which drops it when the session changed after it
// was asked for. A change to `S` names the regions it touched (invalidate); the
// scheduler redraws each of them once, in the next frame.
import { THEMES, timeMs } from './text.js';

export function providerName() {
  return 'TOLM';
}

export function keyHint() {
  return S.state?.key_hint || '';
}

export function keyPageURL() {
  return S.state?.api_keys_url || 'https://tolm.ai/panel/api';
}

export function docsURL() {
  return S.state?.docs_url || 'https://docs.tolm.ai';
}

export function storageGet(key, fallback) {
  try {
    const v = window.localStorage.getItem(key);
    return v === null ? fallback : v;
  } catch {
    return fallback;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, String(value));
  } catch {
    /* storage unavailable: the default applies next time */
  }
}

export function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* ignored */
  }
}

const storedTheme = storageGet('velk.theme', 'system');

export const S = {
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
  // The tool calls the open run has announced (it carries them out in order), and the
  // one that waits for the user's permission.
  callsSeen: new Set(),
  permissionCall: null,
  // The permission request of the open run that waits for an answer (the dialog
  // shows it), a one-off ask to scroll the chat to its end at its next drawing, and
  // earlier messages just joined in front of the open chat ({sid, added}).
  permissionAsk: null,
  // Every chat's run as far as this page knows: id -> "running", "waiting", "unread"
  // or "failed" (runs.js keeps it).
  runStates: {},
  // The chat this page is deleting: the deletion's own event tells it nothing new.
  deletingId: null,
  followEnd: false,
  chatEarlier: null,
  // The open chat's standing permissions ({sid, list} of {tool, prefix}), the dry-run
  // diffs the permission dialog showed, by tool call id, whether the chat list may
  // have older entries still to load, and the server's last search answer
  // ({q, results}).
  rules: null,
  previews: {},
  sessionsMore: false,
  sessionsLoading: false,
  searchAnswer: null,
};

export const $ = (id) => document.getElementById(id);

// The open session is replaced in one place. Every change to it counts (a run's
// event, a message sent, another chat opened), and an answer that replaces it carries
// a ticket taken when it was asked for: an answer asked for before a change is older
// than what the page shows and is dropped, so a late answer never puts an older copy
// of the chat over a newer one.
let sessionRev = 0;

export let sessionSets = 0;

export function sessionChanged() {
  sessionRev++;
}

export function setSession(s) {
  S.session = s;
  sessionRev++;
  sessionSets++;
}

export function sessionTicket() {
  return { id: S.session?.id ?? null, rev: sessionRev, sets: sessionSets };
}

// Whether nothing changed the open session since the ticket was taken.
function sessionCurrent(ticket) {
  return ticket.rev === sessionRev && (S.session?.id ?? null) === ticket.id;
}

// Puts an answer in place of the open session when nothing changed it since the
// ticket was taken, and the answer is not older than what is shown; false when it
// was dropped.
export function adoptSession(s, ticket) {
  if (!sessionCurrent(ticket)) return false;
  if (S.session && s && S.session.id === s.id && timeMs(s.updated) < timeMs(S.session.updated)) return false;
  setSession(s);
  return true;
}

export function normalizeSession(s) {
  if (!Array.isArray(s.messages)) s.messages = [];
  if (!Array.isArray(s.todos)) s.todos = [];
  return s;
}

// Bookkeeping the panels need beyond S: the newest directory request (late answers
// of older ones are dropped), the text the file preview's Copy button copies, and
// guards against saving or reloading twice at once.
export const panelState = { fsSeq: 0, previewText: "", previewRest: null, saving: false, mcpBusy: false };


// ---------------------------------------------------------------- the view scheduler

// Region name -> its renderer, in the order they are drawn (app.js registers them).
// The chat comes first: it reads the layout (is the view at its end?), which is still
// clean before the other regions change.
const renderers = new Map();
const dirty = new Set();
let queued = false;

export function registerRegion(name, render) {
  renderers.set(name, render);
}

// Marks regions to be redrawn; without names, every region of the application.
export function invalidate(...names) {
  if (!names.length) names = ALL_REGIONS;
  for (const n of names) dirty.add(n);
  if (queued) return;
  queued = true;
  // A hidden tab gets no animation frames: the timer redraws it (its title counts).
  requestAnimationFrame(flush);
  setTimeout(flush, 120);
}

// What renderAll drew: everything but the dialogs, which redraw on their own names.
const ALL_REGIONS = ['chat', 'sidebar', 'shell', 'composer', 'workspace', 'rules'];

// Draws the regions marked so far, now. Code that reads the page right after a change
// (a focus move, a measurement) calls it; otherwise the frame does.
export function flush() {
  queued = false;
  if (!dirty.size) return;
  const names = new Set(dirty);
  dirty.clear();
  for (const [name, render] of renderers) {
    if (!names.has(name)) continue;
    try {
      render(names);
    } catch (e) {
      // One region's fault must not keep the others from drawing.
      setTimeout(() => {
        throw e;
      });
    }
  }
}

// Runs fn when the browser is idle (soon, at the latest).
export const later = (fn) => (window.requestIdleCallback ? requestIdleCallback(fn, { timeout: 200 }) : setTimeout(fn, 16));
