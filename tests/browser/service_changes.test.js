// Flows that need changes of the service made on other branches; each is
// skipped until its name leaves the waiting list in support.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { APP_URL, ROOT, launch, openApp, waiting } from './support.js';

test('a poll the page abandons does not take its commands along', { skip: waiting('abandoned poll') }, async () => {
  const browser = await launch();
  try {
    const { page } = await openApp(await browser.newContext());
    const kept = await page.evaluate(async () => {
      const { decodeReply, makePageId } = await import('/rs/lib/velk.js');
      const pageId = makePageId();
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      const post = (handler, i, o = {}, signal) =>
        fetch(`/aj/${handler}`, { method: 'POST', body: JSON.stringify({ o: { ...o, page_id: pageId, i } }), signal }).then((r) =>
          r.text(),
        );
      // A poll the service parks, then leaves: the page navigated or gave up.
      const gone = new AbortController();
      const abandoned = post('doc_replies', {}, {}, gone.signal).catch(() => 'aborted');
      await sleep(500);
      gone.abort();
      await abandoned;
      await sleep(200);
      await post('doc_request', { doc_id: 'echo', mark: 'kept' }, { req_id: 'x1' });
      const deadline = Date.now() + 8000;
      while (Date.now() < deadline) {
        const cmds = decodeReply(await post('doc_replies', {})).o.i.cmds;
        if (cmds.some((c) => c?.o?.req_id === 'x1')) return true;
        if (cmds.length === 0) await sleep(100);
      }
      return false;
    });
    assert.equal(kept, true);
  } finally {
    await browser.close();
  }
});

test('a changed app.js shows after a reload', { skip: waiting('app.js change after reload') }, async () => {
  const appJs = join(ROOT, 'rs', 'app', 'app.js');
  const original = readFileSync(appJs);
  // As after an installation a while ago.
  const installed = new Date(Date.now() - 24 * 3600 * 1000);
  utimesSync(appJs, installed, installed);
  const browser = await launch();
  try {
    const { page } = await openApp(await browser.newContext());
    assert.equal(page.url(), APP_URL);
    writeFileSync(appJs, Buffer.concat([original, Buffer.from('\ndocument.documentElement.dataset.changed = "yes";\n')]));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.changed === 'yes', null, { timeout: 10000 });
  } finally {
    writeFileSync(appJs, original);
    await browser.close();
  }
});
