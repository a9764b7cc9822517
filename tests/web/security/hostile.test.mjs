// The interface against a hostile page and a hostile server, on the real client and the
// stand-in: a page of another origin (this test's own server on another port) or a file opened
// from disk frames the interface and gets nothing of it; a content type cannot choose a module;
// the page runs no script from outside /static/; a name with direction controls is shown
// marked and entries that name no file of the folder are left out; a browser that refuses
// storage still shows the Files page.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { DEADLINE_MS, assertNoViolations, runAxe, screenshot, watchPage } from '../support/harness.mjs';
import { FilesWorld, waitFor } from '../files/files-world.mjs';

const world = new FilesWorld();
// The attacking origin: serves the page it is asked for and records every request, so that a
// module that ran in the interface and called home is seen.
const attacker = { hits: [], pages: new Map(), server: null, origin: '' };
const HOSTILE_TYPE = (id) => `..\\..\\..\\..\\..\\..\\api\\v1\\files\\${id}\\payload/x`;
const BIDI_NAME = 'inv\u202Etxt.exe';

async function upload(relative, bytes, type) {
  const answer = await fetch(`${world.origin}/api/v1/files/${world.relationships.alpha}/${encodeURIComponent(relative)}`, {
    method: 'PUT', headers: { 'Content-Type': type }, body: bytes,
  });
  assert.equal(answer.status, 200, await answer.text());
}

const connections = async () => (await world.api('GET', '/api/v1/connections')).json.map((c) => c.id).sort();

before(async () => {
  attacker.server = createServer((request, response) => {
    attacker.hits.push(request.url);
    const page = attacker.pages.get(new URL(request.url, 'http://x').pathname);
    response.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(page ?? '');
  });
  await new Promise((done) => attacker.server.listen(0, '127.0.0.1', done));
  attacker.origin = `http://127.0.0.1:${attacker.server.address().port}`;
  await world.start();
  // What a collaborator uploads: a module that acts in whatever origin runs it, and a file whose
  // content type walks from the previews folder to that module.
  await upload('/payload-x.js', `window.__pwned = true; fetch('${attacker.origin}/pwned');`, 'application/javascript');
  // Two versions of it, each kept in a snapshot, so that the history previews an older one.
  for (const [round, text] of [['one', 'bait'], ['two', 'bait, again']]) {
    await upload('/evil.bin', text, HOSTILE_TYPE(world.relationships.alpha));
    const made = await world.api('POST', `/api/v1/snapshots/${world.relationships.alpha}`, { name: round });
    assert.ok(made.status < 300, made.text);
  }
  world.remoteFile(`alpha/${BIDI_NAME}`, 'MZ');
  world.remoteFile('alpha/plain.txt', 'plain');
});

after(async () => {
  await world.close();
  await new Promise((done) => attacker.server?.close(done) ?? done());
});

// The Files page shows alpha's folder: from the relationship cards, or at once when the page
// kept alpha's tab open from an earlier test.
async function showAlpha(page) {
  await world.mountFiles(page);
  const card = page.locator('.relationship-card[data-name="alpha"]');
  const listed = page.locator('zelk-file-browser .tab-content:not(.hidden) .file-entry[data-name="plain.txt"]');
  await card.or(listed).first().waitFor();
  if (await card.isVisible()) await card.click();
  await listed.waitFor();
}

// The Files page at the relationship alpha, watched from its first request.
async function openAlpha(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(DEADLINE_MS);
  const watch = watchPage(page, world.origin);
  await page.goto(`${world.origin}/`);
  await showAlpha(page);
  return { page, watch };
}

describe('answers of the web files', () => {
  test('the page, its files and a file preview say how they may be framed and read', async () => {
    const cases = [
      { path: '/', headers: {
        'x-frame-options': 'DENY',
        'content-security-policy': `script-src ${world.origin}/static/; object-src 'none'; base-uri 'none'; frame-ancestors 'none'`,
        'x-content-type-options': 'nosniff',
      } },
      { path: '/static/components/zelk-app.js', headers: {
        'x-frame-options': 'DENY', 'content-security-policy': "frame-ancestors 'none'", 'x-content-type-options': 'nosniff',
      } },
      { path: '/static/no/such/file.js', status: 404, headers: { 'x-frame-options': 'DENY' } },
      { path: `/api/v1/files/${world.relationships.alpha}/payload-x.js`, headers: {
        'x-content-type-options': 'nosniff', 'content-security-policy': 'sandbox',
      } },
      { path: `/api/v1/files/${world.relationships.alpha}/%2Fevil.bin`, headers: {
        'x-content-type-options': 'nosniff', 'content-security-policy': 'sandbox',
      } },
    ];
    for (const c of cases) {
      const answer = await fetch(`${world.origin}${c.path}`);
      assert.equal(answer.status, c.status ?? 200, c.path);
      for (const [name, value] of Object.entries(c.headers)) assert.equal(answer.headers.get(name), value, `${c.path} ${name}`);
      await answer.arrayBuffer();
    }
  });
});

