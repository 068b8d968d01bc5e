// Markdown to HTML: escape first, then add the few tags the renderer knows. Code is
// set aside behind private-use placeholders so nothing inside it is formatted. Pure.
import { esc } from './text.js';
import { icon } from './icons.js';

const PH_BLOCK = '\uE000';

const PH_CODE = '\uE001';

const mdCache = new Map();

export function renderMarkdown(src) {
  const key = String(src ?? '');
  const hit = mdCache.get(key);
  if (hit !== undefined) return hit;
  const html = markdownToHtml(key);
  if (key.length > 64) {
    if (mdCache.size > 3000) mdCache.clear();
    mdCache.set(key, html);
  }
  return html;
}

export function markdownToHtml(src) {
  const blocks = [];
  const spans = [];
  let text = src.replace(/[\uE000\uE001]/g, '\uFFFD').replace(/\r\n/g, '\n');
  text = text.replace(/```([^\n`]*)\n([\s\S]*?)```/g, (m, info, code) => {
    blocks.push({ lang: info.trim(), code });
    return `\n\n${PH_BLOCK}${blocks.length - 1}${PH_BLOCK}\n\n`;
  });
  text = text.replace(/`([^`\n]+)`/g, (m, code) => {
    spans.push(code);
    return `${PH_CODE}${spans.length - 1}${PH_CODE}`;
  });
  const inline = (s) => mdInline(s, spans);
  const lines = text.split('\n').map((l) => l.replace(/\s+$/, ''));
  const out = [];
  let para = [];
  let list = null;
  const closePara = () => {
    if (para.length) out.push(`<p>${inline(para.join(' '))}</p>`);
    para = [];
  };
  const closeList = () => {
    if (list) out.push(`<${list.tag}>${list.items.join('')}</${list.tag}>`);
    list = null;
  };
  const closeAll = () => {
    closePara();
    closeList();
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    let m;
    if ((m = line.match(/^\uE000(\d+)\uE000$/))) {
      closeAll();
      const b = blocks[Number(m[1])];
      out.push(
        `<div class="code-block"><div class="code-head"><span class="code-lang">${esc(b.lang || 'code')}</span>` +
          `<button type="button" class="copy-code" data-copy-code="1" title="Copy code">${icon('copy', 13)}<span>Copy</span></button></div>` +
          `<pre><code>${esc(b.code.replace(/\n$/, ''))}</code></pre></div>`,
      );
    } else if (!line.trim()) {
      closeAll();
    } else if ((m = line.match(/^(#{1,6})\s+(.+)$/))) {
      closeAll();
      const level = Math.min(m[1].length, 4);
      out.push(`<h${level}>${inline(m[2])}</h${level}>`);
    } else if (/^(-{3,}|\*{3,}|_{3,})$/.test(line.trim())) {
      closeAll();
      out.push('<hr>');
    } else if (line.includes('|') && i + 1 < lines.length && /^\s*\|?\s*:?-{3,}/.test(lines[i + 1])) {
      closeAll();
      const head = mdCells(line).map((c) => `<th>${inline(c)}</th>`).join('');
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && lines[i].trim()) {
        rows.push(`<tr>${mdCells(lines[i]).map((c) => `<td>${inline(c)}</td>`).join('')}</tr>`);
        i++;
      }
      i--;
      out.push(`<div class="table-wrap"><table><thead><tr>${head}</tr></thead><tbody>${rows.join('')}</tbody></table></div>`);
    } else if ((m = line.match(/^> ?(.*)$/))) {
      closeAll();
      out.push(`<blockquote>${inline(m[1])}</blockquote>`);
    } else if ((m = line.match(/^\s*\d+\.\s+(.*)$/)) || (m = line.match(/^\s*[-*+]\s+(.*)$/))) {
      closePara();
      const tag = /^\s*\d/.test(line) ? 'ol' : 'ul';
      if (list && list.tag !== tag) closeList();
      if (!list) list = { tag, items: [] };
      const task = m[1].match(/^\[( |x|X)\]\s+(.*)$/);
      if (task) list.items.push(`<li class="task">${task[1] === ' ' ? '☐' : '☑'} ${inline(task[2])}</li>`);
      else list.items.push(`<li>${inline(m[1])}</li>`);
    } else {
      closeList();
      para.push(line);
    }
  }
  closeAll();
  return out.join('');
}

function mdCells(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|')) t = t.slice(0, -1);
  return t.split('|').map((c) => c.trim());
}

function mdInline(text, spans) {
  let h = esc(text);
  h = h.replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>');
  h = h.replace(/~~([^~]+)~~/g, '<del>$1</del>');
  h = h.replace(/(^|[\s(])\*([^*\n]+)\*/g, '$1<em>$2</em>');
  h = h.replace(
    /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/g,
    (m, label, url) => `<a href="${url}" target="_blank" rel="noopener noreferrer">${label}</a>`,
  );
  return h.replace(/\uE001(\d+)\uE001/g, (m, i) => `<code>${esc(spans[Number(i)])}</code>`);
}

