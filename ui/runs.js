// Runs as data. A run belongs to VELK, not to this page: it goes on when the page
// leaves its chat or reloads. The open chat's run is followed through one event
// stream (the POST that started it, or an attachment that replays what came before);
// the other chats' runs are known from the page-wide event stream, which keeps the
// sidebar's marks, the tab title's count, the toasts and the desktop notifications.
// Each change names the regions it touched; the chat draws streamed text from the
// messages this module fills.
import { $, adoptSession, invalidate, normalizeSession, S, sessionChanged, sessionSets, sessionTicket, setSession, storageGet, storageSet } from './state.js';
import { api, errorText, parseBody, parseSseFrame, sessionPath, TOKEN } from './api.js';
import { closeModal, toast } from './overlay.js';
import { displayTitle } from './text.js';
import { autoGrow } from './view.js';
import { loadCheckpoints, loadSessions, newDraft, onChatChange, openSession, refreshSummary, sessionEntry } from './sessions.js';

export function sendCurrent() {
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
  invalidate('composer');
  submitMessage(text, attachments);
}

function localId() {
  const hex = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, '0')).join('');
  return `local-${Date.now()}-${hex}`;
}

// The open chat's run starts (sent, regenerated, or found running): a new stream
// number, so that events of a stream left behind are not applied.
function beginRun() {
  S.running = true;
  S.callsSeen = new Set();
  S.permissionCall = null;
  S.permissionAsk = null;
  S.stopping = false;
  S.streamingId = null;
  lastSeq = 0;
  return ++S.runSeq;
}

async function submitMessage(text, attachments) {
  const run = beginRun();
  invalidate('composer');
  const body = JSON.stringify({ text, attachments });
  if (!S.session) {
    let s;
    try {
      s = await api('/api/sessions', { method: 'POST' });
    } catch (e) {
      if (S.runSeq === run) {
        S.running = false;
        S.attachments = attachments;
      }
      invalidate('composer');
      toast(e.message, 'error');
      return;
    }
    loadSessions();
    if (S.runSeq !== run) {
      // Another chat was opened while this one was being made: the message still goes
      // out, and its run is followed from the chat list.
      if (s?.id) postAndLeave(sessionPath(s.id, '/messages'), body);
      return;
    }
    s.messages = [];
    normalizeSession(s);
    setSession(s);
    storageSet('velk.session', s.id);
  }
  S.session.messages.push({ id: localId(), role: 'user', content: text, attachments, created: new Date().toISOString() });
  sessionChanged();
  markRun(S.session.id, 'running');
  S.followEnd = true;
  invalidate();
  await followRun(run, S.session.id, sessionPath(S.session.id, '/messages'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  });
}

// Starts a run without following it: the request is left once VELK has taken it.
async function postAndLeave(url, body) {
  const ctrl = new AbortController();
  try {
    const res = await fetch(url, { method: 'POST', headers: { 'X-VELK-Token': TOKEN, 'Content-Type': 'application/json' }, body, signal: ctrl.signal });
    if (!res.ok) toast(errorText(parseBody(await res.text()), res.status), 'error');
  } catch {
    /* the chat list tells how it went */
  }
  ctrl.abort();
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
  const run = beginRun();
  markRun(S.session.id, 'running');
  invalidate();
  followRun(run, S.session.id, sessionPath(S.session.id, '/regenerate'), { method: 'POST' });
}

// The id of the last event the open chat's stream carried: a stream cut before its
// end is attached again after it.
let lastSeq = 0;

// Reads one event stream of the open chat's run and applies its events. `ended`: the
// run's final event came; `closed`: the stream's own end ("end", or no run: 204).
async function readRun(run, url, init) {
  const ctrl = new AbortController();
  // A stop asked for while the chat was still being created had no request to abort:
  // this run is over before its request goes out.
  if (S.stopping || S.runSeq !== run) ctrl.abort();
  else S.abort = ctrl;
  const r = { ended: false, closed: false, failed: false };
  try {
    const res = await fetch(url, { ...init, headers: { 'X-VELK-Token': TOKEN, ...(init.headers || {}) }, signal: ctrl.signal });
    if (res.status === 204) {
      r.closed = true;
      return r;
    }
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
        if (S.runSeq !== run) continue;
        const parsed = parseSseFrame(frame);
        if (!parsed) continue;
        if (parsed[2] !== null && parsed[2] > lastSeq) lastSeq = parsed[2];
        if (parsed[0] === 'end') r.closed = true;
        if (applyEvent(parsed[0], parsed[1])) r.ended = true;
      }
    }
  } catch (e) {
    r.failed = true;
    if (e.name !== 'AbortError' && !S.stopping && S.runSeq === run) toast(e.message || 'Run failed', 'error');
  } finally {
    if (S.abort === ctrl) S.abort = null;
  }
  return r;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Follows the open chat's run to its end: the first stream, then, when a stream is cut
