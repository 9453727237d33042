// The example app in Chromium, served by the service with the demo back-end
// behind it: each flow a person can try, end to end, in one browser session.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';

import {
  DOCS,
  checkUploadProgressSpreads,
  fetchInPage,
  launch,
  openApp,
  pdfFacts,
  pdfFirstPageToPng,
  sha256,
  waiting,
  withTempDir,
  writeBytes,
} from './support.js';

// Points per inch in a PDF; the sample reports' papers in points.
const LETTER = { width: 8.5 * 72, height: 11 * 72 };
const A4 = { width: (210 / 25.4) * 72, height: (297 / 25.4) * 72 };

describe('the example app', () => {
  let browser;
  let context;
  let page;
  let problems;
  // Every request the page made to a route that takes the session cookie.
  const routeRequests = [];

  before(async () => {
    browser = await launch();
    context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    ({ page, problems } = await openApp(context));
    page.on('request', async (request) => {
      const path = new URL(request.url()).pathname;
      const route = /^\/(aj|up|dn|rp)\b/.exec(path)?.[1];
      if (!route) return;
      // The headers as sent, the cookie among them; none once the browser has closed.
      const headers = await request.allHeaders().catch(() => ({}));
      routeRequests.push({ route, cookie: headers.cookie ?? '' });
    });
  });
  after(async () => {
    await browser?.close();
  });

  // The log row of the request whose document was `docName` and whose
  // answer (or error) mentions `mark`.
  const logRow = (docName, mark) =>
    page.locator('#request-log tr', { has: page.locator('td', { hasText: docName }) }).filter({ hasText: mark });

  test('replies reach the requests that asked for them, whatever their order', async () => {
    await page.locator('#slow').click();
    for (const text of ['first echo', 'second echo']) {
      await page.locator('#echo-text').fill(text);
      await page.locator('#echo').click();
    }
    const rows = [logRow('echo', 'first echo'), logRow('echo', 'second echo'), logRow('slow', 'slept_ms')];
    for (const row of rows) await row.and(page.locator('[data-state="ok"]')).waitFor();
    // Each row shows the time from its request to its reply: the echoes,
    // sent after the slow document, were answered before it.
    const millis = await Promise.all(rows.map(async (row) => parseInt(await row.locator('td').nth(3).textContent(), 10)));
    assert.ok(millis[0] < 2000 && millis[1] < 2000 && millis[2] >= 2000, `times ${millis}`);
    const ids = await Promise.all(rows.map((row) => row.locator('td').first().textContent()));
    assert.equal(new Set(ids).size, 3, `request ids ${ids}`);
  });


  test('the page takes its commands on the push channel, without polls', async () => {
    // The replies of the test before came; a poll would show among the
    // page's fetches, a WebSocket does not.
    const polls = await page.evaluate(
      () => performance.getEntriesByType('resource').filter((e) => e.name.includes('/aj/doc_replies')).length,
    );
    assert.equal(polls, 0);
  });
  test('a failing document is rejected with its err_id', async () => {
    await page.locator('#fail').click();
    const row = page.locator('#request-log tr[data-state="failed"]').first();
    await row.waitFor();
    assert.match(await row.textContent(), /the page asked for a failure \(dm3failreq\)/);
  });

  test('an upload shows its progress and downloads back byte for byte', async () => {
    await withTempDir(async (dir) => {
      const bytes = randomBytes(3 * 204800 + 12345); // four chunks, the last one short
      const file = join(dir, 'sample.bin');
      writeBytes(file, bytes);
      await page.evaluate(() => {
        window.progressSeen = [];
        const note = (records) => {
          for (const r of records) for (const n of r.addedNodes) window.progressSeen.push(n.textContent);
        };
        new MutationObserver(note).observe(document.getElementById('upload-state'), { childList: true });
      });
      await page.locator('#file').setInputFiles(file);
      await page.locator('#send-file').click();
      await page.locator('#upload-state', { hasText: 'uploaded' }).waitFor();
      const seen = await page.evaluate(() => window.progressSeen);
      assert.deepEqual(
        seen.filter((t) => t.startsWith('chunk')),
        ['chunk 1 of 4', 'chunk 2 of 4', 'chunk 3 of 4', 'chunk 4 of 4'],
      );
      assert.equal(await page.locator('#upload-state').textContent(), `uploaded ${bytes.length.toLocaleString('en-US')} bytes in 4 chunks`);

      const href = await page.locator('#download-link').getAttribute('href');
      assert.match(href, new RegExp(`^/dn/demo/${await page.locator('#page-id').textContent()}/id/up[a-z0-9]{8}/sample\\.bin$`));
      const back = await fetchInPage(page, href);
      assert.equal(back.status, 200);
      assert.equal(back.body.length, bytes.length);
      assert.equal(sha256(back.body), sha256(bytes));
    });
  });

  test('upload progress arrives during the upload, chunk by chunk', async () => {
    await checkUploadProgressSpreads(page, 'Chromium');
  });

  test('an upload the business tier refuses rejects with the refusal', async () => {
    // The demo refuses chunks without a file token.
    const outcome = await page.evaluate(async () => {
      const { Velk } = await import('/rs/lib/velk.js');
      const velk = new Velk({ autoPoll: false });
      try {
        await velk.upload(new Blob([new Uint8Array(300000)]), { sessionId: 'demo', fileToken: '', name: 'x.bin' });
        return 'resolved';
      } catch (e) {
        return `${e.name} ${e.errId}`;
      }
    });
    assert.equal(outcome, 'VelkError dmf1chunk0');
  });

  test('the HTML report shows in the page', async () => {
    await page.locator('tr[data-report="rpt_sales_ledger"] button[data-type="fl"]').click();
    const frame = page.frameLocator('#report-frame');
    await frame.locator('text=Sales ledger').first().waitFor();
    const text = await frame.locator('body').textContent();
    assert.match(text, /Velk Trading & Co\./);
    assert.match(text, /INV-26100/);
  });

  test('both reports come as PDF', async () => {
    // The app opens a PDF in a new tab; here the URL is taken instead.
    await page.evaluate(() => {
      window.opened = [];
      window.open = (url) => window.opened.push(url);
    });
    for (const [report, title] of [
      ['rpt_sales_ledger', 'Sales ledger'],
      ['rpt_stock_list', 'Stock list'],
    ]) {
      await page.locator(`tr[data-report="${report}"] button[data-type="pdf"]`).click();
      await page.locator('#report-state', { hasText: `${title} opened as PDF` }).waitFor();
    }
    const urls = await page.evaluate(() => window.opened);
    assert.equal(urls.length, 2);
    await withTempDir(async (dir) => {
      for (const [k, url] of urls.entries()) {
        assert.match(url, /^\/rp\/demo\/pdf\/[a-z0-9]{10}\/(Sales%20ledger|Stock%20list)\.pdf$/);
        const pdf = await fetchInPage(page, url);
        assert.equal(pdf.status, 200);
        assert.equal(pdf.type, 'application/pdf');
        assert.equal(pdf.body.subarray(0, 5).toString('latin1'), '%PDF-');
        const file = join(dir, `report${k}.pdf`);
        writeBytes(file, pdf.body);
        const facts = pdfFacts(file);
        assert.ok(facts.pages >= 1, `pages: ${facts.pages}`);
        assert.ok(facts.width > 500 && facts.height > 700, `page size ${facts.width} x ${facts.height}`);
        if (k === 0) pdfFirstPageToPng(file, join(DOCS, 'report_pdf_page.png'));
      }
    });
  });

  test('every route ran in the one session of the site-wide cookie', async () => {
    const cookies = (await context.cookies()).filter((c) => c.name === 'sess_id');
    assert.equal(cookies.length, 1, JSON.stringify(cookies));
    assert.equal(cookies[0].path, '/');
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, 'Lax');
    const own = `sess_id=${cookies[0].value}`;
    const routes = new Set(routeRequests.map((r) => r.route));
    assert.deepEqual([...routes].sort(), ['aj', 'dn', 'rp', 'up']);
    // Only the page's very first ajax calls go out before the cookie is set.
    const later = routeRequests.filter((r) => r.route !== 'aj');
    for (const r of later) assert.ok(r.cookie.split('; ').includes(own), `${r.route} sent "${r.cookie}"`);
  });

  test('the page saw no script errors; screenshot for the docs', async () => {
    assert.deepEqual(problems, []);
    await page.screenshot({ path: join(DOCS, 'example_app.png'), fullPage: true });
  });

  test('the PDF page size follows the report', { skip: waiting('pdf page size') }, async () => {
    await page.evaluate(() => {
      window.opened = [];
      window.open = (url) => window.opened.push(url);
    });
    const papers = { rpt_sales_ledger: LETTER, rpt_stock_list: A4 };
    await withTempDir(async (dir) => {
      for (const [report, paper] of Object.entries(papers)) {
        await page.locator(`tr[data-report="${report}"] button[data-type="pdf"]`).click();
        await page.waitForFunction((n) => window.opened.length === n, Object.keys(papers).indexOf(report) + 1);
        const url = await page.evaluate(() => window.opened.at(-1));
        const file = join(dir, `${report}.pdf`);
        writeBytes(file, (await fetchInPage(page, url)).body);
        const facts = pdfFacts(file);
        assert.ok(Math.abs(facts.width - paper.width) < 1.5, `${report}: width ${facts.width} for ${paper.width}`);
        assert.ok(Math.abs(facts.height - paper.height) < 1.5, `${report}: height ${facts.height} for ${paper.height}`);
      }
    });
  });

  test('a report URL opened again shows the report again', { skip: waiting('report reload') }, async () => {
    const url = await page.evaluate(async () => {
      const { Velk } = await import('/rs/lib/velk.js');
      const velk = new Velk();
      const ticket = await velk.report({ params: { requestedDocumentID: 'rpt_stock_list' } }, { login: 'demo', name: 'Stock.htm' });
      await ticket.reply;
      await velk.stop();
      return ticket.url;
    });
    for (const attempt of ['first', 'reload']) {
      const got = await fetchInPage(page, url, { timeoutMs: 15000 });
      assert.equal(got.status, 200, attempt);
      assert.match(got.body.toString('utf8'), /Stock list/, attempt);
    }
  });
});
