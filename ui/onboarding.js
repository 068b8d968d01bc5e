// The first-run screen: connecting a TOLM API key.
import { $, docsURL, invalidate, keyPageURL, S } from './state.js';
import { api } from './api.js';
import { DEFAULT_BASE, esc, KEY_PREFIX } from './text.js';
import { icon, markHtml } from './icons.js';
import { toast } from './overlay.js';
import { themeIcon } from './prefs.js';

export function renderOnboarding() {
  const app = $("app");
  if (!app) return;
  const failed = !!S.setupError;
  let host = keyPageURL();
  try { host = new URL(keyPageURL()).host; } catch { /* keep the address as it is */ }
  const base = (S.state && S.state.base_url) || DEFAULT_BASE;
  app.innerHTML = `<div class="onboard">
<button class="icon-btn onboard-theme" type="button" data-action="cycle-theme" data-theme-icon title="Theme" aria-label="Theme">${themeIcon()}</button>
<div class="onboard-box">
${markHtml("lg")}
<h1 class="onboard-title">Welcome to VELK</h1>
<p class="onboard-text">Your local coding agent, powered by TOLM. Connect your AI key to start working in this workspace.</p>
<form id="setupForm" class="onboard-form" autocomplete="off" novalidate>
${failed ? `<div class="error-box" role="alert">${esc(S.setupError)}</div>` : ""}
<div class="field"><label for="onboardKey">TOLM API key</label>
<div class="input-row"><input id="onboardKey" type="password" autocomplete="off" spellcheck="false" autocapitalize="off" placeholder="${esc(KEY_PREFIX)}…" value="${esc(failed ? S.lastKey || "" : "")}">
<button class="icon-btn" type="button" data-action="toggle-secret" data-target="onboardKey" title="Show key" aria-label="Show key">${icon("eye")}</button></div></div>
<button id="connectBtn" class="btn primary onboard-submit" type="submit">Continue</button>
</form>
<div class="onboard-help"><b>Getting a key</b><ol>
<li>Sign in at <a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">${esc(host)}</a> and open the AI API section.</li>
<li>Create an AI key. It starts with <code>${esc(KEY_PREFIX)}</code>, and its usage is billed to your TOLM balance.</li>
<li>Paste it above. It is stored locally with owner-only permissions.</li>
</ol></div>
<div class="onboard-links">
<a href="${esc(keyPageURL())}" target="_blank" rel="noopener noreferrer">Get an API key ${icon("external", 13)}</a>
<a href="${esc(docsURL())}" target="_blank" rel="noopener noreferrer">Documentation ${icon("external", 13)}</a>
</div>
<p class="onboard-foot">VELK talks only to <span class="mono">${esc(base)}</span> and to MCP servers you configure.</p>
</div>
</div>`;
  const form = $("setupForm");
  if (form) form.addEventListener("submit", (e) => { e.preventDefault(); connectOnboarding(); });
  const input = $("onboardKey");
  if (input) {
    input.focus();
    const end = input.value.length;
    try { input.setSelectionRange(end, end); } catch { /* password fields may refuse */ }
  }
}

async function connectOnboarding() {
  const input = $("onboardKey");
  const btn = $("connectBtn");
  if (btn && btn.disabled) return;
  const key = ((input && input.value) || "").trim();
  if (!key) {
    toast("Paste your TOLM API key", "error");
    if (input) input.focus();
    return;
  }
  S.lastKey = key;
  S.setupError = "";
  const box = document.querySelector("#setupForm .error-box");
  if (box) box.remove();
  if (btn) {
    btn.disabled = true;
    btn.innerHTML = `<span class="spinner"></span> Checking key`;
  }
  let answer;
  try {
    answer = await api("/api/setup", { method: "POST", body: JSON.stringify({ api_key: key }) });
  } catch (e) {
    S.setupError = (e && e.message) || String(e);
    renderOnboarding();
    return;
  }
  if (answer.state) S.state = answer.state;
  if (Array.isArray(answer.models)) S.models = answer.models;
  S.lastKey = "";
  // Configured now: the application takes the screen (app.js draws it).
  invalidate("app");
}

