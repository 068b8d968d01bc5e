// A run as data: sending a message, regenerating, reading the run's event stream and
// applying each event to the open session, stopping, and reloading the session when a
// run ends without its final event. Each change names the regions it touched; the
// chat draws streamed text from the messages this module fills.
import { $, adoptSession, invalidate, normalizeSession, S, sessionChanged, sessionSets, sessionTicket, setSession, storageSet } from './state.js';
import { api, errorText, parseBody, parseSseFrame, sessionPath, TOKEN } from './api.js';
import { toast } from './overlay.js';
import { autoGrow } from './view.js';
import { loadCheckpoints, loadSessions } from './sessions.js';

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

async function submitMessage(text, attachments) {
  S.running = true;
  S.callsSeen = new Set();
  S.permissionCall = null;
  S.stopping = false;
  const run = ++S.runSeq;
  invalidate('composer');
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
      invalidate('composer');
      toast(e.message, 'error');
      return;
    }
  }
  S.session.messages.push({ id: localId(), role: 'user', content: text, attachments, created: new Date().toISOString() });
  sessionChanged();
  S.followEnd = true;
  invalidate();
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
  S.callsSeen = new Set();
  S.permissionCall = null;
  S.stopping = false;
  S.streamingId = null;
  const run = ++S.runSeq;
  invalidate();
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
  invalidate('composer');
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
      ctrl?.abort();
      S.running = false;
      S.stopping = false;
      S.streamingId = null;
      S.runSeq++;
      invalidate();
      refreshSession().then(loadCheckpoints);
    }
  }, 1800);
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

export function handleSseFrame(frame) {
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
    case 'permission':
      // The run asks before it carries out the call it announced last.
      S.permissionCall = S.lastCall ?? null;
      S.permissionAsk = ev;
      invalidate('permission', 'chat');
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

export const actions = {
  'regenerate-message': () => regenerateMessage(),
  stop: (el, e) => {
    // The send button turns into the stop button under the pointer: the second
    // click of a double click on send must not stop the run it just started.
    if (e?.detail > 1) return;
    return stopRun();
  },
};
