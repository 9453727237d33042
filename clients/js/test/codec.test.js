// The pure parts: answers decoded twice, page ids, error objects, URL forms.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  PAGE_ID_LENGTH,
  VelkError,
  decodeReply,
  downloadUrl,
  errorIn,
  makeKey,
  makePageId,
  reportUrl,
} from '../velk.js';

test('an ajax answer is a JSON string holding a JSON document', () => {
  const cases = [
    ['"{}"\n', {}],
    ['"{\\"o\\":{\\"i\\":{\\"cmds\\":[]},\\"page_id\\":\\"abcdefghij\\"}}"\n', { o: { i: { cmds: [] }, page_id: 'abcdefghij' } }],
    ['"{\\"t\\":\\"\\u003ca\\u003e \\u0026\\"}"\n', { t: '<a> &' }],
  ];
  for (const [text, doc] of cases) assert.deepEqual(decodeReply(text), doc, text);
  for (const bad of ['', '\n', '{}', '"not json"']) assert.throws(() => decodeReply(bad), Error, JSON.stringify(bad));
});

test('page ids are 10 lower-case letters and digits, starting with a letter', () => {
  const seen = new Set();
  for (let n = 0; n < 500; n++) {
    const id = makePageId();
    assert.match(id, /^[a-z][a-z0-9]{9}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 500);
  assert.equal(PAGE_ID_LENGTH, 10);
  assert.match(makeKey(6), /^[a-z][a-z0-9]{5}$/);
  assert.throws(() => makeKey(0), RangeError);
});

test('an error object is found at the top of a reply or in its payload', () => {
  const error = { err_id: 'dm3failreq', err: 'the page asked for a failure', err_obj: '' };
  const cases = [
    [error, error],
    [{ o: { page_id: 'p', i: error } }, error],
    [{ o: { i: { err_id: '' } } }, null],
    [{ o: { i: { ok: 1 } }, err_id: 7 }, null],
    [{ o: { i: [error] } }, null],
  ];
  for (const [reply, found] of cases) assert.deepEqual(errorIn(reply), found, JSON.stringify(reply));
  const e = new VelkError({ err_id: 'x1', err: 'went wrong', err_obj: 'detail' });
  assert.ok(e instanceof Error);
  assert.deepEqual([e.errId, e.err_id, e.err, e.errObj, e.err_obj], ['x1', 'x1', 'went wrong', 'detail', 'detail']);
});

test('download and report URLs', () => {
  const cases = [
    [downloadUrl({ pageId: 'abcdefghij', fileToken: 'Tok 1', name: 'a b.txt' }), '/dn/abcdefghij/queued/Tok%201/a%20b.txt'],
    [
      downloadUrl({ base: 'https://h:1', pageId: 'abcdefghij', login: 'L', keyName: 'ID', keyValue: '42', name: 'r.pdf' }),
      'https://h:1/dn/L/abcdefghij/ID/42/r.pdf',
    ],
    [reportUrl({ login: 'me', type: 'PDF', rptId: 'r1', name: 'Sales.report.htm' }), '/rp/me/pdf/r1/Sales.report.htm'],
    [reportUrl({ login: 'me', rptId: 'r1', name: 'x.htm' }), '/rp/me/fl/r1/x.htm'],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
  const refused = [
    () => downloadUrl({ pageId: 'abcdefghij', fileToken: 't', name: 'download' }),
    () => downloadUrl({ pageId: 'abcdefghij', fileToken: 'a/b', name: 'x.txt' }),
    () => downloadUrl({ pageId: 'abcdefghij', login: 'l', keyName: 'id', name: 'x.txt' }),
    () => reportUrl({ login: '', rptId: 'r', name: 'x.htm' }),
    () => reportUrl({ login: 'l', type: 'pl', rptId: 'r', name: 'x.htm' }),
    () => reportUrl({ login: 'l', rptId: '..', name: 'x.htm' }),
  ];
  for (const build of refused) assert.throws(build, TypeError, build.toString());
});
