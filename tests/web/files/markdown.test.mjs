// The text preview's Markdown rendering: the cases a reader relies on, escaping before any
// element is made, and the list steps written as scans giving what the expressions give.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isMarkdown, listItems, renderMarkdown, wrapLists } from '../../../web/shared/components/previews/markdown.js';

test('rendering cases', () => {
  const cases = [
    ['# Title', '<p><h1>Title</h1></p>'],
    ['#\n\nTitle', '<p><h1>Title</h1></p>'],
    ['## Two', '<p><h2>Two</h2></p>'],
    ['####### seven', '<p>####### seven</p>'],
    ['- a\n- b', '<p><ul><li>a</li>\n<li>b</li></ul></p>'],
    ['see [the site](https://example.com/x.png)', '<p>see <span class="preview-link">the site</span></p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['**bold** and *em* and ***both***', '<p><strong>bold</strong> and <em>em</em> and <strong><em>both</em></strong></p>'],
    ['use `x < y`', '<p>use <code class="preview-inline-code">x &lt; y</code></p>'],
    ['```js\nlet a = 1;\n```', '<p><pre class="preview-code-block"><code>let a = 1;\n</code></pre></p>'],
    ['one\n\ntwo', '<p>one</p><p>two</p>'],
    ['\n\n', ''],
    ['[a](javascript:alert(1))', '<p><span class="preview-link">a</span>)</p>'],
  ];
  for (const [source, html] of cases) assert.equal(renderMarkdown(source), html, JSON.stringify(source));
});

test('what counts as Markdown', () => {
  const cases = [
    ['notes.MD', 'text/plain', true],
    ['notes.markdown', 'text/plain', true],
    ['notes.txt', 'text/markdown', true],
    ['notes.txt', 'text/plain', false],
    ['notes.markdown.txt', 'text/plain', false],
    ['md', 'text/plain', true],
  ];
  for (const [name, type, expected] of cases) assert.equal(isMarkdown(name, type), expected, `${name} ${type}`);
});

test('the list scans give what the list expressions give', () => {
  const pieces = ['-', '*', ' ', '\n', 'a', '\r', '\t', '<li>x</li>', '#', '\u2028'];
  let seed = 12345;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let i = 0; i < 50000; i += 1) {
    let text = '';
    for (let j = next() % 12; j > 0; j -= 1) text += pieces[next() % pieces.length];
    assert.equal(listItems(text), text.replace(/^\s*[-*]\s+(.+)$/gm, '<li>$1</li>'), JSON.stringify(text));
    assert.equal(wrapLists(text), text.replace(/(<li>.*<\/li>\n?)+/g, '<ul>$&</ul>'), JSON.stringify(text));
  }
});
