// The settings dialog: its pages (General, Interface, Workspace, MCP servers,
// Skills, About), their saves, and the MCP status rows the workspace panel shares.
import { $, invalidate, keyHint, keyPageURL, panelState, S, storageSet } from './state.js';
import { api, putSettings } from './api.js';
import { DEFAULT_BASE, esc, KEY_PREFIX, MOD, PANEL_THEMES } from './text.js';
import { icon } from './icons.js';
import { closeButtonHtml, closePopover, openModal, toast } from './overlay.js';
import { notifyEnabled } from './runs.js';
import { loadMcpStatus, loadSkills, mcpRowsHtml, mcpStatusList, refreshMcp, setThinking, skillsNotice, workspaceChanged } from './prefs.js';

const SETTINGS_PAGES = [
  { id: "general", label: "General", icon: "settings" },
  { id: "interface", label: "Interface", icon: "sun" },
  { id: "workspace", label: "Workspace", icon: "folder" },
  { id: "mcp", label: "MCP servers", icon: "plug" },
  { id: "skills", label: "Skills", icon: "spark" },
  { id: "about", label: "About", icon: "info" },
];

const SETTINGS_THINKING = ["off", "low", "medium", "high", "max"];

// Command sandbox modes and their labels; the state says which this kernel enforces.
const SETTINGS_SANDBOX = [["off", "Off"], ["workspace", "Workspace only"], ["workspace-offline", "Workspace, no network"]];

// What every sandboxed command may use: the package caches, the caps (state key,
// field id, label, help, range) and the secret-looking variables let in.
const SANDBOX_CACHES = [["read-only", "Read-only"], ["writable", "Writable"]];
const SANDBOX_CAPS = [
  ["sandbox_max_processes", "settingsSandboxProcesses", "Process limit", "Processes one command may run at once.", 8, 65536],
  ["sandbox_max_memory_mb", "settingsSandboxMemory", "Memory per process (MB)", "Data memory each process of a command may take.", 64, 1048576],
  ["sandbox_max_tmp_mb", "settingsSandboxTmp", "Temporary space (MB)", "Size of each private /tmp, /var/tmp and /dev/shm.", 1, 1048576],
];

function settingsSandboxLimits(st) {
  const caches = st.sandbox_caches === "writable" ? "writable" : "read-only";
  const cacheOptions = SANDBOX_CACHES.map(([v, label]) => `<option value="${v}"${v === caches ? " selected" : ""}>${label}</option>`).join("");
  const caps = SANDBOX_CAPS.map(([key, id, label, help, min, max]) => settingsLine(label, help,
    `<div class="input-row"><input id="${id}" type="number" min="${min}" max="${max}" step="1" value="${esc(st[key] == null ? "" : String(st[key]))}"></div>`)).join("\n");
  const pass = Array.isArray(st.sandbox_pass_env) ? st.sandbox_pass_env.join(", ") : "";
  return `<section class="section"><h3 class="section-title">Sandboxed commands</h3>
${settingsLine("Package caches", "Read-only keeps commands from changing ~/.cache, ~/.cargo, Go's module cache, ~/.m2 and Gradle's caches. Warning: when writable, a command can plant code there (a build script, a module) that your next build runs outside the sandbox.",
    `<select id="settingsSandboxCaches">${cacheOptions}</select>`)}
${caps}
${settingsLine("Secret variables let in", "Environment variables whose names look like secrets (containing TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE, CREDENTIAL, APIKEY, API_KEY, ACCESS_KEY, PRIVATE_KEY, COOKIE or AUTH, or ending in _KEY, _PAT, _PASS or _PWD) are kept from sandboxed commands, except the names listed here.",
    `<div class="input-row"><input id="settingsSandboxPassEnv" type="text" autocomplete="off" spellcheck="false" autocapitalize="off" placeholder="GITHUB_TOKEN, NPM_TOKEN" value="${esc(pass)}"></div>`)}
</section>`;
}

