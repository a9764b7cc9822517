// The preview panel and the grid on the real client: text cut at 50,000 characters, Markdown
// that stays text, the file card for what cannot be shown, PDF, audio, thumbnails of images and
// of a video, the main tasks by keyboard alone, and screenshots to look at.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { assertNoViolations, runAxe, screenshot } from '../support/harness.mjs';
import { FilesWorld, waitFor } from './files-world.mjs';

const world = new FilesWorld();
let page;

const content = () => page.locator('zelk-file-browser .tab-content:not(.hidden)');
const row = (name) => content().locator(`.file-entry[data-name="${name}"]`);
const previewContent = () => content().locator('.preview-content');

async function shot(name) {
  await screenshot(page, `files-${name}`);
}

// WCAG 2.2 AA over the file browser as it is shown now.
async function accessible(where) {
  assertNoViolations(await runAxe(page, { include: 'zelk-file-browser' }), where);
}

async function upload(relative, bytes, type) {
  const path = encodeURIComponent(relative);
  const response = await fetch(`${world.origin}/api/v1/files/${world.relationships.alpha}/${path}`, {
    method: 'PUT', headers: { 'Content-Type': type }, body: bytes,
  });
  assert.equal(response.status, 200, await response.text());
}

// A tiny PCM WAVE file of silence.
function wave() {
  const samples = 800;
  const bytes = Buffer.alloc(44 + samples);
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(36 + samples, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(8000, 24);
  bytes.writeUInt32LE(8000, 28);
  bytes.writeUInt16LE(1, 32);
  bytes.writeUInt16LE(8, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(samples, 40);
  bytes.fill(128, 44);
  return bytes;
}

// A one-page PDF with no text, enough for the browser's viewer.
function pdf() {
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>',
  ];
  let body = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((object, i) => {
    offsets.push(body.length);
    body += `${i + 1} 0 obj\n${object}\nendobj\n`;
  });
  const xref = body.length;
  body += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) body += `${String(offset).padStart(10, '0')} 00000 n \n`;
  body += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(body);
}

async function openPreview(name) {
  await row(name).click();
  await content().locator('.preview-panel:not(.hidden)').waitFor();
  await waitFor(`the preview of ${name}`, async () => (await content().locator('input.preview-title').inputValue()) === name);
}

before(async () => {
  await world.start();
  world.remoteFile('alpha/long.txt', `${'a'.repeat(49999)}Z${'b'.repeat(10000)}`);
  world.remoteFile('alpha/broken.png', 'these bytes are no image');
  world.remoteFile('alpha/data.bin', Buffer.alloc(1024, 1));
  world.remoteFile('alpha/ghost.txt', 'soon gone');
  world.remoteFile('alpha/clip.webm', readFileSync(new URL('./data/clip.webm', import.meta.url)));
  world.remoteFile('alpha/report.pdf', pdf());
  // A drawing that would run a script if it were ever put into the page as markup.
  world.remoteFile('alpha/drawing.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">'
    + '<rect width="120" height="60" fill="#1f6feb"/><script>parent.__svgRan = true; window.__svgRan = true</script></svg>');
  world.remoteFile('alpha/folder/inside.txt', 'inside');
  page = await world.openFiles({ width: 1280, height: 900 });
  // Pictures made by the browser itself, as PNG and JPEG.
  const pictures = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 160;
    const ctx = canvas.getContext('2d');
    ctx.fillStyle = '#1f6feb';
    ctx.fillRect(0, 0, 320, 160);
    ctx.fillStyle = '#f97316';
    ctx.fillRect(40, 40, 120, 80);
    const bytes = async (type) => [...new Uint8Array(await (await new Promise((ok) => canvas.toBlob(ok, type))).arrayBuffer())];
    return { png: await bytes('image/png'), jpeg: await bytes('image/jpeg') };
  });
  world.remoteFile('alpha/wide.png', Buffer.from(pictures.png));
  world.remoteFile('alpha/photo.jpg', Buffer.from(pictures.jpeg));
  await page.locator('.relationship-card[data-name="alpha"]').click();
  await content().locator('.entry-count').waitFor();
  await upload('/sound.wav', wave(), 'audio/wav');
  await content().locator('.breadcrumb-segment[data-path="/"]').click();
  await row('sound.wav').waitFor();
});

