// The permission dialog: a guarded tool call waits for the user's answer. A file
// change is shown as the diff it would make; the user may allow the call once or for
// the whole chat. The chat's standing permissions are counted in the header, where a
// popover revokes them.
import { $, invalidate, S } from './state.js';
import { api } from './api.js';
import { esc, prettyArgs } from './text.js';
import { icon } from './icons.js';
import { diffHtml } from './diff.js';
import { anchored, closeModal, closePopover, modalHead, openModal, openPopover, toast } from './overlay.js';
import { loadRules, revokeRules } from './sessions.js';

const FILE_TOOLS = ['write_file', 'edit_file', 'apply_patch'];
const RULE_TIP = 'Kept until VELK restarts, for this chat only.';
const KEPT_PREVIEWS = 50;

// The prefix an "allow in this chat" rule records for a shell command: its first
// word, plus the second when that is a plain subcommand. Empty for a command holding
// a shell operator, which no rule ever lets through.
export function commandPrefix(command) {
  const c = String(command ?? '');
  if ([';', '&', '|', '`', '$(', '>', '<', '\n', '\r'].some((op) => c.includes(op))) return '';
  const words = c.split(/[ \t]+/).filter(Boolean);
  if (!words.length) return '';
  const second = words[1];
  return second && !second.startsWith('-') && !/[/.]/.test(second) ? `${words[0]} ${second}` : words[0];
}

// The label of the "for this chat" choice, or '' when the call can have no rule.
export function sessionAllowLabel(tool, args) {
  if (tool === 'run_command') {
    let command = '';
    try {
      command = JSON.parse(args || '{}')?.command;
    } catch {
      return '';
    }
    const prefix = typeof command === 'string' ? commandPrefix(command) : '';
    return prefix ? `Allow \`${prefix}\` in this chat` : '';
  }
  if (FILE_TOOLS.includes(tool)) return 'Allow file edits in this chat';
  return tool ? `Allow \`${tool}\` in this chat` : '';
}

// The dialog's view of a preview: the diff, a note when it was cut, and a plain
// sentence when the call would fail.
function previewHtml(p) {
  let html = '';
  if (p.error) {
    const lead = p.truncated ? 'No preview: ' : 'This call would fail: ';
    html += `<div class="perm-fail">${icon('info', 15)}<span>${esc(lead + p.error)}</span></div>`;
  }
  if (p.diff) html += `<div class="diff-view">${diffHtml(p.diff)}</div>`;
  else if (!p.error) html += '<p class="perm-note">The file would not change.</p>';
  if (p.truncated && !p.error) html += '<p class="perm-note">The change is longer than shown here.</p>';
  return html;
}

// The running call the request is about: the last one of that tool still running in
// the open chat (the run announces a call just before it asks).
function pendingCall(tool) {
  const msgs = S.session?.messages || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const calls = msgs[i].tool_calls || [];
    for (let k = calls.length - 1; k >= 0; k--) {
      if (calls[k].name === tool && (calls[k].status || 'running') === 'running') return calls[k];
    }
  }
  return null;
}

function openPermission(ev) {
  const preview = ev.preview && typeof ev.preview === 'object' ? ev.preview : null;
  if (preview) {
    const call = pendingCall(ev.tool);
    if (call?.id) {
      S.previews[call.id] = preview;
      // Only the latest few are kept: a diff can be long.
      const ids = Object.keys(S.previews);
      for (const old of ids.slice(0, Math.max(0, ids.length - KEPT_PREVIEWS))) delete S.previews[old];
    }
  }
  const args = `<pre class="perm-args">${esc(prettyArgs(ev.arguments))}</pre>`;
  const body = preview
    ? previewHtml(preview) + `<details class="perm-raw"><summary>Raw arguments</summary>${args}</details>`
    : args;
  const label = sessionAllowLabel(ev.tool, ev.arguments);
  const forChat = label
    ? `<button type="button" class="btn" data-action="permission-allow-session" title="${esc(RULE_TIP)}">${esc(label)}</button>`
    : '';
  openModal(
    modalHead('Permission required') +
      `<div class="modal-body"><p class="perm-text">VELK wants to run <b>${esc(ev.tool)}</b>.</p>${body}</div>` +
      '<div class="modal-foot"><button type="button" class="btn danger" data-action="permission-deny" data-autofocus>Deny</button>' +
      `${forChat}<button type="button" class="btn primary" data-action="permission-allow">Allow once</button></div>`,
    preview?.diff ? 'permission wide' : 'sm permission',
  );
  S.pendingPermission = ev.id ?? null;
}

