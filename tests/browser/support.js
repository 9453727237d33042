// What the browser tests share: the running service (scripts/browser-test.sh
// starts it and names it in the environment), Chromium, and helpers that
// fetch through the page so its cookies go along.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

export const SERVICE = process.env.VELK_URL;
export const ROOT = process.env.VELK_ROOT;
export const DOCS = process.env.VELK_DOCS;
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

if (!SERVICE || !ROOT || !DOCS) {
  throw new Error('run through scripts/browser-test.sh: VELK_URL, VELK_ROOT and VELK_DOCS name the service');
}

export const APP_URL = `${SERVICE}/rs/app/`;
// Each wait is bounded, so a fault shows as a failed step, not a stuck run.
export const STEP_MS = 20000;

// Flows that wait for changes of the service made on other branches. Each
// name leaves this list when its change has landed; VELK_BROWSER_ALL=1 runs
// them all anyway.
const WAITING_FOR_SERVICE_CHANGES = new Set([]);
export function waiting(name) {
  if (process.env.VELK_BROWSER_ALL === '1' || !WAITING_FOR_SERVICE_CHANGES.has(name)) return false;
  return `enable once the service change for "${name}" has landed`;
}

export async function launch({ args = [] } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', ...args],
  });
}

// The same service over TLS (a certificate of a throw-away authority), when
// scripts/browser-test.sh started one.
export const TLS_SERVICE = process.env.VELK_TLS_URL;

// Debian's Firefox ESR found on PATH, or null.
export function firefoxPath() {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (dir && existsSync(join(dir, 'firefox-esr'))) return join(dir, 'firefox-esr');
  }
  return null;
}

// Firefox ESR over WebDriver BiDi (puppeteer-core never downloads a browser).
export async function launchFirefox() {
  return puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: firefoxPath(),
    headless: true,
  });
}

// How many state requests the demo back-end has served so far (it writes
// one line per state request to the file scripts/browser-test.sh names).
export function stateRequests() {
  const file = process.env.VELK_STATE_TRACE;
  if (!file) throw new Error('VELK_STATE_TRACE names no file');
  return readFileSync(file, 'utf8').split('\n').filter((line) => line !== '').length;
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Run in the page (Playwright's and Puppeteer's evaluate alike): uploads
// `chunks` chunks through the library while the demo answers each one
// `delayMs` late, and gives the moments (ms from the start) at which the
// progress events and the end arrived.
async function timedUploadInPage({ chunks, delayMs }) {
  const { Velk, UPLOAD_CHUNK_BYTES, makeKey } = await import('/rs/lib/velk.js');
  const velk = new Velk({ autoPoll: false });
  const file = new Blob([new Uint8Array(chunks * UPLOAD_CHUNK_BYTES)]);
  const began = performance.now();
  const progress = [];
  await velk.upload(file, {
    sessionId: 'demo',
    fileToken: `slow${makeKey(8)}`,
    name: 'slow.bin',
    o: { chunk_delay_ms: delayMs },
    onProgress: () => progress.push(performance.now() - began),
  });
  return { progress, end: performance.now() - began };
}

// Progress arrives during the upload: the first event long before the end,
// the events spread over it rather than bunched at the end.
function assertProgressSpread({ progress, end }, chunks, delayMs) {
  if (progress.length !== chunks) throw new Error(`${progress.length} progress events for ${chunks} chunks`);
  const spread = progress.at(-1) - progress[0];
  const problems = [];
  if (end < chunks * delayMs) problems.push(`the upload took ${end} ms, under the demo's delays`);
  if (progress[0] > end / 2) problems.push(`first progress at ${progress[0]} ms of ${end}`);
  if (spread < ((chunks - 2) * delayMs)) problems.push(`progress spread over ${spread} ms only`);
  if (problems.length) throw new Error(`${problems.join('; ')} (events at ${progress.map(Math.round)})`);
}

// A slow upload of five chunks in `page` (Playwright's or Puppeteer's),
// its progress moments printed under `browser`'s name, checked for spread.
export async function checkUploadProgressSpreads(page, browser) {
  const chunks = 5;
  const delayMs = 600;
  const timing = await page.evaluate(timedUploadInPage, { chunks, delayMs });
  console.log(`${browser}: progress at ${timing.progress.map(Math.round)} ms, done at ${Math.round(timing.end)} ms`);
  assertProgressSpread(timing, chunks, delayMs);
}

// The example app, loaded and showing both back-ends as reachable.
export async function openApp(context, url = APP_URL) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  await page.locator('#state-dot.ok').waitFor();
  await page.locator('#business-dot.ok').waitFor();
  return { page, problems };
}

// GET through the page (its cookies go along): status, type and body.
export async function fetchInPage(page, url, { timeoutMs = STEP_MS } = {}) {
  const got = await page.evaluate(
    async ({ url, timeoutMs }) => {
      const res = await fetch(url, { signal: AbortSignal.timeout(timeoutMs) });
      const bytes = new Uint8Array(await res.arrayBuffer());
      let text = '';
      for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
      return { status: res.status, type: res.headers.get('content-type'), base64: btoa(text) };
    },
    { url, timeoutMs },
  );
  return { status: got.status, type: got.type, body: Buffer.from(got.base64, 'base64') };
}

export function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Runs `fn` with a temporary folder that is removed afterwards.
export async function withTempDir(fn) {
  const dir = mkdtempSync(join(tmpdir(), 'velk-browser-'));
  try {
    return await fn(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// pdfinfo's facts of a PDF: page count and the first page's size in points.
export function pdfFacts(pdfPath) {
  const info = execFileSync('pdfinfo', [pdfPath], { encoding: 'utf8' });
  const pages = Number(/^Pages:\s+(\d+)/m.exec(info)?.[1]);
  const size = /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(info);
  return { pages, width: Number(size?.[1]), height: Number(size?.[2]) };
}

// The first page of a PDF as a PNG file at `pngPath`.
export function pdfFirstPageToPng(pdfPath, pngPath, dpi = 72) {
  const stem = pngPath.replace(/\.png$/, '');
  execFileSync('pdftoppm', ['-png', '-r', String(dpi), '-f', '1', '-l', '1', '-singlefile', pdfPath, stem]);
}

export function writeBytes(path, bytes) {
  writeFileSync(path, bytes);
}
