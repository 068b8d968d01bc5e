// The shell of the configured page: its skeleton, the header, the sidebar's
// collapsing and quitting.
import { $, keyHint, providerName, S, storageSet } from './state.js';
import { api } from './api.js';
import { basename, displayTitle, modelLabel } from './text.js';
import { icon, markHtml } from './icons.js';
import { closeModal, closePopover, modalOpen } from './overlay.js';
import { themeCycle } from './prefs.js';
import { closeMobileSidebar } from './view.js';
import { waitingCount } from './runs.js';

async function quitApp() {
  try {
    await api('/api/quit', { method: 'POST' });
  } catch {
    /* the server may already be gone */
  }
  S.quit = true;
  document.body.innerHTML = `<div class="boot">${markHtml('lg')}<div class="boot-text">VELK stopped. You can close this tab.</div></div>`;
}

// The sidebar's markup is the sidebar's own; app.js hands it in.
export function shellHtml(sidebar) {
  return `<div id="appShell" class="app${S.sidebarCollapsed ? ' sidebar-collapsed' : ''}">
  <div class="sidebar-scrim" data-action="close-mobile-sidebar"></div>
  <aside id="sidebar" class="sidebar">${sidebar}</aside>
  <main class="main">
    <header class="topbar">
      <button type="button" id="navToggle" class="icon-btn mobile-only" data-action="toggle-sidebar" title="Open sidebar">${icon('panel')}</button>
      <div id="navTitle" class="nav-title"></div>
      <button type="button" id="permRules" class="rules-chip" data-action="open-rules" data-popover-anchor hidden>${icon('lock', 13)}<span id="permRulesCount"></span></button>
      <div class="topbar-actions">
        <button type="button" class="ws-btn" data-action="open-workspace" title="Workspace">${icon('folder')}<span id="navWorkspace" class="ws-label">Workspace</span></button>
        <button type="button" class="icon-btn" data-action="new-session" title="New Chat">${icon('edit')}</button>
        <button type="button" class="icon-btn" data-action="open-settings" title="Settings">${icon('settings')}</button>
      </div>
    </header>
    <div id="chat" class="chat"><div id="chatInner" class="chat-inner"></div></div>
    <div id="jumpBottomWrap" class="jump-wrap"><button type="button" id="jumpBottom" class="jump-btn" data-action="scroll-bottom" title="Scroll to bottom">${icon('arrowDown')}</button></div>
    <div class="composer-wrap">
      <form id="composer" class="composer" autocomplete="off">
        <div id="composerAttachments" class="attachments"></div>
        <textarea id="prompt" rows="1" placeholder="Send a message..." autocomplete="off" spellcheck="true"></textarea>
        <div class="composer-bar">
          <div class="composer-left">
            <button type="button" class="round-btn" data-action="pick-photo" title="Add photos">${icon('image')}</button>
            <button type="button" class="round-btn" data-action="open-plus" data-popover-anchor title="More">${icon('plus')}</button>
            <button type="button" class="round-btn" data-action="open-tools" data-popover-anchor title="TOLM tools">${icon('globe')}</button>
            <button type="button" id="modelTrigger" class="model-btn" data-action="open-model" data-popover-anchor><span class="dot"></span><span id="modelName" class="model-name"></span>${icon('chevronDown', 12)}</button>
            <button type="button" id="thinkingChip" class="think-chip" data-action="open-thinking" data-popover-anchor></button>
          </div>
          <div class="composer-right"><span id="composerHint" class="composer-hint"></span><button type="submit" id="sendBtn" class="send-btn" title="Send">${icon('arrowUp')}</button></div>
        </div>
      </form>
      <input id="photoInput" type="file" accept="image/png,image/jpeg,image/webp,image/gif" multiple hidden>
      <div class="composer-note">VELK can make mistakes. Verify important changes.</div>
    </div>
  </main>
  <div id="workspaceScrim" class="workspace-scrim" data-action="close-workspace"></div>
  <aside id="workspacePanel" class="workspace-panel"></aside>
</div>`;
}

export function renderHeader() {
  // Nothing to draw before the application is entered (boot, onboarding, quit).
  if (!$('appShell')) return;
  const title = displayTitle(S.session?.title);
  const set = (id, text) => {
    const el = $(id);
    if (el) el.textContent = text;
  };
  set('navTitle', title);
  set('navWorkspace', basename(S.state?.workspace) || 'Workspace');
  set('modelName', modelLabel(S.state?.model));
  const trigger = $('modelTrigger');
  if (trigger) trigger.title = S.state?.model || 'Select model';
  set('userSub', S.state?.configured ? `${providerName()} · ${keyHint()}` : `${providerName()} not connected`);
  // Chats that wait for the user (a permission request, a finished or failed run not
  // seen yet) are counted in front.
  const waiting = waitingCount();
  document.title = `${waiting ? `(${waiting}) ` : ''}${title} · VELK`;
}

export function toggleSidebar() {
  const shell = $('appShell');
  if (!shell) return;
  if (window.innerWidth <= 860) {
    shell.classList.toggle('mobile-open');
    return;
  }
  S.sidebarCollapsed = !S.sidebarCollapsed;
  storageSet('velk.sidebar-collapsed', S.sidebarCollapsed ? '1' : '0');
  shell.classList.toggle('sidebar-collapsed', S.sidebarCollapsed);
}

export const actions = {
  'toggle-sidebar': () => toggleSidebar(),
  'close-mobile-sidebar': () => closeMobileSidebar(),
  'cycle-theme': () => themeCycle(),
  quit: () => {
    closePopover();
    if (modalOpen()) closeModal();
    return quitApp();
  },
};

export const renderers = { shell: renderHeader };
