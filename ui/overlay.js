// What floats over the page: toasts, the clipboard, popovers anchored to a button,
// and the one modal at a time with its confirm variant.
import { $, S } from './state.js';
import { api } from './api.js';
import { esc, popoverPosition } from './text.js';
import { icon } from './icons.js';

export function toast(message, kind) {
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

export async function copyText(text) {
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

export function openPopover(anchor, html, opts = {}) {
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

export function closePopover() {
  if (S.popover) S.popover.el.remove();
  S.popover = null;
}

export function modalOpen() {
  return !!$('modalRoot')?.classList.contains('modal-scrim');
}

export function openModal(inner, className = '') {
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

export function closeModal() {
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

export function modalHead(title, cls = 'modal-title') {
  return (
    `<div class="modal-head"><div class="${cls}">${esc(title)}</div>` +
    `<button type="button" class="icon-btn" data-action="close-modal" title="Close">${icon('x')}</button></div>`
  );
}

export function openConfirm(title, message, action) {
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

export function closeButtonHtml(size) {
  return `<button class="icon-btn${size ? " sm" : ""}" type="button" data-action="close-modal" title="Close" aria-label="Close">${icon("x", size || 16)}</button>`;
}

// A button that opens a popover closes it when its popover is open.
export const anchored = (open) => (el) => (S.popover?.anchor === el ? closePopover() : open(el));

export const actions = {
  'close-modal': () => closeModal(),
  'confirm-yes': () => runConfirm(),
};
