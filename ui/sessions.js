// The chats as data: the list (paged), opening a chat or a new draft, renaming,
// deleting and exporting, and what the server knows about the open chat beside its
// messages (the messages a rewind can go back to, the standing permissions).
import { adoptSession, invalidate, normalizeSession, S, sessionTicket, setSession, storageRemove, storageSet } from './state.js';
import { api, chatApiPath, saveBlobAs, sessionPath, TOKEN } from './api.js';
import { toast } from './overlay.js';
import { closeMobileSidebar, focusPrompt } from './view.js';
import { loadFs } from './prefs.js';

// The server answers the newest hundred chats first; older ones come a page at a
// time when the list is scrolled to its end.
const FIRST_PAGE = 100;
const OLDER_PAGE = 100;

// The list's order: newer first, and for equal times the greater id first.
function listedAfter(s, last) {
  const a = Date.parse(s.updated);
  const b = Date.parse(last.updated);
  return a < b || (a === b && s.id < last.id);
}

export async function loadSessions() {
  try {
    const res = await api('/api/sessions');
    const first = Array.isArray(res.sessions) ? res.sessions : [];
    // Older chats loaded before stay below the fresh first page.
    const last = first[first.length - 1];
    const ids = new Set(first.map((s) => s.id));
    const older = first.length < FIRST_PAGE ? [] : (S.sessions || []).filter((s) => !ids.has(s.id) && listedAfter(s, last));
    S.sessions = first.concat(older);
    S.sessionsMore = first.length >= FIRST_PAGE && (older.length === 0 || S.sessionsMore);
  } catch (e) {
    S.sessions = [];
    S.sessionsMore = false;
    toast(e.message, 'error');
  }
  invalidate('sidebar', 'shell');
}

// The next page of older chats; true when one was asked for.
export async function loadOlderSessions() {
  const last = S.sessions[S.sessions.length - 1];
  if (S.sessionsLoading || !S.sessionsMore || !last) return false;
  S.sessionsLoading = true;
  invalidate('sidebar');
  try {
    const q = `?limit=${OLDER_PAGE}&before=${encodeURIComponent(last.updated)}&before_id=${encodeURIComponent(last.id)}`;
    const res = await api('/api/sessions' + q);
    const page = Array.isArray(res.sessions) ? res.sessions : [];
    const ids = new Set(S.sessions.map((s) => s.id));
    S.sessions = S.sessions.concat(page.filter((s) => !ids.has(s.id)));
    S.sessionsMore = page.length >= OLDER_PAGE;
  } catch (e) {
    toast(e.message, 'error');
  } finally {
    S.sessionsLoading = false;
  }
  invalidate('sidebar');
  return true;
}

export function sessionEntry(id) {
  return (S.sessions || []).find((s) => s.id === id) || (S.session && S.session.id === id ? S.session : null);
}

// What else happens when the open chat changes: runs.js leaves the stream of the chat
// left (its run goes on) and follows the run of the chat opened, if it has one.
const chatHooks = { leave: () => {}, enter: () => {} };

export function onChatChange(leave, enter) {
  chatHooks.leave = leave;
  chatHooks.enter = enter;
}

export function newDraft({ silent } = {}) {
  openSeq++;
  chatHooks.leave();
  setSession(null);
  S.streamingId = null;
  storageRemove('velk.session');
  chatHooks.enter(null);
  invalidate();
  closeMobileSidebar();
  if (!silent) focusPrompt();
}

// A chat is opened with its last messages only (what the reader sees first); a longer
// one gets the rest from a second request once the first is on the screen. theme.js
// asks for the chat opened last with the same count.
const OPEN_LAST = 120;

let openSeq = 0;

export async function openSession(id, { silent } = {}) {
  if (!id) return;
  // The chat the user asked for last wins: an earlier click's late answer is dropped.
  const seq = ++openSeq;
  let session;
  try {
    session = await api(chatApiPath(id) + '?last=' + OPEN_LAST);
  } catch (e) {
    if (seq === openSeq) toast(e.message, 'error');
    return;
  }
  if (seq !== openSeq) return;
  normalizeSession(session);
  chatHooks.leave();
  setSession(session);
  storageSet('velk.session', session.id || id);
  S.streamingId = null;
  chatHooks.enter(session);
  invalidate();
  closeMobileSidebar();
  if (S.workspaceOpen) loadFs('.');
  if (!silent) focusPrompt();
  loadCheckpoints();
  loadRules();
  if (session.messages.length >= OPEN_LAST) loadEarlier(session);
}

