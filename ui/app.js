// VELK's page starts here: the boot, the one document-level click dispatcher and the
// global shortcuts. Every region is rebuilt as a string from the state `S` with all
// outside text escaped, and a click is dispatched on data attributes, so any region
// can be redrawn at any time without rebinding anything. Each module exports a table
// of its `data-action` names; they are merged here once, so an action is found in
// the module that owns its markup.
import { $, docsURL, keyPageURL, S, storageGet } from './state.js';
import { api, parseSseFrame } from './api.js';
import { basename, cssEscape, dateGroup, displayTitle, esc, fmtBytes, formatTime, modelLabel, popoverPosition, prettyArgs, timeAgo, toolHint } from './text.js';
import { renderMarkdown } from './markdown.js';
import { icon, markHtml } from './icons.js';
import { closeModal, closePopover, modalOpen, openPopover } from './overlay.js';
import { renderAll, shellHtml, themeSet, toggleSidebar } from './shell.js';
import { copyCode, newDraft, openSession, renderChat } from './chat.js';
import { handleSseFrame } from './run.js';
import { bindShell, loadModels, setModel, setThinking, usePrompt } from './composer.js';
import { loadSessions, openSearch } from './sidebar.js';
import { onPanelsChange, openSettings, showSettingsTab, useRecentWorkspace } from './settings.js';
import { closeWorkspace, loadMcpStatus, loadSkills, openFsEntry, showWorkspaceTab, useSkill } from './workspace.js';
import { renderOnboarding } from './onboarding.js';

import * as overlay from './overlay.js';
import * as shell from './shell.js';
import * as chat from './chat.js';
import * as run from './run.js';
import * as composer from './composer.js';
import * as permission from './permission.js';
import * as rewind from './rewind.js';
import * as sidebar from './sidebar.js';
import * as settings from './settings.js';
import * as workspace from './workspace.js';

function bootScreen(text) {
  $('app').innerHTML = `<div class="boot">${markHtml('lg')}<div class="boot-text">${esc(text)}</div></div>`;
}

function bootError(message) {
  $('app').innerHTML =
    `<div class="boot">${markHtml('lg')}<div class="boot-error">${esc(message)}</div>` +
    `<button type="button" class="btn primary" data-action="retry-boot">Retry</button></div>`;
}

async function boot() {
  bindGlobal();
  bootScreen('Starting VELK');
  try {
    S.state = await api('/api/state');
    if (!S.state.configured) {
      renderOnboarding();
      return;
    }
    await enterApp();
  } catch (e) {
    bootError(e.message || 'Request failed');
  } finally {
    window.velkEarly?.();
  }
}

export async function enterApp() {
  S.booting = true;
  try {
    $('app').innerHTML = shellHtml();
    bindShell();
    // The shell with its session list is usable from here on (read by bench/ui_bench.mjs).
    const listed = loadSessions().then(() => performance.mark('velk:list'));
    await Promise.all([loadModels(), listed]);
    const stored = storageGet('velk.session', '');
    if (S.sessions.length) {
      const id = S.sessions.some((s) => s.id === stored) ? stored : S.sessions[0].id;
      await openSession(id, { silent: true });
    } else {
      newDraft({ silent: true });
    }
    loadSkills();
    setTimeout(loadMcpStatus, 800);
    renderAll();
    // The shell, the session list and the open chat are in place (read by bench/ui_bench.mjs).
    performance.mark('velk:ready');
  } finally {
    S.booting = false;
  }
}

function openExternal(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}

function toggleSecret(el) {
  const input = $(el.dataset.target);
  if (!input) return;
  const show = input.type === 'password';
  input.type = show ? 'text' : 'password';
  el.innerHTML = icon(show ? 'eyeOff' : 'eye');
}