async function resolvePermission(id, allow, scope = 'once') {
  S.pendingPermission = null;
  S.permissionAsk = null;
  S.permissionCall = null;
  closeModal();
  invalidate('chat');
  const body = scope === 'session' ? { id, allow, scope } : { id, allow };
  try {
    await api('/api/permission', { method: 'POST', body: JSON.stringify(body) });
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  if (scope === 'session') loadRules();
}

// ---------------------------------------------------------------- the chat's rules

function openRules() {
  return S.rules && S.session && S.rules.sid === S.session.id ? S.rules.list : [];
}

// The rules as the user gave them: the three file tools are one "File edits".
function ruleLabels(list) {
  const out = [];
  for (const r of list) {
    if (FILE_TOOLS.includes(r.tool)) {
      if (!out.includes('File edits')) out.push('File edits');
    } else if (r.tool === 'run_command') {
      out.push(`${r.prefix} commands`);
    } else {
      out.push(r.tool);
    }
  }
  return out;
}

function renderRules() {
  const chip = $('permRules');
  if (!chip) return;
  const n = ruleLabels(openRules()).length;
  chip.hidden = n === 0;
  const count = $('permRulesCount');
  if (count) count.textContent = String(n);
  chip.title = n ? `${n} permission${n === 1 ? '' : 's'} allowed in this chat` : '';
  if (!n && S.popover?.anchor === chip) closePopover();
}

function openRulesMenu(anchor) {
  const items = ruleLabels(openRules())
    .map((l) => `<div class="rule-item">${icon('check', 13)}<span>${esc(l)}</span></div>`)
    .join('');
  openPopover(
    anchor,
    `<div class="rules-head">Allowed in this chat</div>${items}<div class="rules-note">${esc(RULE_TIP)}</div>` +
      `<div class="pop-sep"></div><button class="pop-item danger" type="button" data-action="revoke-rules">${icon('x')}<span class="pop-label">Revoke all</span></button>`,
    { width: 250, placement: 'bottom' },
  );
}

// The dialog region: it shows the request the open chat's run waits on
// (S.permissionAsk), and goes when that request is answered elsewhere.
let shownAsk = null;

function renderPermission() {
  const ask = S.permissionAsk;
  if (ask && ask !== shownAsk) {
    openPermission(ask);
  } else if (!ask && shownAsk && S.pendingPermission === (shownAsk.id ?? null) && S.pendingPermission !== null) {
    // Answered in another tab, or no longer waited for: the dialog goes without an answer.
    S.pendingPermission = null;
    closeModal();
  }
  shownAsk = ask;
}

export const renderers = { permission: renderPermission, rules: renderRules };

export const actions = {
  'permission-allow': () => (S.pendingPermission ? resolvePermission(S.pendingPermission, true) : closeModal()),
  'permission-allow-session': () =>
    S.pendingPermission ? resolvePermission(S.pendingPermission, true, 'session') : closeModal(),
  'permission-deny': () => (S.pendingPermission ? resolvePermission(S.pendingPermission, false) : closeModal()),
  'open-rules': anchored(openRulesMenu),
  'revoke-rules': () => {
    closePopover();
    return revokeRules();
  },
};