// before its end (a reader that fell behind, a dropped connection), attachments after
// the last event seen.
async function followRun(run, sid, url, init) {
  let r = await readRun(run, url, init);
  for (let tries = 1; !r.closed && !r.ended && !r.failed && tries <= 5 && S.runSeq === run && !S.stopping; tries++) {
    await sleep(200 * tries);
    if (S.runSeq !== run) return;
    r = await readRun(run, sessionPath(sid, `/events?after=${lastSeq}`), { method: 'GET' });
  }
  await endRun(run, r.ended);
}

// Attaches to the run of the chat just opened: what came before is replayed, then it
// is followed live. With no run in progress the chat stays as loaded.
function attachRun(sid) {
  const run = beginRun();
  invalidate('composer', 'chat');
  followRun(run, sid, sessionPath(sid, '/events?after=0'), { method: 'GET' });
}

// The end of the open chat's stream, however it came.
async function endRun(run, ended) {
  // A run that a forced stop already closed, and that another run has replaced, leaves
  // the page alone.
  if (S.runSeq !== run) return;
  S.running = false;
  S.stopping = false;
  S.streamingId = null;
  S.abort = null;
  S.permissionAsk = null;
  S.permissionCall = null;
  const sid = S.session?.id;
  if (sid && (S.runStates[sid] === 'running' || S.runStates[sid] === 'waiting')) markRun(sid, null);
  invalidate('composer', 'permission');
  if (!ended) {
    // Drop the streaming marks now: the reload may fail (VELK gone) and leave them.
    invalidate('chat');
    await refreshSession();
  } else {
    invalidate();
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
      S.abort?.abort();
      S.running = false;
      S.stopping = false;
      S.streamingId = null;
      S.permissionAsk = null;
      S.runSeq++;
      invalidate();
      refreshSession().then(loadCheckpoints);
    }
  }, 1800);
}

// ---------------------------------------------------------------- changing chats

// What a chat keeps while another is open: its waiting photos and whether its run is
// being stopped. The draft (no chat yet) keeps them under ''.
const parked = new Map();

function leaveChat() {
  const key = S.session?.id ?? '';
  if (S.attachments.length || S.stopping) parked.set(key, { attachments: S.attachments, stopping: S.stopping && S.running });
  else parked.delete(key);
  // The stream is left, not the run: it goes on in VELK.
  S.abort?.abort();
  S.abort = null;
  S.runSeq++;
  S.running = false;
  S.stopping = false;
  S.streamingId = null;
  S.permissionCall = null;
  S.permissionAsk = null;
  // The permission dialog belongs to the chat left; its request waits there, unanswered.
  if (S.pendingPermission) {
    S.pendingPermission = null;
    closeModal();
  }
  S.attachments = [];
  S.uploading = 0;
}

function enterChat(session) {
  const key = session?.id ?? '';
  const kept = parked.get(key);
  parked.delete(key);
  S.attachments = kept?.attachments || [];
  if (!session) return;
  const mark = S.runStates[session.id];
  if (mark === 'unread' || mark === 'failed') markRun(session.id, null);
  if (mark === 'running' || mark === 'waiting') {
    attachRun(session.id);
    S.stopping = !!kept?.stopping;
  }
}

onChatChange(leaveChat, enterChat);

// An uploaded photo joins the chat it was chosen in, open or not (key: the chat's id,
// '' for the draft).
export function keepAttachment(key, record) {
  if ((S.session?.id ?? '') === key) {
    S.attachments.push(record);
    return;
  }
  const kept = parked.get(key) || { attachments: [], stopping: false };
  kept.attachments.push(record);
  parked.set(key, kept);
}

// ---------------------------------------------------------------- every chat's run

// S.runStates: chat id -> "running", "waiting" (a permission request is open),
// "unread" (finished while not open) or "failed" (failed while not open).
function markRun(sid, state) {
  if (!sid) return;
  const was = S.runStates[sid];
  if (state) S.runStates[sid] = state;
  else delete S.runStates[sid];
  if (was !== state && (SEEN_LATER.has(was) || SEEN_LATER.has(state))) keepMarks();
  invalidate('sidebar', 'shell');
}