after(async () => {
  await world.close();
});

describe('previews', () => {
  test('text is cut at 50,000 characters', async () => {
    await openPreview('long.txt');
    const text = await previewContent().locator('pre.preview-text code').textContent();
    assert.equal(text.length, 50000);
    assert.equal(text.at(-1), 'Z');
    await shot('preview-text');
  });

  test('Markdown renders to plain elements and shows a script tag as text', async () => {
    const cases = [
      { source: '# Title\n\nSome *words*.', check: { h1: 'Title', em: 'words' } },
      { source: '- one\n- two', check: { 'ul > li': 'one' }, count: { 'ul li': 2 } },
      { source: 'see [site](https://example.com/x.png)', check: { 'span.preview-link': 'site' }, count: { a: 0, img: 0 } },
      { source: '<script>window.__ran = true</script>', text: '<script>window.__ran = true</script>', count: { script: 0 } },
      { source: '<img src=x onerror="window.__ran = true">', text: '<img src=x onerror="window.__ran = true">', count: { img: 0 } },
      { source: '####### seven', count: { h1: 0, h6: 0 } },
    ];
    for (const [i, c] of cases.entries()) {
      const name = `case-${i}.md`;
      await upload(`/${name}`, c.source, 'text/markdown');
    }
    await content().locator('.breadcrumb-segment[data-path="/"]').click();
    for (const [i, c] of cases.entries()) {
      await row(`case-${i}.md`).waitFor();
      await openPreview(`case-${i}.md`);
      const box = previewContent().locator('.preview-markdown');
      await box.waitFor();
      for (const [selector, text] of Object.entries(c.check || {})) {
        assert.equal(await box.locator(selector).first().textContent(), text, `${c.source}: ${selector}`);
      }
      for (const [selector, n] of Object.entries(c.count || {})) {
        assert.equal(await box.locator(selector).count(), n, `${c.source}: ${selector}`);
      }
      if (c.text) assert.equal(await box.textContent(), c.text);
    }
    assert.equal(await page.evaluate(() => window.__ran === true), false);
    await shot('preview-markdown');
    await accessible('the Markdown preview');
  });

  test('the file card, an error answer, PDF, audio and the default view', async () => {
    await openPreview('broken.png');
    const card = previewContent().locator('.preview-binary-info');
    await card.waitFor();
    assert.equal(await card.locator('.preview-binary-name').textContent(), 'broken.png');

    // Listed, then gone from the server before it is opened.
    rmSync(world.path('remote', 'alpha', 'ghost.txt'));
    await openPreview('ghost.txt');
    await waitFor('the failure text', async () => /^Failed to load preview: HTTP 502$/.test(await previewContent().textContent()));

    await openPreview('report.pdf');
    const frame = previewContent().locator('iframe');
    assert.equal(await frame.getAttribute('title'), 'PDF Preview');
    assert.match(await frame.getAttribute('src'), /\/api\/v1\/files\/.+\/%2Freport\.pdf$/);
    // A file's answer is sandboxed, so that a synced page or script never runs as the interface;
    // the browser's own viewer still draws a PDF under that policy.
    const policy = await page.evaluate(async (src) => (await fetch(src)).headers.get('content-security-policy'), await frame.getAttribute('src'));
    assert.equal(policy, 'sandbox');
    await waitFor('the PDF viewer', () => page.frames().some((f) => f.url().startsWith('chrome-extension://') && f.url().endsWith('/index.html')));

    await openPreview('sound.wav');
    const audio = previewContent().locator('audio.preview-media');
    await waitFor('the audio metadata', () => audio.evaluate((el) => el.readyState >= 1 || el.error !== null));
    assert.equal(await audio.evaluate((el) => el.error), null);

    await openPreview('data.bin');
    assert.equal(await previewContent().locator('.preview-binary-type').textContent(), 'application/octet-stream');
    assert.equal(await previewContent().locator('.preview-binary-size').textContent(), '1 KB');
    await shot('preview-default');
  });

  test('grid thumbnails of a PNG, a JPEG, an SVG drawn as a picture and a video; a broken picture shows its icon', async () => {
    await content().locator('.view-toggle [data-view="grid"]').click();
    for (const name of ['wide.png', 'photo.jpg', 'drawing.svg', 'clip.webm']) {
      await row(name).locator('.grid-card-thumbnail img').waitFor({ timeout: 30000 });
    }
    assert.equal(await row('clip.webm').locator('.grid-card-play-overlay').count(), 1);
    // The picture that cannot be read gives its box to the file's icon rather than a blank.
    await row('broken.png').locator('.grid-card-icon svg').waitFor();
    assert.equal(await row('broken.png').locator('img, .grid-card-loading').count(), 0);
    // The drawing is a picture of its own: none of its markup is in the page, none of its script ran.
    const svg = await row('drawing.svg').locator('img').evaluate((img) => ({
      source: img.currentSrc, width: img.naturalWidth, inlined: document.querySelectorAll('zelk-file-browser rect, zelk-file-browser script').length,
    }));
    assert.match(svg.source, /^blob:/);
    assert.ok(svg.width > 0);
    assert.equal(svg.inlined, 0);
    assert.equal(await page.evaluate(() => window.__svgRan === true), false);
    const drawn = await row('wide.png').locator('img').evaluate((img) => {
      // The thumbnail is a picture of its own, not the file: its pixels are read from a copy.
      // Left of the orange square, inside the blue ground of the picture.
      const copy = new OffscreenCanvas(img.naturalWidth, img.naturalHeight).getContext('2d');
      copy.drawImage(img, 0, 0);
      const [r, g, b] = copy.getImageData(Math.round(img.naturalWidth * 0.06), Math.round(img.naturalHeight / 2), 1, 1).data;
      return { r, g, b, width: img.naturalWidth, height: img.naturalHeight, source: img.currentSrc };
    });
    assert.ok(drawn.b > 150 && drawn.r < 100, `the picture was drawn: ${JSON.stringify(drawn)}`);
    // Scaled to its 100-pixel box, not kept at the picture's 320 x 160.
    assert.ok(drawn.height <= 100 && drawn.width < 320, `the thumbnail is small: ${JSON.stringify(drawn)}`);
    assert.match(drawn.source, /^blob:/, 'the thumbnail is not the file itself');
    await shot('grid');
    await accessible('the grid');
    await content().locator('.view-toggle [data-view="list"]').click();
    await shot('list');
    await accessible('the list');
  });

  test('the main tasks by keyboard alone', async () => {
    await content().locator('.breadcrumb-segment[data-path="/"]').focus();
    // Tab from the breadcrumbs reaches the listing past the header's and the toolbar's controls
    // (the root user's Snapshot among them); rows are one stop.
    let onRow = false;
    for (let i = 0; i < 20 && !onRow; i += 1) {
      await page.keyboard.press('Tab');
      onRow = await page.evaluate(() => document.activeElement?.classList.contains('file-entry'));
    }
    assert.ok(onRow, 'a row takes the focus');
    const focused = () => page.evaluate(() => document.activeElement?.dataset.name);
    const first = await focused();
    await page.keyboard.press('ArrowDown');
    assert.notEqual(await focused(), first);
    await page.keyboard.press('Home');
    assert.equal(await focused(), 'folder');
    await page.keyboard.press('Enter');
    await row('inside.txt').waitFor();
    await row('inside.txt').focus();
    await page.keyboard.press('Enter');
    await waitFor('the preview by Enter', async () => (await content().locator('input.preview-title').inputValue()) === 'inside.txt');
    const crumb = content().locator('.breadcrumb-segment[data-path="/"]');
    await crumb.focus();
    await page.keyboard.press('Enter');
    await row('folder').waitFor();
    await row('broken.png').focus();
    await page.keyboard.press(' ');
    assert.equal(await content().locator('.selection-count').textContent(), '1 selected');
    await page.keyboard.press('Shift+ArrowDown');
    const selected = await content().locator('.file-entry.selected').evaluateAll((rows) => rows.map((r) => r.dataset.name));
    assert.deepEqual(selected, ['broken.png', 'case-0.md']);
    await page.keyboard.press('Shift+F10');
    const menu = page.locator('.context-menu');
    await menu.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.dataset.context), 'preview');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    assert.equal(await menu.count(), 0);
    await page.keyboard.press('Escape');
    assert.equal(await content().locator('.selection-actions-left.invisible').count(), 1);
    await shot('keyboard');
  });
});
