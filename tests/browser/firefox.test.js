// The example app's flows in Debian's Firefox ESR, driven over WebDriver
// BiDi: documents, an upload with its progress and the download back, and
// the reports as HTML and PDF.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  APP_URL,
  STEP_MS,
  checkUploadProgressSpreads,
  firefoxPath,
  launchFirefox,
} from './support.js';

// GET through the page: status, type, size and the first bytes as text.
async function fetchFacts(page, url) {
  return page.evaluate(async (url) => {
    const res = await fetch(url);
    const bytes = new Uint8Array(await res.arrayBuffer());
    return {
      status: res.status,
      type: res.headers.get('content-type'),
      size: bytes.length,
      head: String.fromCharCode(...bytes.subarray(0, 5)),
    };
  }, url);
}

const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);

describe('the example app in Firefox', { skip: !firefoxPath() && 'firefox-esr is not installed' }, () => {
  let browser;
  let page;
  const problems = [];

  before(async () => {
    browser = await launchFirefox();
    page = await browser.newPage();
    page.setDefaultTimeout(STEP_MS);
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(APP_URL);
    await page.waitForSelector('#state-dot.ok');
    await page.waitForSelector('#business-dot.ok');
  });
  after(async () => {
    await browser?.close();
  });

  test('documents: an echo answers, a failure shows its err_id', async () => {
    await page.$eval('#echo-text', (e) => {
      e.value = 'from firefox';
    });
    await page.click('#echo');
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#request-log tr[data-state="ok"]')].some((r) => r.textContent.includes('from firefox')),
    );
    await page.click('#fail');
    await page.waitForSelector('#request-log tr[data-state="failed"]');
    assert.match(await textOf(page, '#request-log tr[data-state="failed"]'), /dm3failreq/);
  });

  test('an upload shows its progress and downloads back', async () => {
    await page.click('#make-file');
    await page.click('#send-file');
    await page.waitForFunction(() => document.getElementById('upload-state').textContent.startsWith('uploaded'));
    assert.equal(await textOf(page, '#upload-state'), 'uploaded 1,048,576 bytes in 6 chunks');
    const href = await page.$eval('#download-link', (a) => a.getAttribute('href'));
    const back = await fetchFacts(page, href);
    assert.equal(back.status, 200);
    assert.equal(back.size, 1048576);
  });

  test('upload progress arrives during the upload, chunk by chunk', async () => {
    await checkUploadProgressSpreads(page, 'Firefox');
  });

  test('the HTML report shows in the page, and both reports come as PDF', async () => {
    await page.click('tr[data-report="rpt_sales_ledger"] button[data-type="fl"]');
    const frame = await (await page.waitForSelector('#report-frame:not([hidden])')).contentFrame();
    await frame.waitForFunction(() => document.body?.textContent.includes('INV-26100'));
    await page.evaluate(() => {
      window.opened = [];
      window.open = (url) => window.opened.push(url);
    });
    for (const [report, title] of [
      ['rpt_sales_ledger', 'Sales ledger'],
      ['rpt_stock_list', 'Stock list'],
    ]) {
      await page.click(`tr[data-report="${report}"] button[data-type="pdf"]`);
      await page.waitForFunction((t) => document.getElementById('report-state').textContent.includes(`${t} opened as PDF`), {}, title);
    }
    const urls = await page.evaluate(() => window.opened);
    assert.equal(urls.length, 2);
    for (const url of urls) {
      const pdf = await fetchFacts(page, url);
      assert.equal(pdf.status, 200, url);
      assert.equal(pdf.type, 'application/pdf');
      assert.equal(pdf.head, '%PDF-');
    }
  });

  test('the page saw no script errors', () => {
    assert.deepEqual(problems, []);
  });
});
