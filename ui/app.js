// VELK's page starts here: the boot, the one document-level click dispatcher and the
// global shortcuts. Every region is rebuilt as a string from the state `S` with all
// outside text escaped, and a click is dispatched on data attributes, so any region
// can be redrawn at any time without rebinding anything. Each module exports a table
// of its `data-action` names; they are merged here once, so an action is found in
// the module that owns its markup.
import { $, docsURL, flush, invalidate, keyPageURL, panelState, registerRegion, S, storageGet } from './state.js';
import { api, parseSseFrame } from './api.js';
import { basename, cssEscape, dateGroup, displayTitle, esc, fmtBytes, formatTime, modelLabel, popoverPosition, prettyArgs, timeAgo, toolHint } from './text.js';
import { renderMarkdown } from './markdown.js';
import { icon, markHtml } from './icons.js';
import { closeModal, closePopover, copyText, modalOpen, openPopover, popoverKeys, trapFocus } from './overlay.js';
import { focusPrompt, usePrompt } from './view.js';
import { loadMcpStatus, loadModels, loadSkills, setModel, setThinking, themeSet } from './prefs.js';
import { loadSessions, newDraft, openSession } from './sessions.js';
import { handleSseFrame, loadRuns, watchRuns } from './runs.js';

// The modules whose action tables are merged below; the regions among them draw their
// part of the page from `S` and never call one another.
import * as overlay from './overlay.js';
import * as shell from './shell.js';
import * as chat from './chat.js';
import * as composer from './composer.js';
import * as permission from './permission.js';
import * as rewind from './rewind.js';
import * as sidebar from './sidebar.js';
import * as settings from './settings.js';
import * as workspace from './workspace.js';
import * as runs from './runs.js';
import { renderOnboarding } from './onboarding.js';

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

async function enterApp() {
  S.booting = true;
  try {
    $('app').innerHTML = shell.shellHtml(sidebar.sidebarHtml());
    composer.bindShell();
    chat.bindChat();
    // The shell with its session list is usable from here on (read by bench/ui_bench.mjs).
    const listed = loadSessions().then(() => {
      flush();
      performance.mark('velk:list');
    });
    // Which chats have a run in progress: the chat opened below is followed if it has one.
    const running = loadRuns();
    await Promise.all([loadModels(), listed, running]);
    const stored = storageGet('velk.session', '');
    if (S.sessions.length) {
      const id = S.sessions.some((s) => s.id === stored) ? stored : S.sessions[0].id;
      await openSession(id, { silent: true });
    } else {
      newDraft({ silent: true });
    }
    loadSkills();
    setTimeout(loadMcpStatus, 800);
    watchRuns();
    invalidate();
    flush();
    // The shell, the session list and the open chat are in place (read by bench/ui_bench.mjs).
    performance.mark('velk:ready');
  } finally {
    S.booting = false;
  }
}

// The regions in the order a frame draws them (the chat first: it reads the layout,
// which is still clean before the others change), and 'app', which enters the
// application once onboarding has connected a key.
for (const m of [chat, sidebar, shell, composer, workspace, settings, permission]) {
  for (const [name, render] of Object.entries(m.renderers)) registerRegion(name, render);
}
registerRegion('app', () => {
  if (!S.state?.configured || $('appShell')) return;
  enterApp().then(focusPrompt, (e) => bootError(e.message || 'Request failed'));
});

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
  { 'new-session': () => newDraft() },
  ...[overlay, shell, chat, runs, composer, permission, rewind, sidebar, settings, workspace].map((m) => m.actions),
);

// The other click attributes, tested in this order before `data-action`.
const ATTRS = [
  // A code block's Copy in a message, or the file preview's (the shown lines, not the
  // line numbers).
  ['copyCode', (el) => (el.closest('.code-block') ? chat.copyCode(el) : copyText(panelState.previewText))],
  ['thinkingLevel', (el) => setThinking(el.dataset.thinkingLevel)],
  ['model', (el) => setModel(el.dataset.model)],
  [
    'themeOption',
    (el) => {
      themeSet(el.dataset.themeOption);
      closePopover();
    },
  ],
  ['settingsTab', (el) => settings.showSettingsTab(el.dataset.settingsTab)],
  ['workspaceTab', (el) => workspace.showWorkspaceTab(el.dataset.workspaceTab)],
  ['skillPrompt', (el) => workspace.useSkill(el.dataset.skillPrompt)],
  ['filePath', (el) => workspace.openFsEntry(el)],
  ['workspaceRecent', (el) => settings.useRecentWorkspace(el.dataset.workspaceRecent)],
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
    // A toast's own button (open the chat it is about) is dispatched below.
    if (!t.closest('.toast-btn')) return;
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
  if (trapFocus(e) || popoverKeys(e)) return;
  // A chat row is a control: Enter and Space open its chat.
  if ((e.key === 'Enter' || e.key === ' ') && e.target instanceof Element && e.target.matches('.session-row[data-session]')) {
    e.preventDefault();
    openSession(e.target.dataset.session);
    return;
  }
  if (e.key === 'Escape') {
    if (modalOpen()) {
      e.preventDefault();
      closeModal();
    } else if (S.popover) {
      closePopover();
    } else if (S.workspaceOpen) {
      workspace.closeWorkspace();
    }
    return;
  }
  if (!S.state?.configured || !(e.ctrlKey || e.metaKey) || e.altKey) return;
  const k = e.key.toLowerCase();
  if (k === 'k') {
    e.preventDefault();
    sidebar.openSearch();
  } else if (k === ',') {
    e.preventDefault();
    settings.openSettings('general');
  } else if (k === 'b') {
    e.preventDefault();
    shell.toggleSidebar();
  }
}

function onChange(e) {
  if (S.quit) return;
  settings.onPanelsChange(e);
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
  // Redraws every region now (not at the next frame).
  renderAll: () => {
    invalidate();
    flush();
  },
  renderChat: () => {
    invalidate('chat');
    flush();
  },
  themeSet,
};

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
