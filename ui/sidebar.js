// The sidebar: the chat list with its date groups, each chat's menu (rename,
// export, delete), the account menu, and the search palette.
import { $, keyHint, S } from './state.js';
import { dateGroup, displayTitle, esc, MOD, PANEL_THEMES, timeAgo } from './text.js';
import { api } from './api.js';
import { plainText } from './markdown.js';
import { icon, markHtml } from './icons.js';
import { anchored, closeButtonHtml, closeModal, closePopover, highlightItem, listKeys, openConfirm, openModal, openPopover, toast } from './overlay.js';
import { compactSession, exportSession, loadOlderSessions, openSession, removeSession, renameSession, sessionEntry } from './sessions.js';

// Loads older chats when the list is scrolled to its end, as long as pages come.
async function listScrolled() {
  const el = $('sessionList');
  if (el && el.scrollTop + el.clientHeight >= el.scrollHeight - 80 && (await loadOlderSessions())) {
    // A page that does not fill the list yet: the next one follows at once (once drawn).
    requestAnimationFrame(listScrolled);
  }
}

function accountSubText() {
  if (!(S.state && S.state.configured)) return "TOLM not connected";
  const hint = keyHint();
  return hint ? "TOLM · " + hint : "TOLM";
}

export function sidebarHtml() {
  return `<div class="sidebar-head">
<button class="brand" type="button" data-action="new-session" title="New Chat" aria-label="New Chat">${markHtml("")}<span class="brand-name">VELK</span></button>
<button class="icon-btn" type="button" data-action="toggle-sidebar" title="Toggle sidebar" aria-label="Toggle sidebar">${icon("panel")}</button>
</div>
<nav class="sidebar-nav">
<button class="nav-item" type="button" data-action="new-session" title="New Chat" aria-label="New Chat">${icon("plus")}<span class="label">New Chat</span></button>
<button class="nav-item" type="button" data-action="open-search" title="Search (${esc(MOD)} K)" aria-label="Search">${icon("search")}<span class="label">Search</span><span class="kbd">${esc(MOD)} K</span></button>
<button class="nav-item" type="button" data-action="open-workspace" title="Workspace" aria-label="Workspace">${icon("folder")}<span class="label">Workspace</span></button>
</nav>
<div class="sidebar-label">Chats</div>
<div id="sessionList" class="session-list">${sessionListHtml()}</div>
<div class="sidebar-foot">
<button class="account-card" type="button" data-action="open-user-menu" data-popover-anchor title="Account and settings" aria-label="Account and settings"><span class="avatar" aria-hidden="true">L</span><span class="account-text"><span class="account-name">Local workspace</span><span id="userSub" class="account-sub">${esc(accountSubText())}</span></span><span class="chev">${icon("chevronUpDown", 14)}</span></button>
</div>`;
}

// What a row's run mark means, in words.
const RUN_LABELS = { running: "running", waiting: "needs your permission", unread: "finished", failed: "failed" };

function sessionListHtml(openId = S.session && S.session.id) {
  const list = S.sessions || [];
  if (!list.length) {
    return `<div class="empty-note"><b>No chats yet.</b><span>Start a conversation with VELK.</span></div>`;
  }
  let html = "";
  let group = null;
  for (const s of list) {
    const g = dateGroup(s.updated);
    if (g !== group) {
      html += `<div class="group-label">${esc(g)}</div>`;
      group = g;
    }
    const title = displayTitle(s.title || "");
    const run = RUN_LABELS[S.runStates[s.id]] ? S.runStates[s.id] : "";
    // The row is a control of its own (Tab reaches it, Enter and Space open the chat);
    // its actions button is named after the chat; its run's state is described to assistive technology.
    html += `<div class="session-row${s.id === openId ? " active" : ""}" data-session="${esc(s.id)}"${run ? ` data-run-state="${run}"` : ""} title="${esc(title)}"${run ? ` aria-description="${RUN_LABELS[run]}"` : ""} role="button" tabindex="0">`
      + `<span class="session-title">${esc(title)}</span>`
      + `<button class="session-more" type="button" data-action="session-menu" data-popover-anchor data-id="${esc(s.id)}" title="Chat actions" aria-label="Actions for ${esc(title)}">${icon("more", 15)}</button>`
      + `</div>`;
  }
  if (S.sessionsLoading) html += `<div class="list-more"><span class="spinner"></span>Loading older chats…</div>`;
  return html;
}

// The list is rendered again at start and at the end of every run; a list that did not
// change is left alone, so the browser does not style and lay out the sidebar again.
let shownList = null;

