// The push channel against its baselines, on a running service with the demo
// back-end (see push_channel_bench.sh):
// 1. a command's round trip, from the page's "doc_request" to the command in
//    the page (on the push channel: the message in the page, before its
//    acknowledgement), through the push channel and through a parked poll,
//    beside a direct post of the same document to the demo back-end (p50 /
//    p99);
// 2. the service's memory for `sockets` open idle push sockets, and the state
//    requests they cause once connected.
// Runs with node --experimental-websocket (Node 20).
import { readFileSync } from 'node:fs';

const [port, demoPort, pid, trace, sessId, socketsArg, roundsArg] = process.argv.slice(2);
// Every page runs in the one session, as a browser's tabs do.
const cookie = `sess_id=${sessId}`;
const base = `http://127.0.0.1:${port}`;
const sockets = Number(socketsArg ?? 10000);
const rounds = Number(roundsArg ?? 400);

// The service's own figures: `pid` is the service itself (the pinning
// prefix execs it), checked here so that a wrapper's memory is never taken.
const status = () => readFileSync(`/proc/${pid}/status`, 'utf8');
const statusKb = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status())[1]);
const rssKb = () => statusKb('VmRSS');
const peakRssKb = () => statusKb('VmHWM');
if (!/^Name:\s+tarn_velk$/m.test(status())) throw new Error(`process ${pid} is not the service`);
const stateRequests = () => readFileSync(trace, 'utf8').split('\n').filter((l) => l.trim() !== '').length;
const pageId = (n) => `b${n.toString(36).padStart(9, '0')}`;
const post = (url, doc) =>
  fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', Cookie: cookie }, body: JSON.stringify(doc) });
const echo = (page, reqId) => ({ o: { page_id: page, req_id: reqId, i: { doc_id: 'echo', text: 'bench' } } });

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
function figures(name, ms) {
  const s = [...ms].sort((a, b) => a - b);
  return `${name.padEnd(34)} p50 ${percentile(s, 50).toFixed(2).padStart(7)} ms   p99 ${percentile(s, 99).toFixed(2).padStart(7)} ms`;
}

function openSocket(page) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/${page}`, { headers: { Cookie: cookie } });
    ws.onopen = () => {
      ws.send(JSON.stringify({ o: { page_id: page, i: { ack: '' } } }));
      resolve(ws);
    };
    ws.onerror = () => reject(new Error(`socket of ${page} failed`));
  });
}

// The push channel: the command arrives as a batch on the page's socket.
// Its round trip ends when the message is in the page, as a direct post's
// ends when its answer's text is read; the page acknowledges after that
// (the time to the acknowledgement sent is kept apart, in `acked`).
async function pushRoundTrips() {
  const page = pageId(900001);
  const ws = await openSocket(page);
  let waiting = null;
  ws.onmessage = (event) => {
    const arrival = performance.now();
    const doc = JSON.parse(event.data);
    ws.send(JSON.stringify({ ack: doc.o.i.batch }));
    waiting?.(arrival);
  };
  const acked = [];
  return {
    async once(n) {
      const arrived = new Promise((resolve) => (waiting = resolve));
      const t0 = performance.now();
      await post(`${base}/aj/doc_request`, echo(page, `p${n}`));
      const arrival = await arrived;
      acked.push(performance.now() - t0);
      return arrival - t0;
    },
    acked,
    close: () => ws.close(),
  };
}

// A parked poll: the command arrives as the poll's answer.
async function pollRoundTrips() {
  const page = pageId(900002);
  let ack = '';
  const poll = async () => {
    for (;;) {
      const res = await post(`${base}/aj/doc_replies`, { o: { page_id: page, i: { ack } } });
      const doc = JSON.parse(JSON.parse(await res.text()));
      if (!doc.o) throw new Error(`poll answered ${JSON.stringify(doc)}`);
      if (typeof doc.o.i.batch === 'string') ack = doc.o.i.batch;
      if (doc.o.i.cmds.length > 0) return;
    }
  };
  return {
    async once(n) {
      const answered = poll();
      // The poll is parked before the request goes (as a waiting page's is).
      await new Promise((r) => setTimeout(r, 5));
      const t0 = performance.now();
      await post(`${base}/aj/doc_request`, echo(page, `q${n}`));
      await answered;
      return performance.now() - t0;
    },
    close() {},
  };
}

// The business tier alone: the same document posted straight to the demo.
function directRoundTrips() {
  return {
    async once(n) {
      const t0 = performance.now();
      const res = await post(`http://127.0.0.1:${demoPort}/getDocument`, echo(pageId(900003), `d${n}`));
      await res.text();
      return performance.now() - t0;
    },
    close() {},
  };
}

async function roundTrips() {
  const kinds = [
    ['direct post to the demo back-end', directRoundTrips()],
    ['push channel (doc_request -> socket)', await pushRoundTrips()],
    ['poll (doc_request -> parked poll)', await pollRoundTrips()],
  ];
  const times = kinds.map(() => []);
  for (let n = 0; n < rounds; n += 1) {
    // A/B/C alternation, so that a busy moment of the machine hits all alike.
    for (let k = 0; k < kinds.length; k += 1) times[k].push(await kinds[k][1].once(n));
  }
  for (const [, kind] of kinds) kind.close();
  console.log(`command round trip (${rounds} each, alternated):`);
  // The first rounds warm connections and caches up; the ratios are taken
  // over the same rounds as the figures printed.
  const kept = times.map((ms) => ms.slice(10));
  kinds.forEach(([name], k) => console.log('  ' + figures(name, kept[k])));
  console.log('  ' + figures('push, to its acknowledgement sent', kinds[1][1].acked.slice(10)));
  const p50 = (k) => percentile([...kept[k]].sort((a, b) => a - b), 50);
  console.log(`  push / direct p50: ${(p50(1) / p50(0)).toFixed(2)}x (goal: <= 1.5x)   poll / direct p50: ${(p50(2) / p50(0)).toFixed(2)}x`);
}

async function idleSockets() {
  const before = rssKb();
  const open = [];
  for (let n = 0; n < sockets; n += 100) {
    const batch = [];
    for (let k = n; k < Math.min(sockets, n + 100); k += 1) batch.push(openSocket(pageId(k)));
    open.push(...(await Promise.all(batch)));
  }
  await new Promise((r) => setTimeout(r, 2000)); // every open message taken
  const states = stateRequests();
  const after = rssKb();
  await new Promise((r) => setTimeout(r, 5000)); // idle: no request may come now
  const later = stateRequests();
  console.log(`${sockets} open idle push sockets:`);
  console.log(`  service RSS ${(before / 1024).toFixed(1)} MB -> ${(after / 1024).toFixed(1)} MB: ` +
    `+${((after - before) / 1024).toFixed(1)} MB, ${(((after - before) * 1024) / sockets).toFixed(0)} bytes per socket (goal: <= 60 MB in all)`);
  console.log(`  service peak RSS so far ${(peakRssKb() / 1024).toFixed(1)} MB (the bursts of opening; steady is the figure above)`);
  console.log(`  state requests while idle for 5 s after connecting: ${later - states}`);
  for (const ws of open) ws.close();
}

await roundTrips();
await idleSockets();
