// The workspace panel (files, context, skills, MCP) and the file preview.
import { $, later, panelState, S } from './state.js';
import { api, saveBlobAs, TOKEN } from './api.js';
import { basename, esc, fmtBytes } from './text.js';
import { icon } from './icons.js';
import { closeButtonHtml, closeModal, closePopover, modalOpen, openModal, toast } from './overlay.js';
import { closeMobileSidebar, usePrompt } from './view.js';
import { fsGo, loadFs, mcpRowsHtml, mcpStatusList, mcpToolCount, skillsNotice } from './prefs.js';

const WORKSPACE_TABS = [
  { id: "files", label: "Files" },
  { id: "context", label: "Context" },
  { id: "skills", label: "Skills" },
  { id: "mcp", label: "MCP" },
];

const LOCAL_TOOL_NAMES = [
  "read_file", "list_dir", "glob", "grep", "write_file",
  "edit_file", "apply_patch", "run_command", "update_todos",
];

const SERVICE_TOOL_NAMES = ["web_search", "fetch_url", "browser_render", "read_skill"];

const PREVIEW_LINE_LIMIT = 12000;

function openWorkspace(tab) {
  if (tab && WORKSPACE_TABS.some((t) => t.id === tab)) S.workspaceTab = tab;
  S.workspaceOpen = true;
  closeMobileSidebar();
  const panel = $("workspacePanel");
  const scrim = $("workspaceScrim");
  if (panel) panel.classList.add("open");
  if (scrim) scrim.classList.add("show");
  renderWorkspace();
  if (S.workspaceTab === "files") loadFs(S.fsPath || ".");
}

export function closeWorkspace() {
  S.workspaceOpen = false;
  const panel = $("workspacePanel");
  const scrim = $("workspaceScrim");
  if (panel) panel.classList.remove("open");
  if (scrim) scrim.classList.remove("show");
}

export function renderWorkspace() {
  const panel = $("workspacePanel");
  if (!panel) return;
  const ws = (S.state && S.state.workspace) || "";
  const tab = WORKSPACE_TABS.some((t) => t.id === S.workspaceTab) ? S.workspaceTab : "files";
  let body;
  if (tab === "context") body = workspaceContext();
  else if (tab === "skills") body = workspaceSkills();
  else if (tab === "mcp") body = workspaceMcp();
  else body = workspaceFiles();
  // Keep the scroll position when the same view is drawn again (a refresh, a status).
  const view = tab + ":" + (tab === "files" ? S.fsPath : "");
  const oldBody = panel.querySelector(".ws-body");
  const scroll = oldBody && panel.dataset.view === view ? oldBody.scrollTop : 0;
  const tabs = WORKSPACE_TABS.map((t) => `<button class="ws-tab${t.id === tab ? " active" : ""}" type="button" data-workspace-tab="${t.id}">${t.label}</button>`).join("");
  panel.innerHTML = `<div class="ws-head"><div class="ws-title"><span class="ws-kicker">Workspace</span>`
    + `<b class="ws-name" title="${esc(ws)}">${esc(ws ? basename(ws) || ws : "No folder selected")}</b></div>`
    + `<button class="icon-btn" type="button" data-action="close-workspace" title="Close" aria-label="Close">${icon("x")}</button></div>`
    + `<div class="ws-tabs">${tabs}</div>`
    + `<div class="ws-body">${body}</div>`
    + `<div class="ws-foot"><button class="btn" type="button" data-workspace-tab="files">${icon("folder")} Files</button>`
    + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="mcp">${icon("settings")} Configure</button></div>`;
  panel.dataset.view = view;
  if (scroll) panel.querySelector(".ws-body").scrollTop = scroll;
}

function workspaceFiles() {
  const ws = (S.state && S.state.workspace) || "";
  if (!ws) {
    return `<div class="empty-note"><b>No workspace selected.</b><span>Choose a folder to browse files.</span></div>`
      + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="workspace">${icon("folderOpen")} Choose workspace</button>`;
  }
  const path = S.fsPath || ".";
  const segments = path === "." ? [] : path.split("/").filter((p) => p && p !== ".");
  let crumbs = `<button class="crumb" type="button" data-file-path="." data-dir="1">root</button>`;
  segments.forEach((seg, i) => {
    crumbs += `<span class="crumb-sep">/</span><button class="crumb" type="button" data-file-path="${esc(segments.slice(0, i + 1).join("/"))}" data-dir="1">${esc(seg)}</button>`;
  });
  const entries = (S.fs && Array.isArray(S.fs.entries)) ? S.fs.entries : [];
  let rows = "";
  for (const e of entries) {
    const dir = !!e.is_dir;
    rows += `<button class="fs-row${dir ? " dir" : ""}" type="button" data-file-path="${esc(e.path)}"${dir ? ' data-dir="1"' : ""} title="${esc(e.path)}">`
      + `${icon(dir ? "folder" : "file", 15)}<span class="fs-name">${esc(e.name)}</span>`
      + (dir ? "" : `<span class="fs-size">${esc(fmtBytes(e.size))}</span>`)
      + `</button>`;
  }
  return `<div class="fs-title"><b>${esc(basename(ws) || "root")}</b>`
    + `<button class="icon-btn sm" type="button" data-action="refresh-fs" title="Refresh" aria-label="Refresh">${icon("refresh", 14)}</button></div>`
    + `<div class="crumbs">${crumbs}</div>`
    + (rows ? `<div class="fs-list">${rows}</div>` : `<div class="fs-empty">${S.fs ? "Empty folder." : "Loading…"}</div>`);
}

