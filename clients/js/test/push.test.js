// The push channel of the client: the socket by default, batches handled and
// acknowledged, reconnects that name the last batch, the fall-back to polling
// and the option that forces either transport.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { Velk, pushUrl } from '../velk.js';
import { FakeService } from './fake_service.js';

const PAGE = 'abcdefghij';
const BASE = 'http://127.0.0.1:8080';

// Stand-ins for the browser's WebSocket: every socket made is kept; `refuse`
// makes the next sockets fail before they open, as a refused handshake does.
class FakeSockets {
  constructor() {
    this.made = [];
    this.refuse = 0;
    // When set, a socket that opened is closed with this code right after.
    this.closeOnOpen = null;
    const owner = this;
    this.WebSocket = class {
      constructor(url) {
        this.url = url;
        this.sent = [];
        this.closed = false;
        owner.made.push(this);
        const refused = owner.refuse > 0;
        if (refused) owner.refuse -= 1;
        setTimeout(() => {
          if (refused) return this.end(1006);
          this.onopen?.();
          if (owner.closeOnOpen !== null) this.end(owner.closeOnOpen);
        }, 1);
      }
      send(text) {
        this.sent.push(JSON.parse(text));
      }
      close(code = 1000) {
        this.end(code);
      }
      // The service's side: a batch, or the end of the socket.
      push(cmds, batch) {
        this.onmessage?.({ data: JSON.stringify({ o: { page_id: PAGE, i: { cmds, batch } } }) });
      }
      end(code, reason = '') {
        if (this.closed) return;
        this.closed = true;
        setTimeout(() => this.onclose?.({ code, reason }), 1);
      }
    };
  }
  get last() {
    return this.made[this.made.length - 1];
  }
}

function until(check, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      if (check()) return resolve();
      if (Date.now() - started > 5000) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(look, 2);
    };
    look();
  });
}

function client(options = {}) {
  const service = new FakeService();
  const sockets = new FakeSockets();
  const velk = new Velk({
    base: BASE,
    fetch: service.fetch,
    pageId: PAGE,
    WebSocket: sockets.WebSocket,
    backoff: { initialMs: 1, maxMs: 5 },
    ...options,
  });
  const events = [];
  for (const type of ['connected', 'reconnecting', 'reconnected']) {
    velk.on(type, (detail) => events.push([type, detail.transport]));
  }
  return { service, sockets, velk, events };
}

test('pushUrl turns the service address into the push channel of the page', () => {
  assert.equal(pushUrl('http://127.0.0.1:8080', PAGE), `ws://127.0.0.1:8080/ws/${PAGE}`);
  assert.equal(pushUrl('https://box.local', PAGE), `wss://box.local/ws/${PAGE}`);
  assert.equal(pushUrl('', PAGE), null); // Node has no location of its own
});

test('by default commands come on the socket, each batch acknowledged after it was handled', async () => {
  const { service, sockets, velk, events } = client();
  const handled = [];
  velk.on('command', ({ command }) => handled.push([command.o.i.n, sockets.last.sent.length]));
  velk.start();
  await until(() => velk.transport === 'push', 'the socket');
  assert.equal(sockets.last.url, `ws://127.0.0.1:8080/ws/${PAGE}`);
  assert.deepEqual(sockets.last.sent[0], { o: { page_id: PAGE, i: { ack: '' } } });
  sockets.last.push([{ o: { i: { n: 1 } } }, { o: { i: { n: 2 } } }], 'k1');
  // Both commands were handled before the acknowledgement went out.
  assert.deepEqual(handled, [
    [1, 1],
    [2, 1],
  ]);
  assert.deepEqual(sockets.last.sent[1], { ack: 'k1' });
  assert.deepEqual(events, [['connected', 'push']]);
  await velk.stop();
  assert.equal(service.calls.filter((c) => c.path === '/aj/doc_replies').length, 0);
});