// Every `data-action` of the page and what it does: (element, event) => ...
const ACTIONS = Object.assign(
  {
    'retry-boot': () => boot(),
    'toggle-secret': (el) => toggleSecret(el),
    'open-api-keys': () => {
      closePopover();
      openExternal(keyPageURL());
    },
    'open-docs': () => {
      closePopover();
      openExternal(docsURL());
    },
  },
  ...[overlay, shell, chat, run, composer, permission, rewind, sidebar, settings, workspace].map((m) => m.actions),
);

// The other click attributes, tested in this order before `data-action`.
const ATTRS = [
  ['copyCode', (el) => copyCode(el)],
  ['thinkingLevel', (el) => setThinking(el.dataset.thinkingLevel)],
  ['model', (el) => setModel(el.dataset.model)],
  [
    'themeOption',
    (el) => {
      themeSet(el.dataset.themeOption);
      closePopover();
    },
  ],
  ['settingsTab', (el) => showSettingsTab(el.dataset.settingsTab)],
  ['workspaceTab', (el) => showWorkspaceTab(el.dataset.workspaceTab)],
  ['skillPrompt', (el) => useSkill(el.dataset.skillPrompt)],
  ['filePath', (el) => openFsEntry(el)],
  ['workspaceRecent', (el) => useRecentWorkspace(el.dataset.workspaceRecent)],
  [
    'sessionSearch',
    (el) => {
      closeModal();
      openSession(el.dataset.sessionSearch);
    },
  ],
  ['session', (el) => openSession(el.dataset.session)],
  ['prompt', (el) => usePrompt(el.dataset.prompt)],
];
const DISPATCH_SELECTOR = ['action', ...ATTRS.map((a) => a[0])]
  .map((k) => `[data-${k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())}]`)
  .join(',');

function bindGlobal() {
  if (S.bound) return;
  S.bound = true;
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKeyDown);
  document.addEventListener('change', onChange);
}

function onClick(e) {
  if (S.quit) return;
  const t = e.target instanceof Element ? e.target : e.target?.parentElement;
  if (!t) return;
  const root = $('modalRoot');
  if (t === root && modalOpen()) {
    // The second click of a double click that opened a dialog lands beside it: the
    // dialog stays.
    if (!(e.detail > 1)) closeModal();
    return;
  }
  const toastEl = t.closest('.toast');
  if (toastEl) {
    toastEl._dismiss?.();
    return;
  }
  if (S.popover && !S.popover.el.contains(t) && !t.closest('[data-popover-anchor]')) closePopover();
  const el = t.closest(DISPATCH_SELECTOR);
  if (!el) return;
  const d = el.dataset;
  for (const [key, handle] of ATTRS) if (key in d) return handle(el);
  if ('action' in d) {
    if (el.tagName === 'A') e.preventDefault();
    ACTIONS[d.action]?.(el, e);
  }
}

function onKeyDown(e) {
  if (S.quit) return;
  if (e.key === 'Escape') {
    if (modalOpen()) {
      e.preventDefault();
      closeModal();
    } else if (S.popover) {
      closePopover();
    } else if (S.workspaceOpen) {
      closeWorkspace();
    }
    return;
  }
  if (!S.state?.configured || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const k = e.key.toLowerCase();
  if (k === 'k') {
    e.preventDefault();
    openSearch();
  } else if (k === ',') {
    e.preventDefault();
    openSettings('general');
  } else if (k === 'b') {
    e.preventDefault();
    toggleSidebar();
  }
}

function onChange(e) {
  if (S.quit) return;
  onPanelsChange(e);
}

// The page's state and its pure helpers, reachable from tests and the benchmark.
window.VELK = {
  S,
  esc,
  basename,
  displayTitle,
  modelLabel,
  fmtBytes,
  timeAgo,
  formatTime,
  dateGroup,
  renderMarkdown,
  handleSseFrame,
  parseSseFrame,
  popoverPosition,
  openPopover,
  closePopover,
  toolHint,
  prettyArgs,
  cssEscape,
  api,
  renderAll,
  renderChat,
  themeSet,
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
