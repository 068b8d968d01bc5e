// Rewinding to an earlier message. VELK keeps the state before every file change
// its file tools made in a turn; a rewind puts those files back (this turn's and every
// later one's) and removes the messages from that user message on.
import { S } from './state.js';
import { api, sessionPath } from './api.js';
import { esc } from './text.js';
import { icon } from './icons.js';
import { closeModal, modalHead, openModal, toast } from './overlay.js';
import { usePrompt } from './view.js';
import { loadCheckpoints } from './sessions.js';
import { refreshSession } from './runs.js';

const REWIND_NOTE = 'Changes made by commands (run_command) and MCP tools are not tracked and will not be undone.';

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
  if (typeof res.text === 'string' && res.text) usePrompt(res.text, { end: true });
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

export const actions = {
  'open-rewind': (el) => openRewind(el.dataset.id),
  'rewind-files': () => runRewind(true),
  'rewind-conversation': () => runRewind(false),
};