describe('a hostile page', () => {
  test('frames the interface invisibly over a bait and gets nothing: no UI, nothing deleted', async () => {
    const before = await connections();
    assert.ok(before.length > 0);
    const frame = (src) => `<iframe src="${src}" style="position:absolute;left:0;top:0;width:1200px;height:800px;opacity:0.0001;border:0" onload="window.loaded=(window.loaded||0)+1"></iframe>`;
    attacker.pages.set('/frame.html', `<!DOCTYPE html><title>Win a prize</title>
      <button id="bait" style="position:absolute;left:40px;top:120px;width:1100px;height:600px">Press and hold to claim</button>
      ${frame(`${world.origin}/`)}${frame(`${world.origin}/static/index.html`)}`);
    const file = world.path('framing.html');
    writeFileSync(file, `<!DOCTYPE html><title>local</title>${frame(`${world.origin}/`)}`);
    for (const url of [`${attacker.origin}/frame.html`, `file://${file}`]) {
      const context = await world.browser.newContext({ viewport: { width: 1200, height: 800 } });
      const page = await context.newPage();
      await page.goto(url);
      const frames = url.startsWith('file:') ? 1 : 2;
      await waitFor('the frames to finish loading', () => page.evaluate((n) => window.loaded === n, frames));
      for (const child of page.frames().filter((f) => f !== page.mainFrame())) {
        const shown = await child.evaluate(() => document.querySelectorAll('zelk-app, .nav-item, .file-entry').length).catch(() => 0);
        assert.equal(shown, 0, `${url}: the frame at ${child.url()} shows the interface`);
      }
      // The bait's press and hold, where the frame's Delete buttons would be.
      for (const [x, y] of [[600, 400], [1100, 160], [300, 300]]) {
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.waitForTimeout(1500);
        await page.mouse.up();
      }
      if (!url.startsWith('file:')) await screenshot(page, 'security-framed');
      await context.close();
    }
    assert.deepEqual(await connections(), before);
    assert.equal((await world.api('GET', `/api/v1/browse/${world.relationships.alpha}`)).json.entries
      .some((entry) => entry.name === 'plain.txt'), true);
  });
});