// The marks that wait for the user to open the chat ("unread", "failed") outlive a
// reload and are shared by the page's tabs, through the browser's storage.
const SEEN_LATER = new Set(['unread', 'failed']);
const MARKS_KEY = 'velk.run-marks';
const MAX_MARKS = 200;

function keepMarks() {
  const kept = Object.entries(S.runStates).filter(([, st]) => SEEN_LATER.has(st));
  storageSet(MARKS_KEY, JSON.stringify(Object.fromEntries(kept.slice(-MAX_MARKS))));
}

// Takes the stored marks: those of chats that now run keep their live state.
function takeMarks() {
  let stored = {};
  try {
    const v = JSON.parse(storageGet(MARKS_KEY, '{}'));
    if (v && typeof v === 'object' && !Array.isArray(v)) stored = v;
  } catch {
    /* unreadable: no marks */
  }
  for (const [sid, st] of Object.entries(S.runStates)) if (SEEN_LATER.has(st) && stored[sid] !== st) delete S.runStates[sid];
  for (const [sid, st] of Object.entries(stored)) {
    if (typeof sid === 'string' && SEEN_LATER.has(st) && !S.runStates[sid] && sid !== S.session?.id) S.runStates[sid] = st;
  }
  invalidate('sidebar', 'shell');
}

takeMarks();
window.addEventListener('storage', (e) => {
  if (e.key === MARKS_KEY) takeMarks();
});

// How many chats wait for the user: the tab's title counts them.
// Only chats in the list count (a stored mark may name a chat deleted meanwhile).
export function waitingCount() {
  const listed = new Set((S.sessions || []).map((s) => s.id));
  return Object.entries(S.runStates).filter(([sid, st]) => (st === 'waiting' || st === 'unread' || st === 'failed') && listed.has(sid)).length;
}

// Toasts that ask for a chat's permission request, by chat: they go when it is answered.
const askToasts = new Map();

function dropAskToast(sid) {
  askToasts.get(sid)?._dismiss?.();
  askToasts.delete(sid);
}

function chatTitle(sid) {
  return displayTitle(sessionEntry(sid)?.title || '');
}

export function notifyEnabled() {
  return storageGet('velk.notify', '0') === '1';
}

// A desktop notification while the tab is hidden, when the user asked for them.
function notify(sid, text) {
  if (!notifyEnabled() || !document.hidden || typeof Notification !== 'function' || Notification.permission !== 'granted') return;
  try {
    const n = new Notification(`VELK · ${chatTitle(sid)}`, { body: text, tag: `velk-${sid}` });
    n.onclick = () => {
      window.focus();
      n.close();
      openSession(sid);
    };
  } catch {
    /* notifications unavailable here */
  }
}

function pageEvent(name, ev) {
  if (!ev || typeof ev !== 'object') return;
  if (name === 'runs') return takeRuns(Array.isArray(ev.runs) ? ev.runs : []);
  if (name === 'sessions') return sessionsChanged(ev);
  if (name !== 'run' || typeof ev.session_id !== 'string') return;
  const sid = ev.session_id;
  const open = S.session?.id === sid;
  switch (ev.state) {
    case 'started':
      markRun(sid, 'running');
      // Started from another tab: this one follows it too.
      if (open && !S.running) attachRun(sid);
      break;
    case 'waiting':
      markRun(sid, 'waiting');
      if (!open) {
        dropAskToast(sid);
        const el = toast(`“${chatTitle(sid)}” needs your permission`, '', { sticky: true, button: { label: 'Open', session: sid } });
        if (el) askToasts.set(sid, el);
      }
      notify(sid, 'Needs your permission');
      break;
    case 'running':
      markRun(sid, 'running');
      dropAskToast(sid);
      break;
    case 'finished':
    case 'stopped':
    case 'failed': {
      dropAskToast(sid);
      const unread = ev.state === 'finished' ? 'unread' : ev.state === 'failed' ? 'failed' : null;
      markRun(sid, open ? null : unread);
      if (ev.state !== 'stopped') notify(sid, ev.state === 'failed' ? 'The run failed' : 'Finished');
      break;
    }
    default:
      break;
  }
}

// The runs in progress as VELK lists them (when the page-wide stream opens): marks of
// runs that ended meanwhile go, and the open chat is followed if it runs.
function takeRuns(list) {
  const live = new Map();
  for (const r of list) if (r && typeof r.session_id === 'string') live.set(r.session_id, r.state === 'waiting' ? 'waiting' : 'running');
  for (const [sid, st] of Object.entries(S.runStates)) {
    if ((st === 'running' || st === 'waiting') && !live.has(sid)) markRun(sid, S.session?.id === sid ? null : 'unread');
  }
  for (const [sid, st] of live) markRun(sid, st);
  const open = S.session?.id;
  if (open && live.has(open) && !S.running) attachRun(open);
}

