// Uploads against a fake "/up": the form, progress from the answer stream,
// and every way an upload can end without the file arriving.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { UPLOAD_CHUNK_BYTES, Velk, VelkError } from '../velk.js';
import { FakeService, encodeAnswer, streamedResponse } from './fake_service.js';

const CHUNK = UPLOAD_CHUNK_BYTES;

function setup(pieces) {
  const service = new FakeService();
  service.route('/up', () => streamedResponse([...pieces]));
  return { service, velk: new Velk({ fetch: service.fetch, pageId: 'abcdefghij', autoPoll: false }) };
}

// The answers split across pieces at awkward places, as a network delivers them.
function splitAwkwardly(text) {
  const pieces = [];
  for (let at = 0; at < text.length; at += 3) pieces.push(text.slice(at, at + 3));
  return pieces;
}

test('the form names page, session, size and token, then carries the file', async () => {
  const { service, velk } = setup([encodeAnswer({})]);
  const file = new File(['hello'], 'note.txt');
  await velk.upload(file, { sessionId: 'demo', fileToken: 'tok1', o: { tag: 'x' }, params: { Kind: 'k' } }).catch(() => {});
  const form = service.calls[0].body;
  assert.deepEqual(JSON.parse(form.get('file_data')), {
    o: {
      tag: 'x',
      page_id: 'abcdefghij',
      i: { size: '5', session_id: 'demo', additional_params: { Kind: 'k', FileToken: 'tok1' } },
    },
  });
  assert.deepEqual([...form.keys()], ['file_data', 'file']);
  assert.equal(form.get('file').name, 'note.txt');
  assert.equal(await form.get('file').text(), 'hello');
});

test('progress follows the per-chunk answers and the final "{}" completes', async () => {
  const cases = [
    { size: 0, chunks: 0 },
    { size: CHUNK, chunks: 1 },
    { size: 2 * CHUNK + 1, chunks: 3 },
  ];
  for (const { size, chunks } of cases) {
    const { velk } = setup(splitAwkwardly(encodeAnswer({}).repeat(chunks + 1)));
    const seen = [];
    velk.on('progress', (p) => seen.push(['event', p.chunk]));
    const done = await velk.upload(new Blob([new Uint8Array(size)]), {
      sessionId: 'demo',
      onProgress: (p) => seen.push([p.chunk, p.chunks, p.loaded, p.total]),
    });
    assert.deepEqual(done, { chunks, bytes: size });
    const expected = [];
    for (let k = 1; k <= chunks; k++) expected.push([k, chunks, Math.min(k * CHUNK, size), size], ['event', k]);
    assert.deepEqual(seen, expected, `size ${size}`);
  }
});

test('an upload that does not complete rejects', async () => {
  const size = 3 * CHUNK;
  const refusal = { err_id: 'dmf1chunk0', err: 'chunk document incomplete', err_obj: '' };
  const cases = [
    { name: 'error object after a chunk', pieces: [encodeAnswer({}), encodeAnswer(refusal)], error: (e) => e instanceof VelkError && e.errId === 'dmf1chunk0' },
    { name: 'refused before any chunk', pieces: [encodeAnswer({ err_id: 'iuw6nodsim', err: 'See log file for error', err_obj: '' })], error: (e) => e.errId === 'iuw6nodsim' },
    { name: 'answers stop short', pieces: [encodeAnswer({}), encodeAnswer({})], error: /stopped after 2 of 3 chunks/ },
    { name: 'no final answer', pieces: [encodeAnswer({}).repeat(3)], error: /stopped after 3 of 3 chunks/ },
    { name: 'transfer breaks', pieces: [encodeAnswer({}), new TypeError('network error')], error: /network error/ },
  ];
  for (const c of cases) {
    const { velk } = setup(c.pieces);
    await assert.rejects(velk.upload(new Blob([new Uint8Array(size)]), { sessionId: 'demo' }), c.error, c.name);
  }
  const { velk } = setup([]);
  await assert.rejects(velk.upload(new Blob(['x']), {}), TypeError);
});
