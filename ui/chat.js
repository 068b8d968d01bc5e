// The chat view: the messages with their tool cards and reasoning, the welcome
// screen, the text of a streaming answer, scrolling and the jump button. A long chat
// is put in from its end; the rest follows in idle time.
import { $, later, S } from './state.js';
import { attachmentURL } from './api.js';
import { basename, cssEscape, esc, formatTime, LEVELS, modelLabel, prettyArgs, toolHint } from './text.js';
import { markdownToHtml, renderMarkdown } from './markdown.js';
import { icon, markHtml } from './icons.js';
import { copyText } from './overlay.js';
import { diffHtml } from './diff.js';
import { hasCheckpoint } from './sessions.js';
import { takeStreamed } from './runs.js';

// The Copy button of a code block in a message.
export function copyCode(el) {
  copyText(el.closest('.code-block')?.querySelector('pre')?.innerText ?? '');
}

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

// A chat at its end stays at its end: `pinned` says the reader is there. It is set
// when the view reaches the end and by every scroll to the end, and cleared only when
// the reader moves the view away from the end (wheel, touch, keys, the scroll bar):
// the browser moves the view by itself too (keeping what is seen in place while
// earlier messages go in front or placeholders take their real height), and those
// moves say nothing about where the reader wants to be. While it is set, whatever
// changes the height of the chat (a message drawn again, a run's end, earlier messages
// put in front, the font arriving, a narrower window) is followed by a scroll to the end.
let pinned = true;
// Until when a smooth scroll to the end of ours is under way (its steps are not the
// reader's).
let smoothUntil = 0;
// Until when a scroll counts as the reader's: shortly after their last wheel, touch or
// scrolling key, and while a pointer is held on the chat (dragging its scroll bar).
let readerUntil = 0;
let readerHolding = false;
const READER_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

export function nearBottom() {
  return !$('chat') || pinned;
}

export function scrollBottom(smooth = false) {
  const chat = $('chat');
  if (!chat) return;
  pinned = true;
  if (smooth) smoothUntil = performance.now() + 1500;
  chat.scrollTo({ top: chat.scrollHeight, behavior: smooth ? 'smooth' : 'instant' });
  updateJump();
}

// Binds the chat's scrolling once its element exists (the shell is drawn once).
export function bindChat() {
  const chat = $('chat');
  const inner = $('chatInner');
  if (!chat || !inner) return;
  const reader = () => {
    readerUntil = performance.now() + 1000;
    smoothUntil = 0;
  };
  chat.addEventListener('wheel', reader, { passive: true });
  chat.addEventListener('touchmove', reader, { passive: true });
  chat.addEventListener('keydown', (e) => {
    if (READER_KEYS.has(e.key) && !e.target.closest?.('input, textarea, select, [contenteditable]')) reader();
  });
  chat.addEventListener('pointerdown', (e) => {
    if (e.target === chat) readerHolding = true;
  });
  window.addEventListener('pointerup', () => {
    if (readerHolding) reader();
    readerHolding = false;
  });
  chat.addEventListener(
    'scroll',
    () => {
      const d = chatDistance();
      if (d < 2) {
        pinned = true;
        smoothUntil = 0;
      } else if (d > 2 && (readerHolding || performance.now() < readerUntil)) {
        pinned = false;
      }
      updateJump();
    },
    { passive: true },
  );
  if (typeof ResizeObserver === 'function') {
    const follow = new ResizeObserver(() => {
      if (pinned && chatDistance() > 1) chat.scrollTo({ top: chat.scrollHeight, behavior: performance.now() < smoothUntil ? 'smooth' : 'instant' });
      updateJump();
    });
    follow.observe(inner);
    follow.observe(chat);
  }
}

// Whether the jump button shows is read from the layout; asked for several times while
// one event changes the page, it is read once, in the next frame, so a change to a long
// chat is not laid out more than once.
let jumpQueued = false;

export function updateJump() {
  if (jumpQueued) return;
  jumpQueued = true;
  requestAnimationFrame(() => {
    jumpQueued = false;
    $('jumpBottomWrap')?.classList.toggle('show', chatDistance() > 240);
  });
}