function workspaceContext() {
  const todos = (S.session && Array.isArray(S.session.todos)) ? S.session.todos : [];
  const done = todos.filter((t) => t && t.status === "completed").length;
  const items = todos.map((t) => {
    const status = String((t && t.status) || "pending");
    return `<div class="todo-row${status === "completed" ? " completed" : ""}"><span class="todo-dot ${esc(status)}"></span><span class="todo-text">${esc(t && t.content)}</span></div>`;
  }).join("");
  const tools = (names, ic) => names.map((n) => `<div class="tool-item">${icon(ic, 14)}<span class="mono">${n}</span></div>`).join("");
  return `<div class="ws-section"><div class="ws-section-title"><span>Todo</span><span class="pill">${done}/${todos.length}</span></div>`
    + (items ? `<div class="todo-list">${items}</div>` : `<p class="ws-note">No todo list yet. VELK uses it for multi-step work.</p>`)
    + `</div>`
    + `<div class="ws-section"><div class="ws-section-title"><span>Local tools</span></div><div class="tool-list">${tools(LOCAL_TOOL_NAMES, "terminal")}</div></div>`
    + `<div class="ws-section"><div class="ws-section-title"><span>TOLM tools</span></div><div class="tool-list">${tools(SERVICE_TOOL_NAMES, "globe")}</div></div>`;
}

function workspaceSkills() {
  const skills = S.skills || [];
  if (!skills.length) return skillsNotice();
  return `<div class="ws-section"><div class="ws-section-title"><span>TOLM skills</span><span class="pill">${skills.length}</span></div>`
    + `<div class="skill-list">`
    + skills.map((s) => `<button class="skill-item" type="button" data-skill-prompt="${esc(s.id)}"><b>${esc(s.id)}</b><span>${esc(s.description || s.name)}</span></button>`).join("")
    + `</div></div>`;
}

function workspaceMcp() {
  const list = mcpStatusList();
  if (!list.length) {
    return `<div class="empty-note"><b>No MCP servers connected.</b><span>Configure stdio or HTTP servers in settings.</span></div>`
      + `<button class="btn" type="button" data-action="open-settings-tab" data-tab="mcp">${icon("plug")} Configure MCP</button>`;
  }
  const total = list.reduce((n, s) => n + mcpToolCount(s), 0);
  return `<div class="ws-section"><div class="ws-section-title"><span>Servers</span><span class="pill">${total} tools</span></div>`
    + `<div class="mcp-list">${mcpRowsHtml(list)}</div>`
    + `<button class="btn" type="button" data-action="refresh-mcp">${icon("refresh")} Reload</button></div>`;
}

function previewLines(content) {
  const lines = String(content || "").split("\n");
  // A final line feed ends the last line; it does not start another one.
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
}

