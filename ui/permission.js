// The permission dialog: a guarded tool call waits for the user's answer.
import { S } from './state.js';
import { api } from './api.js';
import { esc, prettyArgs } from './text.js';
import { closeModal, modalHead, openModal, toast } from './overlay.js';

export function openPermission(ev) {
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

export const actions = {
  'permission-allow': () => (S.pendingPermission ? resolvePermission(S.pendingPermission, true) : closeModal()),
  'permission-deny': () => (S.pendingPermission ? resolvePermission(S.pendingPermission, false) : closeModal()),
};