// The changed sandbox fields of the General page, to put into a settings body.
function sandboxLimitChanges(st, field) {
  const body = {};
  const caches = field("settingsSandboxCaches") && field("settingsSandboxCaches").value;
  if (caches && caches !== (st.sandbox_caches || "read-only")) body.sandbox_caches = caches;
  for (const [key, id] of SANDBOX_CAPS) {
    const raw = ((field(id) && field(id).value) || "").trim();
    if (raw === "" || raw === String(st[key])) continue;
    const n = Number(raw);
    body[key] = Number.isFinite(n) ? n : raw;
  }
  const input = field("settingsSandboxPassEnv");
  if (input) {
    const names = input.value.split(/[\s,]+/).filter(Boolean);
    const before = Array.isArray(st.sandbox_pass_env) ? st.sandbox_pass_env : [];
    if (names.join(",") !== before.join(",")) body.sandbox_pass_env = names;
  }
  return body;
}

function settingsCard() {
  return document.querySelector("#modalRoot.modal-scrim .modal-card.settings");
}

function settingsShowing(page) {
  return !!settingsCard() && (!page || S.settingsTab === page);
}

function settingsPage(id) {
  return SETTINGS_PAGES.find((p) => p.id === id) || SETTINGS_PAGES[0];
}

export function openSettings(page) {
  closePopover();
  S.settingsTab = settingsPage(page).id;
  const card = openModal(settingsInner(), "settings");
  if (card) card.dataset.page = S.settingsTab;
  settingsPageLoads(S.settingsTab);
}

// Loads what a page shows but may not have yet, and redraws the page when it arrives.
function settingsPageLoads(page) {
  if (page === "skills" && !S.skillsLoaded) {
    Promise.resolve(loadSkills()).then(() => { if (settingsShowing("skills")) renderSettings(); }, () => {});
  }
  if (page === "mcp") {
    Promise.resolve(loadMcpStatus()).then(() => { if (settingsShowing("mcp")) renderSettings(); }, () => {});
  }
}

function settingsInner() {
  const page = settingsPage(S.settingsTab);
  const version = (S.state && S.state.version) || "";
  const tabs = SETTINGS_PAGES.map((p) => `<button class="settings-tab${p.id === page.id ? " active" : ""}" type="button" data-settings-tab="${p.id}">${icon(p.icon)}<span>${p.label}</span></button>`).join("");
  return `<div class="settings-nav">
<div class="settings-nav-head"><b>Settings</b>${closeButtonHtml(14)}</div>
<div class="settings-tabs">${tabs}</div>
<div class="settings-nav-foot">VELK ${esc(version)}</div>
</div>
<div class="settings-main">
<div class="settings-head"><h2 class="settings-title">${page.label}</h2></div>
<div class="settings-body">${settingsBody()}</div>
${settingsFoot()}
</div>`;
}

// Redraws the open dialog in place (or opens it). Values the user has typed or
// chosen on the same page survive the redraw, so a redraw caused by something
// else (a loaded status, the thinking level) does not throw away unsaved edits.
export function renderSettings() {
  drawSettings(true);
}

function drawSettings(keepEdits) {
  const card = settingsCard();
  if (!card) {
    openSettings(S.settingsTab);
    return;
  }
  const page = settingsPage(S.settingsTab).id;
  const kept = [];
  let focus = null;
  if (keepEdits && card.dataset.page === page) {
    for (const el of card.querySelectorAll("input[id], textarea[id], select[id]")) {
      if (el.type === "checkbox") {
        if (el.checked !== el.defaultChecked) kept.push([el.id, "checked", el.checked]);
      } else if (el.tagName === "SELECT") {
        const opt = el.options[el.selectedIndex];
        if (opt && !opt.defaultSelected) kept.push([el.id, "value", el.value]);
      } else if (el.value !== el.defaultValue) {
        kept.push([el.id, "value", el.value]);
      }
    }
    const active = document.activeElement;
    if (active && active.id && card.contains(active)) {
      focus = { id: active.id, start: active.selectionStart, end: active.selectionEnd };
    }
  }
  card.innerHTML = settingsInner();
  card.dataset.page = page;
  // On narrow screens the tabs are one sideways-scrolling row; keep the current one in view.
  card.querySelector(".settings-tab.active")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  for (const [id, prop, value] of kept) {
    const el = $(id);
    if (!el || !card.contains(el)) continue;
    if (el.tagName === "SELECT" && ![...el.options].some((o) => o.value === value)) continue;
    el[prop] = value;
  }
  if (focus) {
    const el = $(focus.id);
    if (el && card.contains(el)) {
      el.focus();
      try { if (focus.start != null) el.setSelectionRange(focus.start, focus.end); } catch { /* not a text field */ }
    }
  }
}