function filePreviewHtml(path, file) {
  const name = basename(path) || path;
  const head = `<div class="modal-head file-head">${icon("file")}<div class="file-heading"><b title="${esc(path)}">${esc(name)}</b>`
    + `<span class="file-path">${esc(path)}</span></div>${file.binary ? "" : `<span class="pill">${esc(file.language || "text")}</span>`}${closeButtonHtml()}</div>`;
  if (file.binary) {
    panelState.previewText = "";
    return head + `<div class="file-binary">${icon("file", 44)}<b>Binary file</b>`
      + `<p>${esc(fmtBytes(file.size))} · preview is available for text files only.</p>`
      + `<button class="btn primary" type="button" data-action="download-file" data-path="${esc(path)}">${icon("download")} Download file</button></div>`;
  }
  const lines = previewLines(file.content);
  const total = lines.length;
  const shown = total > PREVIEW_LINE_LIMIT ? lines.slice(0, PREVIEW_LINE_LIMIT) : lines;
  panelState.previewText = shown.join("\n");
  // The first screenfuls go in with the dialog; the rest follows a part at a time when
  // the browser is idle (previewFill), so a long file opens as fast as a short one.
  const rows = previewRows(shown, 0, Math.min(shown.length, PREVIEW_FIRST));
  panelState.previewRest = { lines: shown, from: Math.min(shown.length, PREVIEW_FIRST) };
  const mod = file.mod_time ? new Date(file.mod_time) : null;
  const when = mod && !Number.isNaN(mod.getTime()) ? mod.toLocaleString() : "";
  const foot = total > PREVIEW_LINE_LIMIT
    ? "Preview limited to 12,000 of " + total.toLocaleString() + " lines"
    : total.toLocaleString() + " lines";
  return head
    + `<div class="file-toolbar"><span class="file-meta">${esc(fmtBytes(file.size))}${when ? " · " + esc(when) : ""}</span>`
    + `<div class="file-actions"><button class="btn ghost" type="button" data-action="toggle-wrap">Wrap</button>`
    + `<button class="btn ghost" type="button" data-copy-code="file">${icon("copy", 14)} Copy</button>`
    + `<button class="btn ghost" type="button" data-action="download-file" data-path="${esc(path)}">${icon("download", 14)} Download</button></div></div>`
    + `<div class="code-view">${rows}</div>`
    + `<div class="file-foot"><span>${foot}</span><span>UTF-8</span></div>`;
}

async function openFile(path) {
  if (!path) return;
  let file;
  try {
    file = await api("/api/fs/read?path=" + encodeURIComponent(path));
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  const card = openModal(filePreviewHtml(path, file), "file");
  previewFill(card);
}

const PREVIEW_FIRST = 300;
const PREVIEW_CHUNK = 1500;

function previewRows(lines, from, to) {
  let rows = "";
  for (let i = from; i < to; i++) {
    rows += '<div class="code-line"><span class="ln">' + (i + 1) + '</span><span class="lt">' + (lines[i] ? esc(lines[i]) : " ") + "</span></div>";
  }
  return rows;
}

// Puts the rest of the preview's lines in while its dialog stays open.
function previewFill(card) {
  const rest = panelState.previewRest;
  const view = card && card.querySelector(".code-view");
  if (!rest || !view || rest.from >= rest.lines.length) return;
  const step = () => {
    if (panelState.previewRest !== rest || !view.isConnected) return;
    const to = Math.min(rest.lines.length, rest.from + PREVIEW_CHUNK);
    view.insertAdjacentHTML("beforeend", previewRows(rest.lines, rest.from, to));
    rest.from = to;
    if (rest.from < rest.lines.length) later(step);
  };
  later(step);
}

function toggleWrap() {
  const view = document.querySelector("#modalRoot .code-view");
  if (!view) return;
  const on = view.classList.toggle("wrap");
  const btn = document.querySelector('#modalRoot [data-action="toggle-wrap"]');
  if (btn) btn.classList.toggle("active", on);
}

async function downloadFile(path) {
  if (!path) return;
  try {
    const res = await fetch("/api/fs/download?path=" + encodeURIComponent(path), { headers: { "X-VELK-Token": TOKEN } });
    if (!res.ok) {
      let message = "";
      try { message = JSON.parse(await res.text()).error || ""; } catch { /* not JSON */ }
      throw new Error(message || "Download failed");
    }
    saveBlobAs(await res.blob(), basename(path) || "download");
  } catch (e) {
    toast((e && e.message) || "Download failed", "error");
  }
}

export const renderers = {
  workspace: () => {
    if (S.workspaceOpen) renderWorkspace();
  },
};

export const actions = {
  'open-workspace': () => {
    closePopover();
    if (modalOpen()) closeModal();
    return openWorkspace();
  },
  'open-workspace-tab': (el) => {
    closePopover();
    if (modalOpen()) closeModal();
    closeMobileSidebar();
    return openWorkspace(el.dataset.tab || 'files');
  },
  'close-workspace': () => closeWorkspace(),
  'refresh-fs': () => loadFs(S.fsPath),
  'toggle-wrap': () => toggleWrap(),
  'download-file': (el) => downloadFile(el.dataset.path),
};

// A tab of the panel, which opens the panel when it is closed.
export function showWorkspaceTab(id) {
  const tab = WORKSPACE_TABS.some((t) => t.id === id) ? id : "files";
  if (!S.workspaceOpen) {
    openWorkspace(tab);
    return;
  }
  S.workspaceTab = tab;
  renderWorkspace();
  if (tab === "files") loadFs(S.fsPath || ".");
}

// A skill starts a message that asks for it; the panel closes.
export function useSkill(id) {
  usePrompt("Use the " + id + " skill for this task: ", { end: true });
  closeWorkspace();
}

// A row of the file list: a folder is entered, a file previewed.
export function openFsEntry(el) {
  if (el.dataset.dir) fsGo(el.dataset.filePath);
  else openFile(el.dataset.filePath);
}