// Another tab (or this one) changed the chat list: it is asked for again, at most a
// few times a second.
let listTimer = null;

function sessionsChanged(ev) {
  const sid = typeof ev.session_id === 'string' ? ev.session_id : '';
  if (ev.change === 'deleted' && sid) {
    markRun(sid, null);
    dropAskToast(sid);
    parked.delete(sid);
  }
  if (listTimer) return;
  listTimer = setTimeout(async () => {
    listTimer = null;
    await loadSessions();
    const open = S.session?.id;
    if (!open) return;
    const entry = (S.sessions || []).find((s) => s.id === open);
    if (entry && entry.title !== S.session.title) {
      S.session.title = entry.title;
      invalidate('shell');
    }
  }, 250);
  // Deleted elsewhere (another tab): this tab leaves it too.
  if (ev.change === 'deleted' && sid && S.session?.id === sid && S.deletingId !== sid) {
    toast('This chat was deleted');
    newDraft({ silent: true });
  }
}

// The runs in progress, asked once at the start (the page-wide stream repeats them).
export async function loadRuns() {
  try {
    const res = await api('/api/runs');
    takeRuns(Array.isArray(res.runs) ? res.runs : []);
  } catch {
    /* the page-wide stream brings them */
  }
}

// The page-wide event stream, for as long as the page lives; reconnected after a
// pause when it ends.
export async function watchRuns() {
  let pause = 1000;
  for (;;) {
    if (S.quit) return;
    let opened = false;
    try {
      const res = await fetch('/api/events', { headers: { 'X-VELK-Token': TOKEN } });
      if (res.ok && res.body) {
        opened = true;
        const reader = res.body.getReader();
        const decoder = new TextDecoder();
        let buf = '';
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += decoder.decode(value, { stream: true });
          let cut;
          while ((cut = buf.indexOf('\n\n')) >= 0) {
            const parsed = parseSseFrame(buf.slice(0, cut));
            buf = buf.slice(cut + 2);
            if (parsed) pageEvent(parsed[0], parsed[1]);
          }
        }
      }
    } catch {
      /* VELK is gone or restarting: try again below */
    }
    pause = opened ? 1000 : Math.min(pause * 2, 15000);
    await sleep(pause);
  }
}

// Reloads the open session as stored. An answer that comes after the run went on is
// dropped, but its todo list is still the newest there is (no run event carries the
// list), unless the session was replaced or a later reload brought one.
let todosSeq = 0;