test('a request is answered through the socket', async () => {
  const { service, sockets, velk } = client();
  service.business = () => undefined; // the answer comes on the socket instead
  const reply = velk.request({ doc_id: 'echo' });
  await until(() => velk.transport === 'push' && service.calls.length > 0, 'the request');
  const reqId = service.calls[0].body.o.req_id;
  sockets.last.push([{ o: { page_id: PAGE, req_id: reqId, i: { text: 'hi' } } }], 'k1');
  assert.deepEqual(await reply, { text: 'hi' });
  await velk.stop();
});

test('a socket that breaks is opened again, naming the last batch handled', async () => {
  const { sockets, velk, events } = client();
  velk.start();
  await until(() => velk.transport === 'push', 'the socket');
  sockets.last.push([{ o: { i: { n: 1 } } }], 'k7');
  sockets.last.end(1006);
  await until(() => sockets.made.length === 2 && velk.transport === 'push', 'a second socket');
  assert.deepEqual(sockets.last.sent[0], { o: { page_id: PAGE, i: { ack: 'k7' } } });
  assert.deepEqual(events, [
    ['connected', 'push'],
    ['reconnecting', 'push'],
    ['reconnected', 'push'],
  ]);
  await velk.stop();
});

test('"auto" polls when the socket cannot be opened, and says so', async () => {
  const { service, sockets, velk, events } = client({ pushRetryMs: 60000 });
  sockets.refuse = 100;
  velk.start();
  await until(() => velk.transport === 'poll', 'polling');
  assert.equal(sockets.made.length, 3);
  service.push({ o: { i: { n: 1 } } });
  const got = await new Promise((resolve) => velk.on('command', ({ command }) => resolve(command)));
  assert.deepEqual(got, { o: { i: { n: 1 } } });
  assert.deepEqual(events[0], ['connected', 'poll']);
  await velk.stop();
});

test('a socket that is refused again and again is opened with growing waits, then polling takes over', async () => {
  const { sockets, velk } = client({ backoff: { initialMs: 20, maxMs: 1000 }, pushRetryMs: 60000 });
  sockets.closeOnOpen = 1008; // each socket opens and is closed at once as not the page's
  const started = Date.now();
  velk.start();
  await until(() => velk.transport === 'poll', 'polling');
  // Three sockets, with waits of 20 and 40 ms between them.
  assert.equal(sockets.made.length, 3);
  assert.ok(Date.now() - started >= 60);
  await velk.stop();
});

test('the transport option forces polling or the socket', async () => {
  {
    const { service, sockets, velk, events } = client({ transport: 'poll' });
    velk.start();
    await until(() => velk.transport === 'poll', 'polling');
    await velk.stop();
    assert.equal(sockets.made.length, 0);
    assert.ok(service.calls.some((c) => c.path === '/aj/doc_replies'));
    assert.deepEqual(events, [['connected', 'poll']]);
  }
  {
    const { service, sockets, velk } = client({ transport: 'push' });
    sockets.refuse = 5;
    velk.start();
    await until(() => velk.transport === 'push', 'the socket after five refusals');
    await velk.stop();
    assert.equal(sockets.made.length, 6);
    assert.equal(service.calls.filter((c) => c.path === '/aj/doc_replies').length, 0);
  }
  assert.throws(() => new Velk({ fetch: () => {}, transport: 'pigeon' }), TypeError);
});

test('a batch too large for the socket is taken by one poll, then the socket opens again', async () => {
  const { service, sockets, velk } = client({ transport: 'push' });
  velk.start();
  await until(() => velk.transport === 'push', 'the socket');
  service.push({ o: { i: { n: 9 } } });
  const got = new Promise((resolve) => velk.on('command', ({ command }) => resolve(command)));
  sockets.last.end(4002, 'mlh7duvqlz');
  assert.deepEqual(await got, { o: { i: { n: 9 } } });
  await until(() => sockets.made.length === 2 && velk.transport === 'push', 'the socket again');
  await velk.stop();
});
