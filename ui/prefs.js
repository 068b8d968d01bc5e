// The settings side of the page's data: the model list and the model and thinking
// choices, the skills, the MCP servers' status, the colour theme, and the listing of
// the workspace's folders. Regions call these and read what they put in `S`; each
// names the regions its change touched.
import { invalidate, panelState, S, storageSet } from './state.js';
import { api, putSettings } from './api.js';
import { esc, LEVELS, modelLabel, THEMES } from './text.js';
import { icon } from './icons.js';
import { closePopover, toast } from './overlay.js';

export async function loadModels() {
  const configured = S.state?.model || '';
  try {
    const res = await api('/api/models');
    S.models = Array.isArray(res.models) ? res.models : [];
    if (configured && !S.models.some((m) => m.id === configured)) S.models.unshift({ id: configured, owned_by: 'tolm' });
  } catch {
    S.models = configured ? [{ id: configured, owned_by: 'tolm' }] : [];
  }
}

export async function loadSkills() {
  try {
    const res = await api('/api/skills');
    S.skills = Array.isArray(res.skills) ? res.skills : [];
  } catch {
    S.skills = [];
  }
  S.skillsLoaded = true;
  invalidate('workspace');
}

export async function loadMcpStatus() {
  try {
    const res = await api('/api/mcp');
    if (S.state) S.state.mcp = Array.isArray(res.servers) ? res.servers : [];
    S.mcpTools = Array.isArray(res.tools) ? res.tools : [];
  } catch {
    return;
  }
  invalidate('workspace');
}

// Reloads the MCP servers (from the settings page or the workspace panel).
export async function refreshMcp() {
  if (panelState.mcpBusy) return;
  panelState.mcpBusy = true;
  for (const b of document.querySelectorAll('[data-action="refresh-mcp"]')) b.disabled = true;
  try {
    const answer = await api('/api/mcp/reload', { method: 'POST' });
    const servers = Array.isArray(answer.servers) ? answer.servers : [];
    if (S.state) S.state.mcp = servers;
    S.mcpTools = Array.isArray(answer.tools) ? answer.tools : [];
    toast('MCP reloaded · ' + S.mcpTools.length + ' tools');
  } catch (e) {
    toast(e.message, 'error');
  } finally {
    panelState.mcpBusy = false;
    for (const b of document.querySelectorAll('[data-action="refresh-mcp"]')) b.disabled = false;
  }
  invalidate('workspace', 'settings');
}

export function mcpStatusList() {
  const list = S.state && S.state.mcp;
  return Array.isArray(list) ? list : [];
}

export function mcpToolCount(status) {
  const n = Number(status && status.tools);
  return Number.isFinite(n) ? n : 0;
}

// The status rows the settings page and the workspace panel both show.
export function mcpRowsHtml(list) {
  return list
    .map((s) => {
      const err = s.error ? String(s.error) : '';
      return (
        `<div class="mcp-row"><span class="status-dot ${err ? 'err' : 'ok'}"></span>` +
        `<div class="mcp-info"><div class="mcp-line"><b class="mcp-name">${esc(s.name)}</b>` +
        `<span class="mcp-meta">${esc(s.kind)} · ${mcpToolCount(s)} tools</span></div>` +
        (err ? `<div class="mcp-error">${esc(err)}</div>` : '') +
        `</div></div>`
      );
    })
    .join('');
}

export function skillsNotice() {
  return `<div class="notice">${S.skillsLoaded ? 'No skills returned by TOLM.' : 'Loading skills from TOLM…'}</div>`;
}

export async function setThinking(level) {
  closePopover();
  const next = LEVELS.includes(level) ? level : 'off';
  const cur = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  if (next === cur) return;
  try {
    await putSettings({ thinking: next });
    invalidate('composer', 'settings');
    toast(next === 'off' ? 'Thinking disabled' : `Thinking level: ${next}`);
  } catch (e) {
    toast(e.message, 'error');
  }
}

export async function setModel(id) {
  closePopover();
  if (!id || id === S.state?.model) return;
  try {
    await putSettings({ model: id });
    invalidate();
    toast(`Model set to ${modelLabel(id)}`);
  } catch (e) {
    toast(e.message, 'error');
  }
}

// ---------------------------------------------------------------- the theme

function applyTheme(theme) {
  const root = document.documentElement;
  const prefersDark = window.matchMedia?.('(prefers-color-scheme: dark)').matches;
  const dark = theme === 'dark' || theme === 'amoled' || (theme === 'system' && prefersDark);
  root.classList.toggle('dark', dark);
  root.classList.toggle('amoled', theme === 'amoled');
  root.setAttribute('data-theme', theme);
  const meta = document.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute('content', theme === 'amoled' ? '#000000' : dark ? '#171717' : '#ffffff');
}

export function themeSet(theme) {
  const t = THEMES.includes(theme) ? theme : 'system';
  S.theme = t;
  storageSet('velk.theme', t);
  applyTheme(t);
  window.dispatchEvent(new CustomEvent('velk:theme', { detail: t }));
  document.querySelectorAll('[data-theme-icon]').forEach((el) => {
    el.innerHTML = themeIcon();
  });
  if (S.settingsTab === 'interface') invalidate('settings');
}

export function themeCycle() {
  const order = ['light', 'dark', 'amoled', 'system'];
  themeSet(order[(order.indexOf(S.theme) + 1) % order.length]);
}

export function themeIcon() {
  if (S.theme === 'light') return icon('sun');
  if (S.theme === 'system') return icon('monitor');
  return icon('moon');
}

// ---------------------------------------------------------------- the workspace's files

export async function loadFs(path) {
  const seq = ++panelState.fsSeq;
  if (!(S.state && S.state.workspace)) {
    S.fs = { path: '.', entries: [] };
    S.fsPath = '.';
  } else {
    const target = path || '.';
    S.fsPath = target;
    try {
      const answer = await api('/api/fs/list?path=' + encodeURIComponent(target));
      if (seq !== panelState.fsSeq) return;
      S.fs = answer;
      if (!Array.isArray(S.fs.entries)) S.fs.entries = [];
      S.fsPath = answer.path || target;
    } catch (e) {
      if (seq !== panelState.fsSeq) return;
      S.fs = { path: target, entries: [] };
      toast(e.message, 'error');
    }
  }
  if (S.workspaceTab === 'files') invalidate('workspace');
}

// Moves the files tab to another folder; the old listing goes at once so that the
// trail and the rows never disagree while the new one loads.
export function fsGo(path) {
  S.fsPath = path || '.';
  S.fs = null;
  invalidate('workspace');
  return loadFs(S.fsPath);
}

// The listing of the old workspace means nothing in a new one: back to its root.
export function workspaceChanged() {
  S.fs = null;
  S.fsPath = '.';
  if (S.workspaceOpen) loadFs('.');
}