export function renderChat() {
  const inner = $('chatInner');
  if (!inner) return;
  const atEnd = nearBottom() || S.followEnd;
  S.followEnd = false;
  const joined = earlierJoined(inner);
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
  // The steps of one answer (assistant messages with only tool messages between them)
  // share the header of the first.
  const part = (i) =>
    i < visible.length
      ? renderMessageOnce(visible[i], visible[i] === last, i > 0 && visible[i].role === 'assistant' && visible[i - 1].role === 'assistant')
      : `<div class="msg assistant waiting"><div class="msg-meta">${markHtml('avatar')}<span class="author">VELK</span>` +
        `<span class="meta-model">${esc(modelLabel(S.state?.model))}</span></div>${WORKING}</div>`;
  patchChat(inner, count, part);
  if (joined && chatShown === joined && joined.from && !joined.filling) fillChat(joined);
  if (atEnd) requestAnimationFrame(() => scrollBottom());
  updateJump();
}

// The HTML of a message is kept with the message and made again only when something it
// is drawn from changed: most renders of a run change one message of a long chat.
const messageHtml = new WeakMap();

function renderMessageOnce(m, isLast, cont) {
  const calls = Array.isArray(m.tool_calls) ? m.tool_calls : [];
  const keys = [
    S.state?.thinking,
    S.state?.model,
    S.state?.show_reasoning,
    m.id === S.streamingId,
    isLast,
    cont,
    m.id,
    m.role,
    m.content,
    m.reasoning,
    m.created,
    m.attachments,
    Array.isArray(m.attachments) ? m.attachments.length : 0,
    // The rewind action: whether it is offered, and whether a run disables it.
    m.role === 'user' && hasCheckpoint(m.id) ? (S.running ? 'run' : 'idle') : '',
    summaryAfter(m),
  ];
  for (const c of calls) keys.push(c, c?.name, c?.arguments, callState(c), c?.result, c?.error);
  const kept = messageHtml.get(m);
  if (kept && kept.keys.length === keys.length && kept.keys.every((k, i) => k === keys[i])) return kept.html;
  const html = renderMessage(m, isLast, cont);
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
  // Another chat opens at its end.
  if (chatShown?.sid !== sid) pinned = true;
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

function renderMessage(m, isLast, cont) {
  let html = '';
  if (m.role === 'user') html = renderUserMessage(m);
  else if (m.role === 'assistant') html = renderAssistantMessage(m, isLast, cont);
  const summary = summaryAfter(m);
  return summary ? html + summaryHtml(summary) : html;
}

// The summary text when the model's view of the chat starts after this message.
function summaryAfter(m) {
  const sum = S.session?.summary;
  return sum && sum.covered_through && sum.covered_through === m.id ? String(sum.text || '') : '';
}

// Where a summary took over: the messages above stay readable, the model sees the
// summary in their place.
function summaryHtml(text) {
  return `<div class="summary-divider" data-summary><details><summary><span class="summary-rule"></span>`
    + `<span class="summary-label">Earlier messages summarised</span><span class="summary-rule"></span></summary>`
    + `<div class="summary-text md">${renderMarkdown(text)}</div></details></div>`;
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

// cont: the message goes on the answer of the assistant message before it (a step
// after tool calls), and is drawn under that message's header.
function renderAssistantMessage(m, isLast, cont) {
  const streaming = m.id === S.streamingId;
  const level = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const id = esc(m.id);
  let html = `<div class="msg assistant${cont ? ' cont' : ''}" data-id="${id}">`;
  if (!cont) {
    html += `<div class="msg-meta">${markHtml('avatar')}<span class="author">VELK</span>`;
    html += `<span class="meta-model">${esc(modelLabel(S.state?.model))}</span>`;
    if (level !== 'off') html += `<span class="level-tag">${esc(level)}</span>`;
    html += streaming ? '<span class="meta-status">streaming</span>' : `<span class="meta-time">${esc(formatTime(m.created))}</span>`;
    html += '</div>';
  }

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
  else if (!calls.length) html += '<div class="no-response">No response.</div>';
  if (calls.length) html += `<div class="tool-stack">${calls.map(renderTool).join('')}</div>`;
  // A step of tool calls alone has nothing to copy; the last one can still be regenerated.
  if (!streaming && (m.content || isLast)) {
    html += `<div class="msg-actions"><button type="button" class="icon-btn sm" data-action="copy-message" data-id="${id}" title="Copy response">${icon('copy', 14)}</button>`;
    if (isLast) html += `<button type="button" class="icon-btn sm" data-action="regenerate-message" data-id="${id}" title="Regenerate">${icon('refresh', 14)}</button>`;
    html += '</div>';
  }
  return html + '</div>';
}

// What a tool card shows: "done" and "error" as stored. During a run, only the call the
// run is carrying out is "running"; the one that waits for the user's permission and
// those the run has not reached yet are "waiting".
function callState(call) {
  if (call?.status === 'error') return 'error';
  if (call?.status === 'done') return 'done';
  if (!S.running) return 'running';
  return call?.id && call.id !== S.permissionCall && S.callsSeen.has(call.id) ? 'running' : 'waiting';
}

function renderTool(call) {
  const status = callState(call);
  const hint = toolHint(call.name, call.arguments);
  let html = `<details class="tool-card ${status}"${status === 'done' ? '' : ' open'}><summary>`;
  html += icon(call.name === 'run_command' ? 'terminal' : 'wrench', 14);
  html += `<span class="tool-name">${esc(call.name)}</span>`;
  if (hint) html += `<span class="tool-hint" title="${esc(hint)}">${esc(hint)}</span>`;
  const mark = status === 'running' ? '<span class="spinner"></span>' : status === 'waiting' ? icon('clock', 12) : '';
  html += `<span class="tool-status">${mark}${status}</span></summary>`;
  html += `<div class="tool-body"><pre class="tool-args">${esc(prettyArgs(call.arguments))}</pre>`;
  if (call.error) html += `<pre class="tool-result error">${esc(call.error)}</pre>`;
  else if (call.result) html += `<pre class="tool-result">${esc(call.result)}</pre>`;
  // A finished file change keeps the diff its permission dialog showed, folded.
  const diff = status === 'done' && S.previews[call.id]?.diff;
  if (diff) html += `<details class="tool-diff"><summary>Diff</summary><div class="diff-view">${diffHtml(diff)}</div></details>`;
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

// The stream region: the messages whose text or reasoning grew since the last frame.
// Only the Markdown element (or reasoning body) of each is drawn again; a message not
// on the page yet makes the whole chat draw.
function renderStream(names) {
  const grown = takeStreamed();
  // The whole chat was just drawn from the same messages.
  if (names.has('chat')) return;
  const find = (id) => S.session?.messages.find((m) => m.id === id);
  let whole = false;
  for (const id of grown.text) {
    const m = find(id);
    if (!m) continue;
    const el = streamTarget(id);
    if (el) {
      followStream();
      showStreamed(el, m.content || '', m.id === S.streamingId ? CARET : '');
    } else {
      whole = true;
      S.followEnd = true;
    }
  }
  for (const id of grown.reasoning) {
    const m = find(id);
    if (!m) continue;
    const body = document.querySelector(`#chatInner .reasoning-body[data-id="${cssEscape(id)}"]`);
    if (body) {
      body.textContent = m.reasoning;
      body.scrollTop = body.scrollHeight;
    } else {
      whole = true;
    }
  }
  if (whole) renderChat();
}

// A chat's earlier messages joined in front of those shown (sessions.js notes it): the
// shown ones keep their places and the earlier ones go in a few at a time; a chat that
// changed meanwhile is drawn anew.
function earlierJoined(inner) {
  const e = S.chatEarlier;
  S.chatEarlier = null;
  if (!e || e.sid !== S.session?.id) return null;
  if (e.added < 0) {
    chatShown = null;
    return null;
  }
  const shown = chatShown;
  if (!shown || shown.sid !== e.sid || shown.el !== inner || !inner.isConnected) return null;
  shown.from += e.added;
  return shown;
}

export const renderers = { chat: renderChat, stream: renderStream };

export const actions = {
  'copy-message': (el) => {
    const m = S.session?.messages.find((x) => x.id === el.dataset.id);
    if (m) copyText(m.content || '');
  },
  'scroll-bottom': () => scrollBottom(true),
};
