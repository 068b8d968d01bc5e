// A unified diff drawn as rows with line numbers (pure): the permission dialog and
// the finished tool cards show it.
import { esc } from './text.js';

// A unified diff as rows with the old and new line numbers, coloured by kind.
export function diffHtml(diff) {
  let oldNo = 0;
  let newNo = 0;
  let html = '';
  const row = (cls, a, b, mark, text) =>
    `<div class="diff-row ${cls}"><span class="diff-no">${a}</span><span class="diff-no">${b}</span>` +
    `<span class="diff-mark">${mark}</span><span class="diff-text">${esc(text)}</span></div>`;
  for (const line of String(diff || '').split('\n')) {
    if (line.startsWith('+++ ')) {
      html += `<div class="diff-file">${esc(line.slice(4).replace(/^b\//, ''))}</div>`;
    } else if (line.startsWith('--- ')) {
      continue;
    } else if (line.startsWith('@@')) {
      const m = /^@@ -(\d+)(?:,\d+)? \+(\d+)/.exec(line);
      if (m) {
        oldNo = Number(m[1]);
        newNo = Number(m[2]);
      }
      html += `<div class="diff-row hunk"><span class="diff-text">${esc(line)}</span></div>`;
    } else if (line.startsWith('+')) {
      html += row('add', '', newNo++, '+', line.slice(1));
    } else if (line.startsWith('-')) {
      html += row('del', oldNo++, '', '-', line.slice(1));
    } else if (line.startsWith(' ')) {
      html += row('ctx', oldNo++, newNo++, ' ', line.slice(1));
    } else if (line.startsWith('\\')) {
      html += `<div class="diff-row note"><span class="diff-text">${esc(line.slice(2))}</span></div>`;
    }
  }
  return html;
}
