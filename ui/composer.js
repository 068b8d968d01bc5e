// The composer: the message field, its photos and their upload, the send/stop
// button, and the model, thinking, plus and tools popovers; the model list.
import { $, S } from './state.js';
import { attachmentURL, parseBody, TOKEN } from './api.js';
import { esc, LEVELS, MAX_PHOTOS, MiB, MOD, modelLabel } from './text.js';
import { icon } from './icons.js';
import { anchored, closePopover, highlightItem, listKeys, openPopover, toast } from './overlay.js';
import { autoGrow } from './view.js';
import { keepAttachment, sendCurrent } from './runs.js';
import { setModel } from './prefs.js';

export function bindShell() {
  const p = $('prompt');
  const form = $('composer');
  const chat = $('chat');
  const input = $('photoInput');
  p.addEventListener('input', () => {
    autoGrow();
    updateSendState();
  });
  p.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229 || e.shiftKey) return;
    if (S.enterToSend || e.ctrlKey || e.metaKey) {
      e.preventDefault();
      sendCurrent();
    }
  });
  p.addEventListener('paste', (e) => {
    const files = Array.from(e.clipboardData?.items || [])
      .filter((it) => it.kind === 'file' && it.type.startsWith('image/'))
      .map((it) => it.getAsFile())
      .filter(Boolean);
    if (files.length) {
      e.preventDefault();
      uploadPhotos(files);
    }
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendCurrent();
  });
  input.addEventListener('change', () => {
    const files = Array.from(input.files || []);
    input.value = '';
    if (files.length) uploadPhotos(files);
  });
  for (const el of [chat, form]) {
    const hasFiles = (e) => Array.from(e.dataTransfer?.types || []).includes('Files');
    el.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.add('dragging');
    });
    el.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.add('dragging');
    });
    el.addEventListener('dragleave', (e) => {
      if (!el.contains(e.relatedTarget)) form.classList.remove('dragging');
    });
    el.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      form.classList.remove('dragging');
      uploadPhotos(Array.from(e.dataTransfer.files || []));
    });
  }
}

export function renderComposer() {
  renderAttachments();
  const hint = $('composerHint');
  if (hint) hint.textContent = S.enterToSend ? 'Enter to send' : `${MOD} Enter to send`;
  const level = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const chip = $('thinkingChip');
  if (chip) {
    chip.textContent = `think ${level}`;
    chip.classList.toggle('off', level === 'off');
    chip.title = `Thinking level: ${level} — change`;
  }
  const name = $('modelName');
  if (name) name.textContent = modelLabel(S.state?.model);
  updateSendState();
}

export function updateSendState() {
  const b = $('sendBtn');
  if (!b) return;
  if (S.running) {
    if (b.dataset.action !== 'stop') {
      b.type = 'button';
      b.dataset.action = 'stop';
      b.className = 'send-btn stop';
      b.innerHTML = icon('stop');
      b.title = 'Stop';
    }
    b.disabled = false;
    return;
  }
  if (b.dataset.action === 'stop' || !b.innerHTML) {
    b.type = 'submit';
    delete b.dataset.action;
    b.className = 'send-btn';
    b.innerHTML = icon('arrowUp');
    b.title = 'Send';
  }
  const text = ($('prompt')?.value || '').trim();
  b.disabled = (!text && !S.attachments.length) || S.uploading > 0;
}

let chipsShown = { el: null, html: '' };

export function renderAttachments() {
  const root = $('composerAttachments');
  if (!root) return;
  const chips = S.attachments.map(
    (a) =>
      `<div class="chip"><img src="${esc(attachmentURL(a.id))}" alt="${esc(a.name || 'photo')}">` +
      `<span class="chip-name">${esc(a.name || 'photo')}</span>` +
      `<button type="button" class="chip-x" data-action="remove-attachment" data-id="${esc(a.id)}" title="Remove">${icon('x', 12)}</button></div>`,
  );
  for (let i = 0; i < S.uploading; i++) chips.push('<div class="chip uploading"><span class="spinner"></span><span>Uploading…</span></div>');
  // Drawn again with the composer: unchanged chips stay (their images with them).
  const html = chips.join('');
  if (chipsShown.el !== root || chipsShown.html !== html) {
    root.innerHTML = html;
    chipsShown = { el: root, html };
  }
  root.classList.toggle('has', chips.length > 0);
}

