// Requests and their replies, the poll loop and its back-off, against a fake
// service behind fetch.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Velk, VelkError } from '../velk.js';
import { FakeService, encodeAnswer, textResponse } from './fake_service.js';

function client(service, options = {}) {
  return new Velk({ fetch: service.fetch, pageId: 'abcdefghij', ...options });
}

test('call posts an o/i document and turns an error object into a VelkError', async () => {
  const service = new FakeService();
  const velk = client(service, { autoPoll: false });
  service.route('/aj/anything', () => textResponse(encodeAnswer({ fine: true })));
  assert.deepEqual(await velk.call('anything', { a: 1 }, { x: 'y' }), { fine: true });
  assert.deepEqual(service.calls[0].body, { o: { x: 'y', page_id: 'abcdefghij', i: { a: 1 } } });
  assert.equal(service.calls[0].init.method, 'POST');

  service.route('/aj/anything', () =>
    textResponse(encodeAnswer({ err_id: 'rx6sma8g4z', err: 'Check log for error.', err_obj: '' })),
  );
  await assert.rejects(velk.call('anything'), (e) => e instanceof VelkError && e.errId === 'rx6sma8g4z');
  service.route('/aj/anything', () => textResponse(''));
  await assert.rejects(velk.call('anything'), /empty reply/);
});

test('replies are matched to their requests by the request id in "o"', async () => {
  const service = new FakeService();
  const velk = client(service);
  const held = [];
  // The back-end answers both at once, the second request first.
  service.business = (o, i) => {
    held.push({ o: { ...o, i: { answer: i.n } } });
    if (held.length === 2) service.push(held[1], { o: { page_id: 'abcdefghij', i: { stray: true } } }, held[0]);
    return undefined;
  };
  const commands = [];
  velk.on('command', (detail) => commands.push(detail));

  const [first, second] = await Promise.all([velk.request({ n: 1 }), velk.request({ n: 2 })]);
  assert.deepEqual([first, second], [{ answer: 1 }, { answer: 2 }]);
  const sent = service.calls.filter((c) => c.path === '/aj/doc_request').map((c) => c.body.o.req_id);
  assert.equal(new Set(sent).size, 2);
  assert.deepEqual(
    commands.map((c) => [c.requestId, c.matched]),
    [[sent[1], true], [null, false], [sent[0], true]],
  );
  assert.equal(velk.pendingRequests, 0);
  await velk.stop();
});

test('a reply carrying an error object rejects its request', async () => {
  const service = new FakeService();
  const velk = client(service);
  service.business = (o) => ({ o: { ...o, i: { err_id: 'dm3failreq', err: 'the page asked for a failure', err_obj: '' } } });
  await assert.rejects(velk.request({ doc_id: 'fail' }), (e) => {
    assert.ok(e instanceof VelkError);
    assert.deepEqual([e.errId, e.err], ['dm3failreq', 'the page asked for a failure']);
    assert.equal(e.requestId, e.command.o.req_id);
    return true;
  });

  // Refused by the service itself: the ajax answer is the error object.
  service.route('/aj/doc_request', () =>
    textResponse(encodeAnswer({ err_id: 'rx6sma8g4z', err: 'Check log for error.', err_obj: '' })),
  );
  await assert.rejects(velk.request({ doc_id: 'echo' }), (e) => e.errId === 'rx6sma8g4z');
  assert.equal(velk.pendingRequests, 0);
  await velk.stop();
});

test('one poll at a time, and stop waits for the poll in flight instead of abandoning it', async () => {
  const service = new FakeService({ holdMs: 60 });
  const velk = client(service);
  const commands = [];
  velk.on('command', (detail) => commands.push(detail.command));
  velk.start();
  velk.start();
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(service.mostPollsAtOnce, 1);

  // A command that reaches the held poll after stop() is still delivered.
  const stopped = velk.stop();
  service.push({ o: { page_id: 'abcdefghij', i: { late: true } } });
  await stopped;
  assert.equal(service.abandoned, undefined);
  assert.equal(velk.polling, false);
  assert.deepEqual(commands.at(-1), { o: { page_id: 'abcdefghij', i: { late: true } } });
  const polls = service.calls.filter((c) => c.path === '/aj/doc_replies').length;
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(service.calls.filter((c) => c.path === '/aj/doc_replies').length, polls);
});

