// What floats over the page: toasts, the clipboard, popovers anchored to a button,
// and the one modal at a time with its confirm variant.
import { $, S } from './state.js';
import { api } from './api.js';
import { esc, popoverPosition } from './text.js';
import { icon } from './icons.js';

// Toasts stack at the top centre, where no control is (narrow screens: under the top
// bar). A toast that says what one on screen already says restarts that one; at most
// three show, the oldest goes first.
const TOAST_MAX = 3;

// opts.button {label, session}: a button that opens that chat; opts.sticky: the toast
// stays until it is clicked or its owner dismisses it (el._dismiss). Gives the element.
export function toast(message, kind, opts = {}) {
  const root = $('toasts');
  if (!root) return null;
  const cls = 'toast' + (kind === 'error' ? ' error' : '');
  const same = [...root.children].find((t) => !t._gone && t.className === cls && t._text === String(message));
  if (same && !opts.button) {
    clearTimeout(same._timer);
    same._timer = setTimeout(same._dismiss, 4200);
    root.appendChild(same);
    return same;
  }
  const el = document.createElement('div');
  el.className = cls;
  el._text = String(message);
  el.title = el._text;
  if (kind === 'error') el.setAttribute('role', 'alert');
  el.innerHTML =
    icon(kind === 'error' ? 'x' : opts.button ? 'lock' : 'check', 14) +
    `<span>${esc(message)}</span>` +
    (opts.button ? `<button type="button" class="toast-btn" data-session="${esc(opts.button.session)}">${esc(opts.button.label)}</button>` : '');
  el._dismiss = () => {
    if (el._gone) return;
    el._gone = true;
    clearTimeout(el._timer);
    el.style.opacity = '0';
    el.style.transform = 'translateY(-4px)';
    setTimeout(() => el.remove(), 160);
  };
  root.appendChild(el);
  if (!opts.sticky) el._timer = setTimeout(el._dismiss, 4200);
  const live = [...root.children].filter((t) => !t._gone);
  for (const old of live.slice(0, Math.max(0, live.length - TOAST_MAX))) {
    old._dismiss();
    old.remove();
  }
  return el;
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

// Closing a popover that has the focus gives it back to the button that opened it.
export function closePopover() {
  if (S.popover) {
    const { el, anchor } = S.popover;
    const inside = el.contains(document.activeElement);
    el.remove();
    if (inside && anchor?.isConnected) anchor.focus({ preventScroll: true });
  }
  S.popover = null;
}

export function modalOpen() {
  return !!$('modalRoot')?.classList.contains('modal-scrim');
}

// The one modal at a time. Focus moves into it (to its first field, else to the
// element marked data-autofocus, else to its primary button), Tab stays inside it (the
// page behind is inert), and on close the focus goes back to what had it before. The
// card is named by its title.
let returnFocus = null;

export function openModal(inner, className = '') {
  const replacing = modalOpen();
  const had = replacing ? returnFocus : document.activeElement;
  if (replacing) closeModal({ keepFocus: true });
  returnFocus = had && had !== document.body ? had : null;
  const root = $('modalRoot');
  root.className = 'modal-scrim';
  root.innerHTML = `<div class="modal-card${className ? ' ' + className : ''}" role="dialog" aria-modal="true" tabindex="-1">${inner}</div>`;
  const card = root.firstElementChild;
  labelModal(card);
  const app = $('app');
  if (app) app.inert = true;
  // The focus leaves the page behind at once, so that a key pressed there (Enter in the
  // message field) cannot reach the dialog's buttons by accident.
  card.focus();
  setTimeout(() => {
    if (root.firstElementChild !== card || card.contains(document.activeElement) && document.activeElement !== card) return;
    modalFocusTarget(card)?.focus();
  }, 40);
  return card;
}

// Names the card by its title (given an id), or keeps the label it was given.
function labelModal(card) {
  if (card.hasAttribute('aria-label')) return;
  const title = card.querySelector('.modal-title, .settings-title, .file-heading b');
  if (!title) return;
  title.id ||= 'modalTitle';
  card.setAttribute('aria-labelledby', title.id);
}

function modalFocusTarget(card) {
  return (
    card.querySelector('input:not([type=hidden]):not([disabled]), textarea:not([disabled]), select:not([disabled])') ||
    card.querySelector('[data-autofocus]:not([disabled])') ||
    card.querySelector('.modal-foot .btn.primary:not([disabled]), .settings-foot .btn.primary:not([disabled])') ||
    card.querySelector('.modal-foot .btn:not([disabled])') ||
    card.querySelector('[data-action="close-modal"]')
  );
}

// Keeps Tab and Shift+Tab inside the open modal; true when it handled the key.
export function trapFocus(e) {
  if (e.key !== 'Tab' || !modalOpen()) return false;
  const card = $('modalRoot').firstElementChild;
  if (!card) return false;
  const items = [...card.querySelectorAll('button, [href], input, select, textarea, summary, [tabindex]:not([tabindex="-1"])')].filter(
    (el) => !el.disabled && el.getClientRects().length && !el.closest('[inert]'),
  );
  if (!items.length) {
    e.preventDefault();
    card.focus();
    return true;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const at = document.activeElement;
  if (e.shiftKey ? at === first || !card.contains(at) || at === card : at === last || !card.contains(at)) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
    return true;
  }
  return false;
}

export function closeModal({ keepFocus = false } = {}) {
  const root = $('modalRoot');
  const wasOpen = modalOpen();
  if (root) {
    root.innerHTML = '';
    root.className = '';
  }
  const app = $('app');
  if (app) app.inert = false;
  if (S.pendingPermission) {
    const id = S.pendingPermission;
    S.pendingPermission = null;
    S.permissionAsk = null;
    S.permissionCall = null;
    api('/api/permission', { method: 'POST', body: JSON.stringify({ id, allow: false }) }).catch(() => {});
  }
  S.confirmAction = null;
  S.renameId = null;
  S.rewind = null;
  if (wasOpen && !keepFocus) {
    const back = returnFocus;
    returnFocus = null;
    if (back?.isConnected && !back.closest('[inert]')) back.focus({ preventScroll: true });
  }
}

export function modalHead(title, cls = 'modal-title') {
  return (
    `<div class="modal-head"><div class="${cls}">${esc(title)}</div>` +
    `<button type="button" class="icon-btn" data-action="close-modal" title="Close">${icon('x')}</button></div>`
  );
}

export function openConfirm(title, message, action, label = 'Delete') {
  openModal(
    modalHead(title) +
      `<div class="modal-body"><p class="confirm-text">${esc(message)}</p></div>` +
      `<div class="modal-foot"><button type="button" class="btn" data-action="close-modal" data-autofocus>Cancel</button>` +
      `<button type="button" class="btn danger" data-action="confirm-yes">${esc(label)}</button></div>`,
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

// Arrow keys move a highlight through the items of a list that a text field filters,
// and Enter takes the highlighted item: the first one until the keys move it, so what
// Enter opens is always marked. The field keeps the focus.
export function listKeys(input, list, selector, take) {
  input.setAttribute('aria-controls', list.id);
  input.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    const all = [...list.querySelectorAll(selector)];
    const at = all.findIndex((el) => el.classList.contains('highlight'));
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (all.length) highlightItem(all, e.key === 'ArrowDown' ? (at + 1) % all.length : at <= 0 ? all.length - 1 : at - 1);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const el = all[Math.max(0, at)];
      if (el) take(el);
    }
  });
}

// Marks item i of the list's items (the first when i is not given) as the one Enter takes.
export function highlightItem(all, i = 0) {
  all.forEach((el, k) => {
    el.classList.toggle('highlight', k === i);
    el.setAttribute('aria-selected', String(k === i));
  });
  all[i]?.scrollIntoView({ block: 'nearest' });
}

// Up and down arrows walk the buttons of an open popover.
export function popoverKeys(e) {
  if (!S.popover || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return false;
  if (e.target instanceof HTMLInputElement && S.popover.el.contains(e.target)) return false;
  const items = [...S.popover.el.querySelectorAll('button:not([disabled])')];
  if (!items.length) return false;
  e.preventDefault();
  const at = items.indexOf(document.activeElement);
  const next = e.key === 'ArrowDown' ? (at + 1) % items.length : at <= 0 ? items.length - 1 : at - 1;
  items[next].focus();
  return true;
}