function removeAttachment(id) {
  S.attachments = S.attachments.filter((a) => a.id !== id);
  renderAttachments();
  updateSendState();
}

function decodeBitmap(file) {
  return typeof createImageBitmap === 'function' ? createImageBitmap(file) : Promise.reject(new Error('no decoder'));
}

async function preparePhoto(file) {
  if (file.size <= 1.5 * MiB || typeof createImageBitmap !== 'function') return file;
  try {
    const bmp = await decodeBitmap(file);
    const scale = Math.min(1, 1600 / Math.max(bmp.width, bmp.height));
    const w = Math.max(1, Math.round(bmp.width * scale));
    const h = Math.max(1, Math.round(bmp.height * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    canvas.getContext('2d').drawImage(bmp, 0, 0, w, h);
    bmp.close?.();
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.84));
    if (!blob || blob.size >= file.size) return file;
    const dot = file.name.lastIndexOf('.');
    const name = (dot > 0 ? file.name.slice(0, dot) : file.name) + '.jpg';
    return new File([blob], name, { type: 'image/jpeg' });
  } catch {
    return file;
  }
}

async function uploadPhotos(list) {
  let files = Array.from(list || []).filter((f) => String(f.type || '').startsWith('image/'));
  if (!files.length) {
    toast('Choose a PNG, JPEG, GIF or WebP image', 'error');
    return;
  }
  const room = MAX_PHOTOS - S.attachments.length;
  if (room <= 0) {
    toast('You can attach up to 4 photos per message', 'error');
    return;
  }
  if (files.length > room) {
    toast(`Only ${room} more photo${room === 1 ? '' : 's'} can be attached`);
    files = files.slice(0, room);
  }
  // The chat the photos were chosen in keeps them, even if another is opened meanwhile.
  const key = S.session?.id ?? '';
  for (const file of files) {
    if (file.size > 30 * MiB) {
      toast(`${file.name} is larger than 30 MB`, 'error');
      continue;
    }
    const ready = await preparePhoto(file);
    if (ready.size > 10 * MiB) {
      toast(`${file.name} is larger than 10 MB after compression`, 'error');
      continue;
    }
    // Counted in the chat it belongs to while that chat is open.
    const counted = (S.session?.id ?? '') === key;
    if (counted) S.uploading++;
    renderAttachments();
    updateSendState();
    try {
      const form = new FormData();
      form.append('file', ready, ready.name);
      const res = await fetch('/api/uploads', { method: 'POST', headers: { 'X-VELK-Token': TOKEN }, body: form });
      const data = parseBody(await res.text());
      if (!res.ok) throw new Error((data && data.error) || `Upload failed (${res.status})`);
      keepAttachment(key, { id: data.id, name: data.name || ready.name, mime: data.mime, size: data.size });
    } catch (e) {
      toast(e.message, 'error');
    } finally {
      // Another chat opened meanwhile started with its own count.
      if (counted && (S.session?.id ?? '') === key) S.uploading = Math.max(0, S.uploading - 1);
      renderAttachments();
      updateSendState();
    }
  }
}

const LEVEL_INFO = {
  off: ['Off', 'Fastest, no reasoning'],
  low: ['Low', 'Brief reasoning'],
  medium: ['Medium', 'Balanced thinking'],
  high: ['High', 'More reasoning'],
  max: ['Max', 'Most reasoning'],
};

function openThinkingMenu(anchor) {
  const cur = LEVELS.includes(S.state?.thinking) ? S.state.thinking : 'off';
  const items = LEVELS.map(
    (l) =>
      `<button type="button" class="pop-item${l === cur ? ' active' : ''}" data-thinking-level="${l}">${icon('spark', 15)}` +
      `<span class="pop-label">${LEVEL_INFO[l][0]}<span class="pop-hint">${LEVEL_INFO[l][1]}</span></span>` +
      `${l === cur ? `<span class="check">${icon('check', 14)}</span>` : ''}</button>`,
  ).join('');
  openPopover(
    anchor,
    `<div class="pop-head">Thinking level</div>${items}<div class="pop-note">Higher levels stream more internal reasoning and can take longer.</div>`,
    { width: 235, placement: 'top', align: 'start' },
  );
}

