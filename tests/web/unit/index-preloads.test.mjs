// index.html asks for every module the shell loads at start, so that the browser fetches them
// side by side instead of one level of imports at a time; a module added to the shell and left
// out of the list, or one dropped from the shell and still listed, fails here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const web = new URL('../../../web/', import.meta.url);
const read = (relative) => readFileSync(new URL(relative, web), 'utf8');

// Static imports and re-exports, the awaited imports of a literal path that hold up a module's
// evaluation, and the imports a module starts as it runs (a statement of its own at the top
// level); the lazy previews are fetched when first shown and are not counted.
const IMPORT = /(?:(?:^|\n)\s*(?:import|export)\s+(?:[^'";]*?\sfrom\s+)?|(?:^|\n)import\(|await import\()['"]([^'"]+)['"]/g;

function startGraph(entry) {
  const seen = new Set();
  const visit = (relative) => {
    if (seen.has(relative)) return;
    seen.add(relative);
    for (const [, target] of read(relative).matchAll(IMPORT)) {
      if (target.startsWith('/static/')) visit(target.slice('/static/'.length));
      else if (target.startsWith('.')) visit(path.posix.normalize(path.posix.join(path.posix.dirname(relative), target)));
    }
  };
  visit(entry);
  return seen;
}

test('the page preloads exactly the modules of the shell, and the fonts of its first paint', () => {
  const html = read('index.html');
  const entry = /<script type="module" src="\/static\/([^"?]+)(\?[^"]*)?"><\/script>/.exec(html);
  assert.ok(entry, 'the page has one module script');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/static\/([^"?]+)(\?[^"]*)?">/g)]
    .map(([, file, query]) => ({ file, query }));
  assert.deepEqual(preloaded.map((p) => p.file).sort(), [...startGraph(entry[1])].sort());
  // The entry is preloaded under the very URL the script asks for, or it would be fetched twice.
  assert.equal(preloaded.find((p) => p.file === entry[1]).query, entry[2]);

  const fonts = [...html.matchAll(/<link rel="preload" href="\/static\/zelk\/fonts\/([^"]+)" as="font" type="font\/woff2" crossorigin>/g)]
    .map(([, file]) => file);
  const faces = [...read('zelk/styles/globals.css').matchAll(/url\('\.\.\/fonts\/([^']+)'\)/g)].map(([, file]) => file);
  assert.ok(fonts.length > 0);
  for (const font of fonts) assert.ok(faces.includes(font), `${font} is a face of the page`);
});