function settingsBody() {
  switch (settingsPage(S.settingsTab).id) {
    case "interface": return settingsInterface();
    case "workspace": return settingsWorkspace();
    case "mcp": return settingsMcp();
    case "skills": return settingsSkills();
    case "about": return settingsAbout();
    default: return settingsGeneral();
  }
}

function settingsFoot() {
  const page = settingsPage(S.settingsTab).id;
  if (page !== "general" && page !== "workspace" && page !== "mcp") return "";
  return `<div class="settings-foot"><button class="btn" type="button" data-action="close-modal">Close</button><button class="btn primary" type="button" data-action="save-settings">Save changes</button></div>`;
}

function settingsLine(name, text, control) {
  return `<div class="setting-line"><div class="setting-text"><b>${name}</b><p>${text}</p></div>${control}</div>`;
}

function settingsSwitch(id, on) {
  return `<label class="switch"><input type="checkbox" id="${id}"${on ? " checked" : ""}><span class="slider"></span></label>`;
}

function settingsGeneral() {
  const st = S.state || {};
  const hint = keyHint();
  const current = st.model || "";
  const ids = (S.models || []).map((m) => m && m.id).filter(Boolean);
  if (current && !ids.includes(current)) ids.unshift(current);
  const modelOptions = ids.map((id) => `<option value="${esc(id)}"${id === current ? " selected" : ""}>${esc(id)}</option>`).join("");
  const auto = st.permission === "auto";
  const level = SETTINGS_THINKING.includes(st.thinking) ? st.thinking : "off";
  const levels = SETTINGS_THINKING.map((l) => `<option value="${l}"${l === level ? " selected" : ""}>${l.charAt(0).toUpperCase() + l.slice(1)}</option>`).join("");
  const sandbox = st.command_sandbox || "off";
  const sandboxModes = Array.isArray(st.command_sandbox_modes) ? st.command_sandbox_modes : ["off"];
  const sandboxes = SETTINGS_SANDBOX.map(([v, label]) => `<option value="${v}"${v === sandbox ? " selected" : ""}${sandboxModes.includes(v) ? "" : " disabled"}>${label}</option>`).join("");
  return `<section class="section"><h3 class="section-title">Connection</h3>
<div class="key-status"><span class="status-dot${st.configured ? " ok" : ""}"></span><span>TOLM API key</span><b>${esc(hint || "not set")}</b></div>
<div class="field"><label for="settingsKey">Replace API key</label>
<div class="input-row"><input id="settingsKey" type="password" autocomplete="new-password" spellcheck="false" autocapitalize="off" placeholder="Paste a new ${esc(KEY_PREFIX)}… key">
<button class="icon-btn" type="button" data-action="toggle-secret" data-target="settingsKey" title="Show key" aria-label="Show key">${icon("eye")}</button></div>
<p class="help">Create keys at <a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">${esc(keyPageURL())}</a>. Leave blank to keep the current key.</p></div>
</section>
<section class="section"><h3 class="section-title">Model</h3>
<div class="field"><label for="settingsModel">Default model</label><select id="settingsModel">${modelOptions}</select></div>
</section>
<section class="section"><h3 class="section-title">Agent</h3>
${settingsLine("Permissions", "Reads and searches are always allowed. File edits and shell commands use this setting.",
    `<select id="settingsPermission"><option value="ask"${auto ? "" : " selected"}>Ask before changes</option><option value="auto"${auto ? " selected" : ""}>Auto-approve changes</option></select>`)}
${settingsLine("Command sandbox", "Confines shell commands to changing files in the workspace and private temporary folders; modes this system cannot enforce are disabled.",
    `<select id="settingsSandbox">${sandboxes}</select>`)}
${settingsProxyAllow(st)}
${settingsLine("Thinking level", "Ask TOLM models for more or less internal reasoning. Higher levels can take longer.",
    `<select id="settingsThinking">${levels}</select>`)}
${settingsLine("Show reasoning", "Display the model's reasoning blocks in chat.", settingsSwitch("settingsReasoning", st.show_reasoning !== false))}
</section>
${settingsSandboxLimits(st)}
<section class="section"><h3 class="section-title">Custom instructions</h3>
<div class="field"><label for="settingsInstructions">Your instructions for VELK</label>
<textarea id="settingsInstructions" rows="5" placeholder="For example: Always answer in Uzbek. Prefer small, focused changes. Explain trade-offs briefly.">${esc(st.custom_instructions || "")}</textarea>
<p class="help">Added to the system prompt for every chat, after VELK's built-in rules.</p></div>
</section>`;
}