function openModelMenu(anchor) {
  const el = openPopover(
    anchor,
    `<div class="pop-search">${icon('search', 14)}<input id="modelSearch" type="text" placeholder="Search models" autocomplete="off" spellcheck="false"></div>` +
      `<div id="modelList" class="model-list">${renderModelList('')}</div>` +
      `<div class="pop-foot">Models from TOLM · ${S.models.length}</div>`,
    { width: 320, placement: 'top', align: 'start' },
  );
  const input = el.querySelector('#modelSearch');
  const list = el.querySelector('#modelList');
  const mark = () => highlightItem([...list.querySelectorAll('[data-model]')], Math.max(0, [...list.querySelectorAll('[data-model]')].findIndex((b) => b.classList.contains('active'))));
  input.addEventListener('input', () => {
    list.innerHTML = renderModelList(input.value);
    highlightItem([...list.querySelectorAll('[data-model]')]);
  });
  listKeys(input, list, '[data-model]', (b) => setModel(b.dataset.model));
  mark();
  setTimeout(() => input.focus(), 30);
}

function renderModelList(query) {
  const q = String(query || '').trim().toLowerCase();
  const cur = S.state?.model || '';
  const list = S.models.filter((m) => `${m.id} ${m.owned_by || ''}`.toLowerCase().includes(q));
  if (!list.length) return '<div class="pop-empty">No models found.</div>';
  return list
    .map(
      (m) =>
        `<button type="button" class="pop-item${m.id === cur ? ' active' : ''}" data-model="${esc(m.id)}" title="${esc(m.id)}">` +
        `<span class="dot${m.id === cur ? '' : ' muted'}"></span><span class="pop-label">${esc(modelLabel(m.id))}` +
        `<span class="pop-hint">${esc(m.owned_by || 'tolm')}</span></span>` +
        `${m.id === cur ? `<span class="check">${icon('check', 14)}</span>` : ''}</button>`,
    )
    .join('');
}

function popItem(iconName, label, attrs) {
  return `<button type="button" class="pop-item" ${attrs}>${icon(iconName, 15)}<span class="pop-label">${label}</span></button>`;
}

function openPlusMenu(anchor) {
  openPopover(
    anchor,
    '<div class="pop-head">Add context</div>' +
      popItem('image', 'Add photos', 'data-action="pick-photo"') +
      popItem('folder', 'Workspace files', 'data-action="open-workspace-tab" data-tab="files"') +
      popItem('wrench', 'Context and tools', 'data-action="open-workspace-tab" data-tab="context"') +
      popItem('spark', 'TOLM skills', 'data-action="open-workspace-tab" data-tab="skills"') +
      popItem('plug', 'MCP servers', 'data-action="open-workspace-tab" data-tab="mcp"') +
      '<div class="pop-sep"></div>' +
      popItem('x', 'Clear input', 'data-action="clear-prompt"'),
    { width: 245, placement: 'top', align: 'start' },
  );
}

function openToolsMenu(anchor) {
  const row = (ic, label, tag) =>
    `<div class="pop-row">${icon(ic, 15)}<span class="pop-label">${label}</span><span class="pop-tag">${esc(tag)}</span></div>`;
  openPopover(
    anchor,
    '<div class="pop-head">TOLM tools</div>' +
      row('search', 'Web search', 'on') +
      row('globe', 'Fetch URL', 'on') +
      row('monitor', 'Browser render', 'on') +
      row('spark', 'Skills', String(S.skills.length)) +
      '<div class="pop-note">Server tools are chosen by the model automatically. MCP tools come from the servers you configure.</div>' +
      '<div class="pop-sep"></div>' +
      popItem('lock', 'Permissions', 'data-action="open-settings-tab" data-tab="general"'),
    { width: 260, placement: 'top', align: 'start' },
  );
}

export const actions = {
  'open-model': anchored(openModelMenu),
  'open-thinking': anchored(openThinkingMenu),
  'open-plus': anchored(openPlusMenu),
  'open-tools': anchored(openToolsMenu),
  'pick-photo': () => {
    closePopover();
    return $('photoInput')?.click();
  },
  'remove-attachment': (el) => removeAttachment(el.dataset.id),
  'clear-prompt': () => {
    const p = $('prompt');
    if (p) {
      p.value = '';
      autoGrow();
      updateSendState();
      p.focus();
    }
    return closePopover();
  },
};

export const renderers = { composer: renderComposer };
