// Small view helpers several regions share, on elements of the shell that are drawn
// once: the message field and the narrow-screen sidebar.
import { $, invalidate, S } from './state.js';

export function autoGrow() {
  const p = $('prompt');
  if (!p) return;
  p.style.height = 'auto';
  p.style.height = `${Math.min(p.scrollHeight, 220)}px`;
}

export function focusPrompt() {
  if (S.booting) return;
  $('prompt')?.focus();
}

// Puts text into the message field, ready to be changed and sent: grown to fit,
// focused, the cursor at its end (when `end`), the send button updated.
export function usePrompt(text, { end = false } = {}) {
  const p = $('prompt');
  if (!p) return;
  p.value = text;
  autoGrow();
  invalidate('composer');
  p.focus();
  if (end) p.setSelectionRange(p.value.length, p.value.length);
}

export function closeMobileSidebar() {
  $('appShell')?.classList.remove('mobile-open');
}
