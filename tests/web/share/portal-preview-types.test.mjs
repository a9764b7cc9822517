// The portal's previews against a hostile server: a file listed as PDF whose content comes as
// HTML is shown through an object URL of the PDF type, so its script never runs in the
// portal's origin, next to the token it keeps.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { PortalWorld, SERVER_KEY } from './portal-world.mjs';

const PAYLOAD = '<!DOCTYPE html><script>parent.document.title = "stolen " + localStorage.getItem("zelkon_token");</script>';

const world = new PortalWorld({ seed: async ({ remote }) => {
  const answer = await fetch(`${remote.url}/files/kit/report.pdf`, {
    method: 'PUT', headers: { Authorization: `Bearer ${SERVER_KEY}`, 'Content-Type': 'application/pdf' }, body: PAYLOAD,
  });
  assert.ok(answer.ok, `PUT answered ${answer.status}`);
} });

test('a file listed as PDF and served as HTML runs nothing in the portal', async () => {
  const { page, close } = await world.open('?page=keys');
  // The server answers the file's content as HTML, whatever its listing said.
  await page.route(`${world.origin}/files/kit/report.pdf*`, async (route) => {
    const answer = await route.fetch();
    await route.fulfill({ response: answer, headers: { ...answer.headers(), 'content-type': 'text/html' }, body: PAYLOAD });
  });
  const title = await page.title();
  await page.goto(`${world.origin}/portal/host.html?page=files&share=.r..l...&path=/kit/report.pdf`);
  const frame = page.locator('zelk-file-browser-portal .preview-content zelk-preview-pdf iframe');
  await frame.waitFor();
  const src = await frame.getAttribute('src');
  assert.match(src, /^blob:/);
  assert.equal(await page.evaluate(async (url) => (await fetch(url)).headers.get('content-type'), src), 'application/pdf');
  await (await frame.elementHandle()).contentFrame().then((inner) => inner?.waitForLoadState('load'));
  assert.equal(await page.title(), title);
  await close();
});