// The networks and hosts sandboxed commands may reach through the proxy besides the
// public internet: one per line.
function settingsProxyAllow(st) {
  const list = Array.isArray(st.proxy_allow) ? st.proxy_allow : [];
  return `<div class="field"><label for="settingsProxyAllow">Private networks commands may reach</label>
<textarea id="settingsProxyAllow" rows="3" spellcheck="false" autocapitalize="off" placeholder="10.20.0.0/16&#10;git.corp.example">${esc(list.join("\n"))}</textarea>
<p class="help">With the "workspace" sandbox, commands reach public addresses only. List private, local or VPN networks (10.0.0.0/8, fd12::/48), single addresses or host names, one per line; a cloud metadata address must be listed by itself. This computer's own addresses are never reachable.</p></div>`;
}

function settingsInterface() {
  const cards = PANEL_THEMES.map((t) => `<button class="theme-card${S.theme === t.id ? " active" : ""}" type="button" data-theme-option="${t.id}">`
    + `<span class="theme-preview ${t.id}"><span class="tp-side"></span><span class="tp-body"><span class="tp-line"></span><span class="tp-line tp-short"></span><span class="tp-bubble"></span></span></span>`
    + `<span class="theme-name">${t.label}</span></button>`).join("");
  return `<section class="section"><h3 class="section-title">Appearance</h3><div class="theme-cards">${cards}</div></section>
<section class="section"><h3 class="section-title">Chat</h3>
${settingsLine("Enter to send", "When off, Enter adds a new line and " + esc(MOD) + " Enter sends.", settingsSwitch("settingsEnter", S.enterToSend))}
${settingsLine("Sidebar", "Open or collapse the chat history sidebar.", `<button class="btn" type="button" data-action="toggle-sidebar">Toggle sidebar</button>`)}
${settingsLine("Notify me when a chat finishes or needs me", "Shows a desktop notification while this tab is hidden.", settingsSwitch("settingsNotify", notifyEnabled()))}
</section>`;
}

function settingsWorkspace() {
  const st = S.state || {};
  const recent = Array.isArray(st.recent) ? st.recent.filter(Boolean) : [];
  const rows = recent.map((p) => `<button class="recent-row" type="button" data-workspace-recent="${esc(p)}" title="${esc(p)}">${icon("folder", 15)}<span class="mono">${esc(p)}</span></button>`).join("");
  return `<section class="section"><h3 class="section-title">Workspace</h3>
<div class="field"><label for="settingsWorkspace">Folder path</label>
<div class="input-row"><input id="settingsWorkspace" type="text" autocomplete="off" spellcheck="false" autocapitalize="off" placeholder="/home/you/project" value="${esc(st.workspace || "")}">
<button class="btn" type="button" data-action="browse-workspace">${icon("folderOpen")} Browse</button></div>
<p class="help">VELK restricts every file tool to this folder.</p></div>
${recent.length ? `<div class="field"><label>Recent folders</label><div class="recent-list">${rows}</div></div>` : ""}
<button class="btn" type="button" data-action="open-workspace">${icon("panel")} Open workspace panel</button>
</section>`;
}

function settingsMcp() {
  const st = S.state || {};
  const list = mcpStatusList();
  const servers = st.mcp_servers && typeof st.mcp_servers === "object" ? st.mcp_servers : {};
  return `<section class="section"><h3 class="section-title">Connected servers</h3>
${list.length ? `<div class="mcp-list">${mcpRowsHtml(list)}</div>` : `<div class="notice">No MCP servers connected.</div>`}
</section>
<section class="section"><h3 class="section-title">Configuration</h3>
<div class="field"><label for="settingsMcp">mcp_servers JSON</label>
<textarea id="settingsMcp" class="mono mcp-json" rows="12" spellcheck="false" autocomplete="off">${esc(JSON.stringify(servers, null, 2))}</textarea>
<p class="help">Stdio servers take <code>command</code>, <code>args</code> and <code>env</code>; streamable HTTP servers take <code>url</code> and <code>headers</code>. Set <code>enabled</code> to <code>true</code> to connect a server.</p></div>
<button class="btn" type="button" data-action="refresh-mcp">${icon("refresh")} Reload servers</button>
</section>`;
}

