// The JSON client of VELK's API (the page's token on every request, errors as
// Error objects with the server's text), the request paths, downloads, and the
// parser of one event of a run's stream.
import { S } from './state.js';

export const TOKEN = document.querySelector('meta[name="velk-token"]')?.getAttribute('content') ?? '';

// Parses one server-sent-event frame into [name, payload, id]; null when it carries no
// data or its data is not JSON. id is the frame's sequence number, or null.
export function parseSseFrame(frame) {
  let name = 'message';
  let id = null;
  const data = [];
  for (const line of String(frame).split('\n')) {
    if (line.startsWith('event:')) name = line.slice(6).trim();
    else if (line.startsWith('data:')) data.push(line.slice(5).replace(/^\s+/, ''));
    else if (line.startsWith('id:')) {
      const n = Number(line.slice(3).trim());
      if (Number.isSafeInteger(n) && n >= 0) id = n;
    }
  }
  if (!data.length) return null;
  try {
    return [name, JSON.parse(data.join('\n')), id];
  } catch {
    return null;
  }
}

export function errorText(data, status) {
  const msg = data && typeof data === 'object' ? data.error || data.detail : '';
  const text = msg ? String(msg) : `Request failed (${status})`;
  // A whole HTML error page is no use in a toast.
  return text.length > 400 ? text.slice(0, 400) + '…' : text;
}

export function parseBody(text) {
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch {
    return { error: text };
  }
}

export async function api(path, options = {}) {
  const headers = { 'X-VELK-Token': TOKEN };
  const body = options.body;
  if (body !== undefined && body !== null && !(body instanceof FormData)) headers['Content-Type'] = 'application/json';
  Object.assign(headers, options.headers || {});
  // A plain GET may have been sent already by the start-up script (theme.js).
  const early = !options.method && body == null && typeof window.velkEarly === 'function' ? window.velkEarly(path) : null;
  const res = await (early || fetch(path, { ...options, method: options.method || 'GET', headers }));
  const data = parseBody(await res.text());
  if (!res.ok) {
    // Some refusals carry more than their text (the rewind's list of edited files).
    const err = new Error(errorText(data, res.status));
    err.status = res.status;
    err.data = data;
    throw err;
  }
  return data ?? {};
}

// Changes settings and takes the state the answer carries.
export async function putSettings(fields) {
  const res = await api('/api/settings', { method: 'PUT', body: JSON.stringify(fields) });
  if (res.state) S.state = res.state;
  return res;
}

export const sessionPath = (id, rest = '') => `/api/sessions/${encodeURIComponent(id)}${rest}`;

export function attachmentURL(id) {
  return `/api/uploads/${encodeURIComponent(id)}?token=${encodeURIComponent(TOKEN)}`;
}

export function chatApiPath(id) {
  return "/api/sessions/" + encodeURIComponent(id);
}

// Offers a blob as a download under the given name through a temporary link.
export function saveBlobAs(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