export function renderSessions() {
  const el = $("sessionList");
  if (!el) return;
  if (!el.dataset.paged) {
    el.dataset.paged = "1";
    el.addEventListener("scroll", listScrolled, { passive: true });
  }
  const openId = (S.session && S.session.id) || null;
  // Opening another chat only moves the highlight: the rows stay as they are.
  const html = sessionListHtml(null);
  if (shownList?.el === el && shownList.html === html) {
    if (shownList.openId === openId) return;
    for (const row of el.querySelectorAll(".session-row.active")) row.classList.remove("active");
    if (openId) el.querySelector(`.session-row[data-session="${CSS.escape(openId)}"]`)?.classList.add("active");
    shownList.openId = openId;
    return;
  }
  el.innerHTML = openId ? sessionListHtml(openId) : html;
  shownList = { el, html, openId };
}

function deleteSession(id) {
  id = id || (S.session && S.session.id);
  if (!id) return;
  const entry = sessionEntry(id);
  const title = displayTitle((entry && entry.title) || "");
  const remove = async () => {
    await removeSession(id);
    toast("Chat deleted");
  };
  // A chat whose run goes on is stopped first: the user is asked for both at once.
  const st = S.runStates[id];
  if (st === "running" || st === "waiting" || (S.running && S.session && S.session.id === id)) {
    openConfirm("Stop and delete chat?", "“" + title + "” is still running. Its run will be stopped and the chat permanently removed.", remove, "Stop and delete");
    return;
  }
  openConfirm("Delete chat?", "“" + title + "” will be permanently removed.", remove);
}

function openRename(id) {
  id = id || (S.session && S.session.id);
  if (!id) return;
  const entry = sessionEntry(id);
  const title = displayTitle((entry && entry.title) || "");
  const card = openModal(`<div class="modal-head"><div class="modal-title">Rename chat</div>${closeButtonHtml()}</div>
<div class="modal-body"><div class="field"><label for="renameInput">Title</label>
<input id="renameInput" type="text" maxlength="120" autocomplete="off" spellcheck="false" value="${esc(title)}"></div></div>
<div class="modal-foot"><button class="btn" type="button" data-action="close-modal">Cancel</button><button class="btn primary" type="button" data-action="save-rename">Save</button></div>`, "sm");
  // Opening a modal clears the rename target, so it is set afterwards.
  S.renameId = id;
  const input = (card && card.querySelector("#renameInput")) || $("renameInput");
  if (!input) return;
  input.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.isComposing) {
      e.preventDefault();
      saveRename();
    }
  });
  input.focus();
  input.select();
}

async function saveRename() {
  const input = $("renameInput");
  const id = S.renameId;
  if (!input || !id) return;
  const title = input.value.trim();
  if (!title) return;
  try {
    await renameSession(id, title);
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  closeModal();
  toast("Chat renamed");
}

function openSessionMenu(anchor, id) {
  const ida = esc(id);
  openPopover(anchor, `<button class="pop-item" type="button" data-action="rename-session" data-id="${ida}">${icon("edit")}<span class="pop-label">Rename</span></button>
<button class="pop-item" type="button" data-action="export-session" data-id="${ida}">${icon("download")}<span class="pop-label">Export Markdown</span></button>
<button class="pop-item" type="button" data-action="compact-session" data-id="${ida}">${icon("copy")}<span class="pop-label">Compact conversation</span></button>
<div class="pop-sep"></div>
<button class="pop-item danger" type="button" data-action="delete-session" data-id="${ida}">${icon("trash")}<span class="pop-label">Delete chat</span></button>`,
  { width: 205, placement: "right" });
}

export function openSearch() {
  closePopover();
  closeModal();
  S.searchQuery = "";
  S.searchAnswer = null;
  const card = openModal(`<div class="search-head">${icon("search", 17)}
<input id="searchInput" type="text" placeholder="Search chats..." autocomplete="off" spellcheck="false" aria-label="Search chats">
<span class="kbd">ESC</span>${closeButtonHtml(14)}</div>
<div id="searchResults" class="search-results"></div>
<div class="search-foot"><span>Search chat titles and messages · ↑↓ Enter to open</span><span>${(S.sessions || []).length} chats</span></div>`, "search");
  const input = (card && card.querySelector("#searchInput")) || $("searchInput");
  renderSearchResults();
  if (!input) return;
  input.addEventListener("input", () => {
    S.searchQuery = input.value;
    renderSearchResults();
    askServer();
  });
  listKeys(input, $("searchResults"), "[data-session-search]", (el) => {
    closeModal();
    openSession(el.getAttribute("data-session-search"));
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      // Handled here so that the same key press does not also close the panel behind.
      e.preventDefault();
      e.stopPropagation();
      closeModal();
    }
  });
  setTimeout(() => input.focus(), 30);
}

function searchMatches(query) {
  const q = String(query || "").trim().toLowerCase();
  const list = S.sessions || [];
  const hits = q ? list.filter((s) => [s.title, s.preview, s.workspace].join(" ").toLowerCase().includes(q)) : list;
  return hits.slice(0, 30);
}

