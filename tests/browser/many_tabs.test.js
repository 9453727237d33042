// Ten tabs of the example app in one Chromium profile: a browser opens at
// most six HTTP/1.1 connections per host, so anything a tab holds open for
// its commands would queue every other request of every tab behind it. The
// last tab's static fetch, echo round trip and report stay near their
// one-tab times, over plain HTTP and over TLS, and the idle tabs cost the
// state server nothing once they are connected.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { SERVICE, TLS_SERVICE, launch, median, openApp, stateRequests } from './support.js';

const TABS = 10;
const ROUNDS = 9;
// Longer than the longest hold of a poll (4 s): a tab that polled would
// show in the state server's count.
const IDLE_MS = 5000;

// Run in the page: ROUNDS timings (ms) of each action, after one warm-up.
async function measureInPage({ rounds }) {
  const { Velk } = await import('/rs/lib/velk.js');
  const velk = new Velk();
  const timed = async (fn) => {
    const began = performance.now();
    await fn();
    return performance.now() - began;
  };
  const actions = {
    static: async () => {
      const res = await fetch('/rs/app/style.css', { cache: 'no-store' });
      if (res.status !== 200) throw new Error(`style.css: HTTP ${res.status}`);
      await res.text();
    },
    echo: () => velk.request({ doc_id: 'echo', text: 'ping' }, {}, { timeoutMs: 20000 }),
    report: async () => {
      const ticket = await velk.report(
        { params: { requestedDocumentID: 'rpt_sales_ledger' } },
        { login: 'demo', name: 'Sales.htm', timeoutMs: 20000 },
      );
      const res = await fetch(ticket.url);
      const html = await res.text();
      if (res.status !== 200 || !html.includes('Sales ledger')) throw new Error(`report: HTTP ${res.status}`);
    },
  };
  const times = {};
  for (const [name, fn] of Object.entries(actions)) {
    await fn();
    times[name] = [];
    for (let k = 0; k < rounds; k += 1) times[name].push(await timed(fn));
  }
  await velk.stop();
  return times;
}

function medians(times) {
  return Object.fromEntries(Object.entries(times).map(([name, list]) => [name, median(list)]));
}

// "A few times" the one-tab figure, with room for a loaded test machine;
// a stall behind parked connections takes seconds.
const limitFor = (oneTab) => Math.max(4 * oneTab, oneTab + 40);

for (const [transport, base, args] of [
  ['HTTP', SERVICE, []],
  ['TLS', TLS_SERVICE, ['--ignore-certificate-errors']],
]) {
  describe(`ten tabs of the example app over ${transport}`, { skip: !base && 'no TLS service started' }, () => {
    let browser;
    let context;
    const tabs = [];

    before(async () => {
      browser = await launch({ args });
      context = await browser.newContext({ ignoreHTTPSErrors: true });
    });
    after(async () => {
      await browser?.close();
    });

    test('the last tab is as quick as a single one, and idle tabs cost the state server nothing', async () => {
      const appUrl = `${base}/rs/app/`;
      tabs.push(await openApp(context, appUrl));
      const one = medians(await tabs[0].page.evaluate(measureInPage, { rounds: ROUNDS }));

      while (tabs.length < TABS) tabs.push(await openApp(context, appUrl));
      for (const { page } of tabs) await page.locator('#business-dot.ok').waitFor();
      // Each tab's socket is open once its first state request has been
      // served; after that, idling tabs ask the state server nothing.
      await sleep(500);
      const before = stateRequests();
      await sleep(IDLE_MS);
      const idle = stateRequests() - before;

      const last = medians(await tabs.at(-1).page.evaluate(measureInPage, { rounds: ROUNDS }));
      const round = (ms) => Math.round(ms * 10) / 10;
      console.log(
        `${transport}: medians (ms) one tab / ${TABS} tabs: ` +
          Object.keys(one)
            .map((name) => `${name} ${round(one[name])} / ${round(last[name])}`)
            .join(', ') +
          `; state requests while ${TABS} tabs idled ${IDLE_MS} ms: ${idle}`,
      );
      assert.equal(idle, 0, 'state requests from idle tabs');
      for (const name of Object.keys(one)) {
        assert.ok(
          last[name] <= limitFor(one[name]),
          `${name}: median ${round(last[name])} ms in the last of ${TABS} tabs, ${round(one[name])} ms alone`,
        );
      }
      for (const { problems } of tabs) assert.deepEqual(problems, []);
    });
  });
}
