// The pages' pure helpers under node: the progress stream reader cut at awkward places, and the
// error wording of failed requests.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {failureText, readJsonLines, requestJson} from '../../../web/components/zelk-page-support.js';

// A body that delivers `bytes` in the given cuts.
function streamOf(bytes, cuts) {
  const pieces = [];
  let at = 0;
  for (const cut of [...cuts, bytes.length]) {
    pieces.push(bytes.slice(at, cut));
    at = cut;
  }
  return new ReadableStream({
    pull(controller) {
      if (pieces.length === 0)
        controller.close();
      else
        controller.enqueue(pieces.shift());
    },
  });
}

const encode = (text) => new TextEncoder().encode(text);

test('progress lines survive any cut of the body', async () => {
  const text = '{"phase":"downloading","bytes":1,"total":2}\n' +
      '\n' +
      'not json\n' +
      '{"phase":"error","message":"signature käse — 🔑 refused"}\n' +
      '{"phase":"staging"}';
  const bytes = encode(text);
  const expected = [
    {phase: 'downloading', bytes: 1, total: 2},
    {phase: 'error', message: 'signature käse — 🔑 refused'},
    {phase: 'staging'},
  ];
  // Every single cut, including those inside the multi-byte characters, and one byte a chunk.
  const cases = [[]];
  for (let i = 1; i < bytes.length; i++) cases.push([i]);
  cases.push(Array.from({length: bytes.length - 1}, (_, i) => i + 1));
  for (const cuts of cases) {
    const lines = [];
    await readJsonLines(streamOf(bytes, cuts), (line) => lines.push(line));
    assert.deepEqual(lines, expected, `cut at ${cuts.join(',')}`);
  }
});

test('a failed answer reads as the server\'s reason, else its status; a 204 as null', async () => {
  const answers = [
    // The reason is text: markup in it stays as written.
    {status: 404, body: '{"error":"<b>gone</b>"}', failure: '<b>gone</b>'},
    {
      status: 400,
      body: '{"error":"configuration error: /P/2023 lies inside /P","code":400}',
      failure: 'configuration error: /P/2023 lies inside /P',
    },
    {status: 409, body: 'no update available', failure: 'no update available'},
    {status: 502, body: '<html><body>Bad Gateway</body></html>', failure: 'Request failed: 502'},
    {status: 422, body: '{"error":""}', failure: 'Request failed: 422'},
    {status: 500, body: '', failure: 'Request failed: 500'},
    {status: 204, body: null, result: null},
    {status: 200, body: '{"a":1}', result: {a: 1}},
  ];
  const realFetch = globalThis.fetch;
  try {
    for (const c of answers) {
      globalThis.fetch = async () => new Response(c.body, {status: c.status});
      if (c.failure)
        await assert.rejects(requestJson('/x'), {message: c.failure, status: c.status});
      else
        assert.deepEqual(await requestJson('/x'), c.result);
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});

test('a failure reads as the action, then the reason, each once', () => {
  const cases = [
    ['Failed to create sync', 'configuration error: /P/2023 lies inside /P',
     'Failed to create sync: configuration error: /P/2023 lies inside /P'],
    ['Failed to open folder', 'failed to open folder: xdg-open exited with status 3',
     'Failed to open folder: xdg-open exited with status 3'],
    ['Sync failed', 'Request failed: 500', 'Sync failed: Request failed: 500'],
    // Only the action's own words followed by a colon count as a repeat.
    ['Sync failed', 'sync failed badly', 'Sync failed: sync failed badly'],
  ];
  for (const [action, reason, shown] of cases)
    assert.equal(failureText(action, new Error(reason)), shown);
});