// The loaded chats answer at once; the server, which also reads every message of
// every chat, answers a moment later.
let searchTimer = null;
let searchSeq = 0;

function askServer() {
  clearTimeout(searchTimer);
  const q = String(S.searchQuery || "").trim();
  if (!q || S.searchAnswer?.q === q) return;
  searchTimer = setTimeout(async () => {
    const seq = ++searchSeq;
    let res;
    try {
      res = await api("/api/search?q=" + encodeURIComponent(q) + "&limit=50");
    } catch {
      return; // the loaded chats still answer
    }
    if (seq !== searchSeq || String(S.searchQuery || "").trim() !== q) return;
    S.searchAnswer = { q, results: Array.isArray(res.results) ? res.results : [] };
    renderSearchResults();
  }, 150);
}

// The loaded chats that match, joined by the server's results for the same query
// (with the text around the match), newest first, at most 30.
function searchHits(query) {
  const local = searchMatches(query).map((s) => ({ s, snippet: "" }));
  const q = String(query || "").trim();
  if (!q || S.searchAnswer?.q !== q) return local;
  const seen = new Set();
  const all = [];
  for (const r of S.searchAnswer.results) {
    if (!r.session?.id || seen.has(r.session.id)) continue;
    seen.add(r.session.id);
    all.push({ s: r.session, snippet: r.snippet || "" });
  }
  for (const h of local) if (!seen.has(h.s.id)) all.push(h);
  all.sort((a, b) => Date.parse(b.s.updated) - Date.parse(a.s.updated) || (a.s.id < b.s.id ? 1 : -1));
  return all.slice(0, 30);
}

function renderSearchResults() {
  const box = $("searchResults");
  if (!box) return;
  const hits = searchHits(S.searchQuery);
  if (!hits.length) {
    box.innerHTML = `<div class="search-empty">${String(S.searchQuery || "").trim() ? "No matching chats" : "No chats yet"}</div>`;
    return;
  }
  box.innerHTML = hits.map(({ s, snippet }) => `<button class="search-result" type="button" role="option" data-session-search="${esc(s.id)}">${icon("chat", 15)}`
    + `<span class="search-text"><span class="search-title">${esc(displayTitle(s.title || ""))}</span>`
    + (snippet ? `<span class="search-snippet">${esc(snippet)}</span>` : "")
    + `<span class="search-sub">${esc(plainText(s.preview || "") || s.workspace || "")} · ${esc(timeAgo(s.updated))}</span></span></button>`).join("");
  highlightItem([...box.querySelectorAll("[data-session-search]")]);
}

function openUserMenu(anchor) {
  const pills = PANEL_THEMES.map((t) => `<button class="theme-pill${S.theme === t.id ? " active" : ""}" type="button" data-theme-option="${t.id}" title="${t.label}">${icon(t.icon, 14)}<span>${t.label}</span></button>`).join("");
  openPopover(anchor, `<div class="user-head"><span class="avatar">L</span><span class="account-text"><span class="account-name">Local workspace</span><span class="account-sub">${esc(accountSubText())}</span></span></div>
<div class="theme-pills">${pills}</div>
<div class="pop-sep"></div>
<button class="pop-item" type="button" data-action="open-settings-tab" data-tab="general">${icon("settings")}<span class="pop-label">Settings</span><span class="pop-hint">${esc(MOD)} ,</span></button>
<button class="pop-item" type="button" data-action="open-workspace">${icon("folder")}<span class="pop-label">Workspace</span></button>
<button class="pop-item" type="button" data-action="open-search">${icon("search")}<span class="pop-label">Search chats</span><span class="pop-hint">${esc(MOD)} K</span></button>
<div class="pop-sep"></div>
<button class="pop-item" type="button" data-action="export-session">${icon("download")}<span class="pop-label">Export chat</span></button>
<button class="pop-item" type="button" data-action="open-docs">${icon("external")}<span class="pop-label">Documentation</span></button>
<div class="pop-sep"></div>
<button class="pop-item danger" type="button" data-action="quit">${icon("logout")}<span class="pop-label">Quit VELK</span></button>`,
  { width: 255, placement: "top" });
}

export const renderers = { sidebar: renderSessions };

export const actions = {
  'open-search': () => openSearch(),
  'open-user-menu': anchored(openUserMenu),
  'session-menu': (el) => (S.popover?.anchor === el ? closePopover() : openSessionMenu(el, el.dataset.id)),
  'rename-session': (el) => {
    closePopover();
    return openRename(el.dataset.id || S.session?.id);
  },
  'delete-session': (el) => {
    closePopover();
    return deleteSession(el.dataset.id || S.session?.id);
  },
  'export-session': (el) => {
    closePopover();
    return exportSession(el.dataset.id || S.session?.id);
  },
  'compact-session': (el) => {
    closePopover();
    return compactSession(el.dataset.id || S.session?.id);
  },
  'save-rename': () => saveRename(),
};
