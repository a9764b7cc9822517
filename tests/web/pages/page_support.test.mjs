// The pages' pure helpers under node: the progress stream reader cut at awkward places, and the
// error wording of failed requests.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {readJsonLines, requestJson} from '../../../web/components/zelk-page-support.js';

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

test('a failed answer reads as its status, a 204 as null', async () => {
  const answers = [
    {status: 404, body: '{"error":"<b>gone</b>"}', failure: 'Request failed: 404'},
    {status: 500, body: '', failure: 'Request failed: 500'},
    {status: 204, body: null, result: null},
    {status: 200, body: '{"a":1}', result: {a: 1}},
  ];
  const realFetch = globalThis.fetch;
  try {
    for (const c of answers) {
      globalThis.fetch = async () => new Response(c.body, {status: c.status});
      if (c.failure)
        await assert.rejects(requestJson('/x'), {message: c.failure});
      else
        assert.deepEqual(await requestJson('/x'), c.result);
    }
  } finally {
    globalThis.fetch = realFetch;
  }
});