function settingsSkills() {
  const skills = S.skills || [];
  if (!skills.length) return skillsNotice();
  return `<section class="section"><h3 class="section-title">TOLM skills</h3><div class="skill-list">`
    + skills.map((s) => `<div class="skill-row"><b>${esc(s.id)}</b><span>${esc(s.description || s.name)}</span></div>`).join("")
    + `</div></section>`;
}

function settingsAbout() {
  const st = S.state || {};
  const row = (label, value) => `<div class="about-row"><span class="about-label">${label}</span><span class="mono about-value">${esc(value)}</span></div>`;
  return `<section class="section"><h3 class="section-title">VELK</h3><div class="about-rows">
${row("Version", (st.version || "") + " · " + (st.platform || ""))}
${row("Provider", st.base_url || DEFAULT_BASE)}
${row("Local data", st.home || "")}
${row("Workspace", st.workspace || "")}
</div></section>
<section class="section"><h3 class="section-title">Actions</h3><div class="about-actions">
<button class="btn" type="button" data-action="open-api-keys">${icon("key")} API keys</button>
<button class="btn" type="button" data-action="open-docs">${icon("external")} Docs</button>
<button class="btn" type="button" data-action="export-session">${icon("download")} Export chat</button>
</div></section>
<div class="about-quit"><button class="btn danger" type="button" data-action="quit">${icon("logout")} Quit VELK</button>
<p class="help">Stops the local server after the current request finishes.</p></div>`;
}

function setSaving(on) {
  panelState.saving = on;
  for (const b of document.querySelectorAll('#modalRoot [data-action="save-settings"]')) b.disabled = on;
}

async function saveSettings() {
  if (panelState.saving) return;
  const page = settingsPage(S.settingsTab).id;
  const save = { general: saveGeneralSettings, workspace: saveWorkspaceSettings, mcp: saveMcpSettings }[page];
  if (!save) return;
  setSaving(true);
  try {
    await save();
  } finally {
    setSaving(false);
  }
}

function adoptModels(models) {
  if (!Array.isArray(models) || !models.length) return;
  const list = models.slice();
  const current = S.state && S.state.model;
  if (current && !list.some((m) => m && m.id === current)) list.unshift({ id: current, owned_by: "tolm" });
  S.models = list;
}