async function loadEarlier(part) {
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  if (S.session !== part) return;
  const ticket = sessionTicket();
  let full;
  try {
    full = normalizeSession(await api(chatApiPath(part.id)));
  } catch (e) {
    if (S.session === part) toast(e.message, 'error');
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
    S.chatEarlier = { sid: full.id, added: -1 };
    invalidate();
    return;
  }
  const earlier = full.messages.slice(0, at);
  part.messages = earlier.concat(part.messages);
  // The messages on the screen keep their places: the earlier ones join in front.
  S.chatEarlier = { sid: part.id, added: earlier.filter((m) => m.role !== 'tool').length };
  invalidate('chat');
}

// Deletes a chat; the open one gives way to the newest remaining chat, or a draft.
export async function removeSession(id) {
  // A running chat is stopped first (its run would otherwise go on saving).
  S.deletingId = id;
  const st = S.runStates[id];
  if (st === 'running' || st === 'waiting' || (S.running && S.session?.id === id)) {
    await api(sessionPath(id, '/cancel'), { method: 'POST' });
  }
  await api(chatApiPath(id), { method: 'DELETE' });
  if (S.session && S.session.id === id) {
    chatHooks.leave();
    setSession(null);
    storageRemove('velk.session');
  }
  delete S.runStates[id];
  await loadSessions();
  if (!S.session) {
    if (S.sessions && S.sessions.length) await openSession(S.sessions[0].id, { silent: true });
    else newDraft({ silent: true });
  } else {
    invalidate();
  }
}

// Renames a chat; the answer is the title as stored.
export async function renameSession(id, title) {
  const answer = await api(chatApiPath(id), { method: 'PATCH', body: JSON.stringify({ title }) });
  const stored = (answer && answer.title) || title;
  if (S.session && S.session.id === id) S.session.title = stored;
  loadSessions();
  invalidate('shell');
  return stored;
}

// Asks VELK to summarise the chat so far: later requests carry the summary in place
// of the earlier messages, which stay readable in the chat.
export async function compactSession(id) {
  id = id || (S.session && S.session.id);
  if (!id) return;
  try {
    const answer = await api(chatApiPath(id) + '/compact', { method: 'POST', body: '{}' });
    if (S.session && S.session.id === id) {
      S.session.summary = answer.summary;
      invalidate('chat');
    }
    toast('Conversation compacted');
  } catch (err) {
    toast((err && err.message) || 'Compacting failed', 'error');
  }
}

// A run summarised the open chat's start: the divider moves to where it now begins.
export async function refreshSummary(id) {
  try {
    const s = await api(chatApiPath(id) + '?last=1');
    if (S.session && S.session.id === id) {
      S.session.summary = s.summary || null;
      invalidate('chat');
    }
  } catch {
    /* the divider shows after the next reload */
  }
}

export async function exportSession(id) {
  id = id || (S.session && S.session.id);
  if (!id) {
    toast('No chat to export', 'error');
    return;
  }
  try {
    const res = await fetch(chatApiPath(id) + '/export', { headers: { 'X-VELK-Token': TOKEN } });
    if (!res.ok) throw new Error('Export failed');
    saveBlobAs(await res.blob(), 'velk-' + id + '.md');
  } catch {
    toast('Export failed', 'error');
  }
}

// ---------------------------------------------------------------- rewind checkpoints

let checkpointSeq = 0;

export function hasCheckpoint(id) {
  const c = S.checkpoints;
  return !!c && c.sid === S.session?.id && c.map.has(id);
}

// Learns which user messages of the open session have file changes to undo. Asked when
// a session opens and after a run or a rewind, never in between; a failed request only
// means that no rewind action is offered.
export async function loadCheckpoints() {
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
  invalidate('chat');
}

// ---------------------------------------------------------------- standing permissions

// Asks for the open chat's rules (allowed for the whole chat) and redraws their count.
export async function loadRules() {
  const sid = S.session?.id;
  if (!sid) {
    S.rules = null;
    invalidate('rules');
    return;
  }
  try {
    const res = await api(chatApiPath(sid) + '/permissions');
    if (S.session?.id === sid) S.rules = { sid, list: Array.isArray(res.rules) ? res.rules : [] };
  } catch {
    if (S.session?.id === sid) S.rules = { sid, list: [] };
  }
  invalidate('rules');
}

export async function revokeRules() {
  const sid = S.session?.id;
  if (!sid) return;
  try {
    await api(chatApiPath(sid) + '/permissions', { method: 'DELETE' });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  if (S.session?.id === sid) S.rules = { sid, list: [] };
  invalidate('rules');
  toast('Permissions revoked');
}