export async function refreshSession() {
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
    invalidate();
    loadSessions();
  } else if (ticket.sets === sessionSets && S.session?.id === id && seq === todosSeq) {
    S.session.todos = s.todos;
    invalidate('workspace');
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

// The messages whose text or reasoning grew since the chat last drew them: the chat
// redraws only those (takeStreamed), once a frame, however many pieces arrived.
let grown = { text: new Set(), reasoning: new Set() };

export function takeStreamed() {
  const g = grown;
  grown = { text: new Set(), reasoning: new Set() };
  return g;
}

// Applies one event of the open chat's run; true for its final event ("done").
export function handleSseFrame(frame) {
  const parsed = parseSseFrame(frame);
  return parsed ? applyEvent(parsed[0], parsed[1]) : false;
}

function applyEvent(name, ev) {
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
      invalidate('chat');
      return false;
    }
    case 'session':
      if (ev.title && S.session) {
        S.session.title = ev.title;
        invalidate('shell', 'sidebar');
        loadSessions();
      }
      return false;
    case 'assistant':
      if (!ev.id || !msgs) return false;
      S.streamingId = ev.id;
      if (!findMessage(ev.id)) msgs.push({ id: ev.id, role: 'assistant', content: '', reasoning: '', created: new Date().toISOString() });
      S.followEnd = true;
      invalidate('chat');
      return false;
    case 'delta': {
      const m = findMessage(ev.id);
      if (!m) return false;
      m.content = (m.content || '') + String(ev.text ?? '');
      grown.text.add(m.id);
      invalidate('stream');
      return false;
    }
    case 'reasoning': {
      const m = findMessage(ev.id);
      if (!m) return false;
      m.reasoning = (m.reasoning || '') + String(ev.text ?? '');
      grown.reasoning.add(m.id);
      invalidate('stream');
      return false;
    }
    case 'assistant_done': {
      if (!ev.id || !msgs) return false;
      const i = msgs.findIndex((m) => m.id === ev.id);
      if (i >= 0) msgs[i] = ev;
      else msgs.push(ev);
      S.streamingId = null;
      invalidate('chat');
      return false;
    }
    case 'tool': {
      const call = ev.call;
      if (!call || !call.id || !msgs) return false;
      const assistants = msgs.filter((m) => m.role === 'assistant');
      const target =
        [...assistants].reverse().find((m) => (m.tool_calls || []).some((c) => c.id === call.id)) || assistants[assistants.length - 1];
      if (target) upsertCall(target, call);
      S.callsSeen.add(call.id);
      S.lastCall = call.id;
      invalidate('chat');
      return false;
    }
    case 'tool_result': {
      const call = ev.call;
      if (call?.name === 'update_todos') refreshSession();
      const m = findMessage(ev.message_id);
      if (m && call && call.id) upsertCall(m, call);
      invalidate('chat');
      return false;
    }
    case 'compaction':
      if (ev.session_id) refreshSummary(ev.session_id);
      return false;
    case 'permission':
      // The run asks before it carries out the call it announced last.
      S.permissionCall = S.lastCall ?? null;
      S.permissionAsk = ev;
      invalidate('permission', 'chat');
      return false;
    case 'permission_resolved':
      // Answered here or in another tab (or given up): the dialog goes.
      if (S.permissionAsk && S.permissionAsk.id === ev.id) {
        S.permissionAsk = null;
        S.permissionCall = null;
        invalidate('permission', 'chat');
      }
      return false;
    case 'snapshot':
      takeSnapshot(ev);
      return false;
    case 'done':
      if (ev.session && typeof ev.session === 'object') setSession(normalizeSession(ev.session));
      S.streamingId = null;
      S.running = false;
      invalidate();
      loadSessions();
      return true;
    case 'error':
      // A run the user is stopping ends with the error its cancel caused (an answer cut
      // before its first word is empty): that is no failure to report.
      if (!S.stopping) toast(ev.message || 'Run failed', 'error');
      S.running = false;
      S.streamingId = null;
      invalidate('composer', 'chat');
      return false;
    default:
      return false;
  }
}

// A replay that starts from a snapshot: the session as stored, the message being
// streamed and the open permission request stand for every event before it.
function takeSnapshot(ev) {
  if (ev.session && typeof ev.session === 'object' && ev.session.id === S.session?.id) {
    const s = normalizeSession(ev.session);
    // Messages sent from this page and not yet stored stay until their event comes.
    const local = (S.session?.messages || []).filter((m) => String(m.id).startsWith('local-'));
    s.messages = s.messages.concat(local.filter((m) => !s.messages.some((x) => x.role === 'user' && x.content === m.content)));
    setSession(s);
  }
  const msgs = S.session?.messages;
  if (!msgs) return;
  // Calls the run has begun are not told again: those not finished count as begun.
  for (const m of msgs) for (const c of m.tool_calls || []) if (c?.id && c.status !== 'done' && c.status !== 'error') S.callsSeen.add(c.id);
  const m = ev.message;
  if (m && typeof m === 'object' && m.id) {
    const at = msgs.findIndex((x) => x.id === m.id);
    const streamed = { id: m.id, role: 'assistant', content: String(m.content ?? ''), reasoning: String(m.reasoning ?? ''), created: new Date().toISOString() };
    if (at >= 0) msgs[at] = { ...msgs[at], content: streamed.content, reasoning: streamed.reasoning };
    else msgs.push(streamed);
    S.streamingId = m.id;
  } else {
    S.streamingId = null;
  }
  S.permissionAsk = ev.permission && typeof ev.permission === 'object' ? ev.permission : null;
  S.permissionCall = S.permissionAsk ? lastOpenCall(msgs) : null;
  S.followEnd = true;
  invalidate();
  invalidate('permission');
}

// The last call of the chat that has no result yet: the one a permission request is about.
function lastOpenCall(msgs) {
  for (let i = msgs.length - 1; i >= 0; i--) {
    const calls = msgs[i].tool_calls || [];
    for (let k = calls.length - 1; k >= 0; k--) if (calls[k]?.id && calls[k].status !== 'done' && calls[k].status !== 'error') return calls[k].id;
  }
  return null;
}

export const actions = {
  'regenerate-message': () => regenerateMessage(),
  stop: (el, e) => {
    // The send button turns into the stop button under the pointer: the second
    // click of a double click on send must not stop the run it just started.
    if (e?.detail > 1) return;
    return stopRun();
  },
};