test('failed polls back off, doubling up to the cap, and recover', async () => {
  const service = new FakeService({ holdMs: 5 });
  let broken = 5;
  service.route('/aj/doc_replies', (body) => {
    if (broken > 0) {
      broken -= 1;
      return broken % 2 === 0
        ? Promise.reject(new TypeError('Failed to fetch'))
        : textResponse(encodeAnswer({ err_id: 'rx6sma8g4z', err: 'Check log for error.', err_obj: '' }));
    }
    service.routes.delete('/aj/doc_replies');
    return service.fetch('/aj/doc_replies', { body: JSON.stringify(body) });
  });
  const velk = client(service, { backoff: { initialMs: 2, maxMs: 8 } });
  const failures = [];
  velk.on('pollerror', (detail) => failures.push([detail.failures, detail.retryInMs]));
  const answered = new Promise((resolve) => velk.on('command', resolve));
  velk.start();
  service.push({ o: { page_id: 'abcdefghij', i: { back: true } } });
  await answered;
  await velk.stop();
  assert.deepEqual(failures, [
    [1, 2],
    [2, 4],
    [3, 8],
    [4, 8],
    [5, 8],
  ]);
});

test('an answer lost on its way comes again: each poll acknowledges the last batch it read', async () => {
  const service = new FakeService({ holdMs: 5 });
  service.loseNextAnswer = true;
  const velk = client(service, { backoff: { initialMs: 2, maxMs: 8 } });
  const seen = [];
  const delivered = new Promise((resolve) =>
    velk.on('command', (detail) => {
      seen.push(detail.command.o.i.n);
      resolve();
    }),
  );
  velk.start();
  service.push({ o: { page_id: 'abcdefghij', i: { n: 1 } } });
  await delivered;
  await new Promise((r) => setTimeout(r, 30));
  await velk.stop();
  assert.deepEqual(seen, [1]);
  const acks = service.calls.filter((c) => c.path === '/aj/doc_replies').map((c) => c.body.o.i.ack);
  assert.deepEqual(acks.slice(0, 3), ['', '', 'b2']);
  assert.equal(service.unacknowledged, null);
});

test('stop during a back-off wait ends the loop at once', async () => {
  const service = new FakeService();
  service.route('/aj/doc_replies', () => Promise.reject(new TypeError('Failed to fetch')));
  const velk = client(service, { backoff: { initialMs: 60000, maxMs: 60000 } });
  const failed = new Promise((resolve) => velk.on('pollerror', resolve));
  velk.start();
  await failed;
  const began = Date.now();
  await velk.stop();
  assert.ok(Date.now() - began < 1000);
});

test('a request without a reply can time out', async () => {
  const service = new FakeService();
  service.business = () => undefined;
  const velk = client(service);
  await assert.rejects(velk.request({}, {}, { timeoutMs: 30 }), /no reply/);
  assert.equal(velk.pendingRequests, 0);
  await velk.stop();
});

test('a report request carries its report id and gives the URL to open', async () => {
  const service = new FakeService();
  const velk = client(service);
  const ticket = await velk.report({ params: { requestedDocumentID: 'rpt_stock_list' } }, { type: 'pdf', name: 'Stock.pdf', login: 'demo' });
  const sent = service.calls.find((c) => c.path === '/aj/doc_request').body.o;
  assert.equal(sent.rpt_id, ticket.rptId);
  assert.equal(ticket.url, `/rp/demo/pdf/${ticket.rptId}/Stock.pdf`);
  assert.deepEqual(await ticket.reply, { echoed: { params: { requestedDocumentID: 'rpt_stock_list' } } });
  await velk.stop();
});

test('a request made while the poll loop stops starts it again afterwards', async () => {
  const service = new FakeService({ holdMs: 30 });
  const velk = client(service);
  velk.start();
  await new Promise((r) => setTimeout(r, 10));
  const stopped = velk.stop();
  const answer = velk.request({ n: 7 });
  await stopped;
  assert.deepEqual(await answer, { echoed: { n: 7 } });
  await velk.stop();
  assert.equal(velk.polling, false);
});

test('a reply that comes before the acceptance is read still tells the acceptance first', async () => {
  const service = new FakeService();
  const velk = client(service);
  let answerAccepted;
  // The acceptance is held back until the reply has been delivered.
  service.route('/aj/doc_request', async (body) => {
    const { i, ...o } = body.o;
    service.push({ o: { ...o, i: { early: true } } });
    await new Promise((r) => (answerAccepted = r));
    return textResponse(encodeAnswer({}));
  });
  const heard = [];
  const reply = velk.request({}, {}, { onAccepted: () => heard.push('accepted') }).then((answer) => heard.push(answer));
  await reply;
  answerAccepted();
  await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(heard, ['accepted', { early: true }]);
  await velk.stop();
});