describe('a hostile server and collaborator', () => {
  test('a content type that walks to an uploaded module gets the default card, and no module loads from outside /static/', async () => {
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 900 } });
    const { page, watch } = await openAlpha(context);
    const scripts = [];
    page.on('request', (request) => {
      if (request.resourceType() === 'script') scripts.push(new URL(request.url()).pathname);
    });
    const hitsBefore = attacker.hits.length;
    const panel = page.locator('zelk-file-browser .tab-content:not(.hidden) .preview-panel:not(.hidden)');
    await page.locator('zelk-file-browser .tab-content:not(.hidden) .file-entry[data-name="evil.bin"]').click();
    await panel.locator('.preview-content zelk-preview-default').waitFor();
    assert.equal(await panel.locator('.preview-binary-type').textContent(), HOSTILE_TYPE(world.relationships.alpha));
    // The same content type through an older version in the history.
    const versions = panel.locator('.preview-versions-list zelk-snapshot-card');
    await waitFor('two versions', async () => (await versions.count()) >= 2);
    await versions.nth(1).click({ position: { x: 6, y: 6 } });
    await waitFor('the older version chosen', async () => (await versions.nth(1).getAttribute('current')) !== null);
    await panel.locator('.preview-content zelk-preview-default').waitFor();
    assert.deepEqual(scripts.filter((pathname) => !pathname.startsWith('/static/')), []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(attacker.hits.length, hitsBefore, 'the upload called home');
    watch.assertClean();

    // The page's policy refuses a module under /api/v1 and an inline script, whoever asks.
    const refused = await page.evaluate(async (url) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (event) => violations.push(event.effectiveDirective));
      let module = 'loaded';
      try {
        await import(url);
      } catch {
        module = 'refused';
      }
      const inline = document.createElement('script');
      inline.textContent = 'window.__inline = true;';
      document.body.append(inline);
      await new Promise((done) => setTimeout(done, 0));
      return { module, inline: window.__inline ?? null, pwned: window.__pwned ?? null, violations };
    }, `/api/v1/files/${world.relationships.alpha}/payload-x.js`);
    assert.deepEqual(refused, { module: 'refused', inline: null, pwned: null, violations: ['script-src-elem', 'script-src-elem'] });
    assert.equal(attacker.hits.length, hitsBefore);
    await context.close();
  });

  test('a name with a direction control is shown marked, and entries that name no file are left out', async () => {
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 900 } });
    const warnings = [];
    // The server's listing as a hostile server would give it: entries that are no file of the
    // folder next to the real ones.
    await context.route('**/api/v1/browse/**', async (route) => {
      const answer = await route.fetch();
      const body = await answer.json();
      if (Array.isArray(body.entries) && (new URL(route.request().url()).searchParams.get('offset') ?? '0') === '0') {
        const like = body.entries.find((entry) => entry.name === 'plain.txt') ?? body.entries[0];
        for (const name of ['.', '..', '../../etc/passwd', 'sub/plain.txt']) body.entries.push({ ...like, name });
      }
      await route.fulfill({ response: answer, json: body });
    });
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'warning') warnings.push(message.text());
    });
    page.setDefaultTimeout(DEADLINE_MS);
    await page.goto(`${world.origin}/`);
    await showAlpha(page);
    const listing = page.locator('zelk-file-browser .tab-content:not(.hidden)');
    const entry = listing.locator(`.file-entry[data-name="${BIDI_NAME}"]`);
    await entry.waitFor();
    const name = entry.locator('.file-name');
    assert.equal(await name.textContent(), 'inv[U+202E]txt.exe');
    assert.equal(await name.getAttribute('class'), 'file-name name-marked');
    assert.match(await name.getAttribute('title'), /^inv\\u202Etxt\.exe /);
    const names = await listing.locator('.file-entry').evaluateAll((rows) => rows.map((r) => r.dataset.name));
    for (const bad of ['.', '..', '../../etc/passwd', 'sub/plain.txt']) assert.ok(!names.includes(bad), `${bad} is listed`);
    assert.ok(names.includes('plain.txt'));
    // One warning for the lot each time the folder is read, never one per entry.
    const leftOut = warnings.filter((text) => text.startsWith('Left '));
    assert.ok(leftOut.length >= 1 && leftOut.every((text) => text.startsWith('Left 4 entries out of the listing of /:')), warnings.join('\n'));

    await entry.click();
    const title = listing.locator('.preview-panel:not(.hidden) input.preview-title');
    await waitFor('the preview title', async () => (await title.inputValue()) === 'inv[U+202E]txt.exe');
    assert.match(await title.getAttribute('class'), /name-marked/);
    const card = listing.locator('.preview-panel:not(.hidden) .preview-binary-name');
    assert.equal(await card.textContent(), 'inv[U+202E]txt.exe');
    assert.match(await card.getAttribute('class'), /name-marked/);
    await screenshot(page, 'security-bidi-name');
    assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), 'a marked name');

    await listing.locator('.view-toggle [data-view="grid"]').click();
    const gridName = listing.locator(`.grid-card[data-name="${BIDI_NAME}"] .grid-card-name`);
    await gridName.waitFor();
    assert.equal(await gridName.textContent(), 'inv[U+202E]txt.exe');
    assert.match(await gridName.getAttribute('class'), /name-marked/);
    await listing.locator('.view-toggle [data-view="list"]').click();
    await context.close();
  });

  test('a browser that refuses storage still shows the Files page', async () => {
    const context = await world.browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.addInitScript(() => {
      for (const name of ['localStorage', 'sessionStorage']) {
        Object.defineProperty(window, name, {
          configurable: true,
          get() {
            throw new DOMException(`Failed to read the '${name}' property from 'Window': Access is denied for this document.`, 'SecurityError');
          },
        });
      }
    });
    const { page, watch } = await openAlpha(context);
    assert.equal(await page.locator('zelk-file-browser .tab-content:not(.hidden) .file-entry[data-name="plain.txt"]').count(), 1);
    // Copying to the clipboard of the page and reloading the listing use the stores too.
    await page.locator('zelk-file-browser .tab-content:not(.hidden) .file-entry[data-name="plain.txt"]').click();
    await page.keyboard.press('Control+c');
    await page.reload();
    await showAlpha(page);
    watch.assertClean();
    await context.close();
  });
});
