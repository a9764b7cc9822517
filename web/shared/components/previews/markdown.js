// The small Markdown rendering of the text preview: the text is escaped first, then a fixed set
// of plain elements without attributes (but three fixed classes) is put around parts of it, so
// nothing in a file can add a script, a link or a remote resource.
import { escapeHtml } from '../../utils.js';

const LINE_BREAKS = new Set(['\n', '\r', '\u2028', '\u2029']);
const isSpace = (ch) => /\s/.test(ch);

function lineEnd(text, from) {
  let i = from;
  while (i < text.length && !LINE_BREAKS.has(text[i])) i += 1;
  return i;
}

// "^\s*[-*]\s+(.+)$" over every line start, each match becoming an item, written as a scan:
// the expression itself tries every start of a long blank run again and takes quadratic time.
export function listItems(text) {
  const n = text.length;
  let out = '';
  let copied = 0;
  let p = 0;
  for (;;) {
    let q = p;
    while (q < n && isSpace(text[q])) q += 1;
    let matchEnd = -1;
    if (text[q] === '-' || text[q] === '*') {
      let s = q + 1;
      while (s < n && isSpace(text[s])) s += 1;
      let start = -1;
      if (s > q + 1 && s < n) start = s;
      else if (s === n) {
        // Only blanks follow: the expression gives the last of them that is not a line break.
        for (let k = n - 1; k >= q + 2 && start < 0; k -= 1) if (!LINE_BREAKS.has(text[k])) start = k;
      }
      if (start >= 0) {
        matchEnd = lineEnd(text, start);
        out += `${text.slice(copied, p)}<li>${text.slice(start, matchEnd)}</li>`;
        copied = matchEnd;
      }
    }
    // Every line start up to q fails as this one did; the next try is the line after.
    const brk = lineEnd(text, matchEnd >= 0 ? matchEnd : q);
    if (brk >= n) break;
    p = brk + 1;
  }
  return out + text.slice(copied);
}

// Runs of "<li>.*</li>\n?" wrapped in one list, found without backtracking.
export function wrapLists(html) {
  const item = /<li>.*<\/li>\n?/y;
  let out = '';
  let copied = 0;
  let at = html.indexOf('<li>');
  while (at >= 0) {
    item.lastIndex = at;
    let end = at;
    while (item.test(html)) end = item.lastIndex;
    if (end > at) {
      out += `${html.slice(copied, at)}<ul>${html.slice(at, end)}</ul>`;
      copied = end;
      at = html.indexOf('<li>', end);
    } else {
      at = html.indexOf('<li>', at + 1);
    }
  }
  return out + html.slice(copied);
}

export function renderMarkdown(source) {
  let html = escapeHtml(source);
  html = html.replace(/```(\w*)\n([\s\S]*?)```/g, (_, _lang, code) => `<pre class="preview-code-block"><code>${code}</code></pre>`);
  for (let level = 6; level >= 1; level -= 1) {
    html = html.replace(new RegExp(`^#{${level}}\\s+(.+)$`, 'gm'), `<h${level}>$1</h${level}>`);
  }
  html = html.replace(/\*\*\*(.+?)\*\*\*/g, '<strong><em>$1</em></strong>');
  html = html.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  html = html.replace(/\*(.+?)\*/g, '<em>$1</em>');
  html = html.replace(/`([^`]+)`/g, '<code class="preview-inline-code">$1</code>');
  html = listItems(html);
  html = wrapLists(html);
  html = html.replace(/\[([^\]]+)\]\(([^)]+)\)/g, '<span class="preview-link">$1</span>');
  html = `<p>${html.split('\n\n').join('</p><p>')}</p>`;
  html = html.replace(/<p>\s*<\/p>/g, '');
  return html;
}

export function isMarkdown(filename, contentType) {
  if (contentType === 'text/markdown') return true;
  const ext = filename.slice(filename.lastIndexOf('.') + 1).toLowerCase();
  return ext === 'md' || ext === 'markdown';
}