async function saveGeneralSettings() {
  const st = S.state || {};
  const field = (id) => $(id);
  const key = ((field("settingsKey") && field("settingsKey").value) || "").trim();
  const model = (field("settingsModel") && field("settingsModel").value) || st.model || "";
  const permission = (field("settingsPermission") && field("settingsPermission").value) || "ask";
  const reasoning = field("settingsReasoning") ? field("settingsReasoning").checked : true;
  const thinking = (field("settingsThinking") && field("settingsThinking").value) || st.thinking || "off";
  const sandbox = (field("settingsSandbox") && field("settingsSandbox").value) || st.command_sandbox || "off";
  const instructions = ((field("settingsInstructions") && field("settingsInstructions").value) || "").trim();
  const proxyAllow = field("settingsProxyAllow")
    ? field("settingsProxyAllow").value.split("\n").map((l) => l.trim()).filter(Boolean) : null;
  if (key) {
    try {
      const answer = await api("/api/setup", { method: "POST", body: JSON.stringify({ api_key: key, model }) });
      if (answer.state) S.state = answer.state;
      adoptModels(answer.models);
    } catch (e) {
      toast(e.message, "error");
      return;
    }
  }
  const body = { permission, show_reasoning: reasoning, thinking, custom_instructions: instructions };
  if (model) body.model = model;
  if (sandbox !== (st.command_sandbox || "off")) body.command_sandbox = sandbox;
  if (proxyAllow && proxyAllow.join("\n") !== (st.proxy_allow || []).join("\n")) body.proxy_allow = proxyAllow;
  Object.assign(body, sandboxLimitChanges(st, field));
  try {
    await putSettings(body);
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast(key ? "TOLM key connected" : "Settings saved");
  invalidate();
  if (settingsShowing()) drawSettings(false);
}

async function saveWorkspaceSettings() {
  const input = $("settingsWorkspace");
  const path = ((input && input.value) || "").trim();
  if (!path) {
    toast("Workspace path is required", "error");
    return;
  }
  const before = S.state && S.state.workspace;
  try {
    await putSettings({ workspace: path });
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast("Workspace saved");
  if (S.state && S.state.workspace !== before) workspaceChanged();
  invalidate();
  if (settingsShowing()) drawSettings(false);
}

async function saveMcpSettings() {
  const input = $("settingsMcp");
  const text = ((input && input.value) || "").trim();
  let value = {};
  if (text) {
    try {
      value = JSON.parse(text);
    } catch (e) {
      toast("MCP JSON is invalid: " + e.message, "error");
      return;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) {
    toast("MCP must be a JSON object", "error");
    return;
  }
  try {
    await putSettings({ mcp_servers: value });
  } catch (e) {
    toast(e.message, "error");
    return;
  }
  toast("MCP configuration saved");
  if (settingsShowing()) drawSettings(false);
  Promise.resolve(loadMcpStatus()).then(() => { if (settingsShowing("mcp")) renderSettings(); }, () => {});
}

async function browseWorkspace() {
  const buttons = document.querySelectorAll('[data-action="browse-workspace"]');
  for (const b of buttons) b.disabled = true;
  const before = S.state && S.state.workspace;
  try {
    const answer = await api("/api/workspace/pick", { method: "POST" });
    if (answer.state) S.state = answer.state;
    const input = $("settingsWorkspace");
    if (input) input.value = answer.path || (S.state && S.state.workspace) || "";
    if (S.state && S.state.workspace !== before) workspaceChanged();
    invalidate();
    toast("Workspace updated");
  } catch (e) {
    toast(e.message, "error");
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// Desktop notifications are asked for when the switch goes on; a browser that refuses
// them turns it off again.
async function setNotify(el) {
  if (!el.checked) {
    storageSet("velk.notify", "0");
    toast("Notifications off");
    return;
  }
  let granted = false;
  try {
    granted = typeof Notification === "function" && (Notification.permission === "granted" || (await Notification.requestPermission()) === "granted");
  } catch {
    granted = false;
  }
  if (!granted) {
    el.checked = false;
    storageSet("velk.notify", "0");
    toast("This browser does not allow notifications from VELK", "error");
    return;
  }
  storageSet("velk.notify", "1");
  toast("Notifications on");
}

// Change events of the settings controls that take effect at once.
export function onPanelsChange(e) {
  const el = e && e.target;
  if (!el || !el.id) return false;
  if (el.id === "settingsThinking") {
    setThinking(el.value);
    return true;
  }
  if (el.id === "settingsNotify") {
    setNotify(el);
    return true;
  }
  if (el.id === "settingsEnter") {
    S.enterToSend = !!el.checked;
    storageSet("velk.enter-to-send", el.checked ? "1" : "0");
    invalidate("composer");
    toast(el.checked ? "Enter to send enabled" : "Enter adds a new line");
    return true;
  }
  return false;
}

// The dialog redrawn in place when something it shows changed; nothing while it is closed.
export const renderers = {
  settings: () => {
    if (settingsShowing()) renderSettings();
  },
};

export const actions = {
  'open-settings': () => openSettings('general'),
  'open-settings-tab': (el) => {
    closePopover();
    return openSettings(el.dataset.tab || 'general');
  },
  'save-settings': () => saveSettings(),
  'browse-workspace': () => browseWorkspace(),
  'refresh-mcp': () => refreshMcp(),
};

// A page of the dialog, chosen by its tab.
export function showSettingsTab(id) {
  S.settingsTab = settingsPage(id).id;
  drawSettings(false);
  settingsPageLoads(S.settingsTab);
}

// A recent folder fills the path field; Save makes it the workspace.
export function useRecentWorkspace(path) {
  const input = $("settingsWorkspace");
  if (input) input.value = path;
}
