// The browser's side of VelkListener: o/i documents to the ajax route, the
// page's poll loop with replies matched to requests, uploads with progress,
// and the download and report URLs. One file, no dependencies: it runs from a
// <script type="module"> served below /rs/, through a bundler, and in Node 20
// (no DOM needed; give it a fetch of your own for tests).

/** Bytes per upload chunk; the service answers once per chunk. */
export const UPLOAD_CHUNK_BYTES = 204800;
/** Length of a page id; the service refuses any other length. */
export const PAGE_ID_LENGTH = 10;
/** The "o" member that carries a request's id; the back-end echoes it. */
export const REQUEST_ID_MEMBER = 'req_id';

const LETTERS = 'abcdefghijklmnopqrstuvwxyz';
const LETTERS_DIGITS = LETTERS + '0123456789';

// A poll is held by the service for at most about 4 s; a client-side limit
// below that would abandon polls the service still holds (and the commands
// handed to them), so the limit is never allowed under this.
const MIN_POLL_TIMEOUT_MS = 10000;

/** The ways commands reach the page: "push" (one WebSocket) or "poll". */
export const TRANSPORTS = ['auto', 'push', 'poll'];
// Socket attempts in a row that end before the socket was usable, after
// which "auto" polls for a while (pushRetryMs) before it tries again.
const PUSH_FAILURES_BEFORE_POLL = 3;
// The close code of a batch over the socket's send limit: take it by a poll.
const PUSH_BATCH_TOO_LARGE = 4002;
// The close code of a socket replaced by a newer one of the same page.
const PUSH_REPLACED = 4000;
// Close codes that say the socket cannot serve this page as it is: the
// message form (1003, 1008) or no session state (4001).
const PUSH_REFUSALS = [1003, 1008, 4001];
// A socket that brought no batch counts as working only after this long.
const PUSH_SETTLED_MS = 1000;

/**
 * The push channel's URL for a page: ws(s)://<host>/ws/<page id>, from
 * `base` (an http(s) URL) or, when it is empty, from the page's own location.
 * Null when there is neither.
 */
export function pushUrl(base, pageId) {
  const origin = base || globalThis.location?.origin || '';
  if (!/^https?:\/\//i.test(origin)) return null;
  return `${origin.replace(/^http/i, 'ws')}/ws/${encodeURIComponent(pageId)}`;
}

/** An error object ({"err_id", "err", "err_obj"}) turned into an Error. */
export class VelkError extends Error {
  constructor(errorObject, where = '') {
    const id = String(errorObject.err_id);
    const message = typeof errorObject.err === 'string' && errorObject.err !== '' ? errorObject.err : id;
    super(where ? `${where}: ${message} (${id})` : `${message} (${id})`);
    this.name = 'VelkError';
    this.errId = id;
    this.err_id = id;
    this.err = typeof errorObject.err === 'string' ? errorObject.err : '';
    this.errObj = errorObject.err_obj ?? '';
    this.err_obj = this.errObj;
    this.errorObject = errorObject;
  }
}

function randomIndexes(count, modulus) {
  // Rejection sampling keeps every character equally likely.
  const limit = 256 - (256 % modulus);
  const out = [];
  while (out.length < count) {
    const bytes = new Uint8Array(count * 2);
    globalThis.crypto.getRandomValues(bytes);
    for (const b of bytes) {
      if (b < limit && out.length < count) out.push(b % modulus);
    }
  }
  return out;
}

/**
 * A random key: a letter, then letters and digits, all lower case (the
 * download route lower-cases its path, so a page id must survive that).
 */
export function makeKey(length) {
  if (!Number.isInteger(length) || length < 1) throw new RangeError('key length must be at least 1');
  const [first] = randomIndexes(1, LETTERS.length);
  const rest = randomIndexes(length - 1, LETTERS_DIGITS.length);
  return LETTERS[first] + rest.map((k) => LETTERS_DIGITS[k]).join('');
}

/** A fresh page id of exactly 10 characters. */
export function makePageId() {
  return makeKey(PAGE_ID_LENGTH);
}

/** True for an error object: an object whose "err_id" is a non-empty text. */
export function isErrorObject(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    typeof value.err_id === 'string' &&
    value.err_id !== ''
  );
}

/**
 * The error object a back-end reply carries, at its top or in its payload
 * "o"."i"; null when there is none.
 */
export function errorIn(reply) {
  if (isErrorObject(reply)) return reply;
  const payload = reply?.o?.i;
  return isErrorObject(payload) ? payload : null;
}

/**
 * Decodes one ajax answer: a JSON string whose content is a JSON document.
 * Throws on an empty answer (the service failed before it could answer) and
 * on anything that is not such a string.
 */
export function decodeReply(text) {
  if (text.trim() === '') throw new Error('empty reply from the service');
  const outer = JSON.parse(text);
  if (typeof outer !== 'string') throw new Error('reply is not a JSON string');
  return JSON.parse(outer);
}

function checkPiece(what, value) {
  const text = String(value ?? '');
  if (text === '' || text === '.' || text === '..' || text.includes('/')) {
    throw new TypeError(`${what} must be a non-empty path piece without "/": ${JSON.stringify(text)}`);
  }
  return encodeURIComponent(text);
}

function checkFileName(name) {
  if (!String(name ?? '').includes('.')) throw new TypeError(`file name needs a ".": ${JSON.stringify(name)}`);
  return checkPiece('file name', name);
}

/**
 * A download URL. With `fileToken` the queued form
 * /dn/<page id>/queued/<file token>/<name>; otherwise the keyed form
 * /dn/<login>/<page id>/<key name>/<key value>/<name>. The service
 * lower-cases the whole path before it reads it.
 */
export function downloadUrl({ base = '', pageId, login, keyName, keyValue, fileToken, name }) {
  const page = checkPiece('page id', pageId);
  const file = checkFileName(name);
  if (fileToken !== undefined) {
    return `${base}/dn/${page}/queued/${checkPiece('file token', fileToken)}/${file}`;
  }
  return `${base}/dn/${checkPiece('login', login)}/${page}/${checkPiece('key name', keyName)}/${checkPiece(
    'key value',
    keyValue,
  )}/${file}`;
}

/**
 * A report URL /rp/<login>/<type>/<report id>/<name>: type "fl" (the HTML
 * page) or "pdf"; the text of `name` before its first "." is the page title.
 * Only the type is lower-cased by the service.
 */
export function reportUrl({ base = '', login, type = 'fl', rptId, name }) {
  const kind = String(type).toLowerCase();
  if (kind !== 'fl' && kind !== 'pdf') throw new TypeError(`report type must be "fl" or "pdf": ${type}`);
  return `${base}/rp/${checkPiece('login', login)}/${kind}/${checkPiece('report id', rptId)}/${checkFileName(name)}`;
}

/** Opens a URL in a window or tab of the browser (none in Node). */
export function openUrl(url, target = '_blank') {
  if (typeof globalThis.open !== 'function') throw new Error('no window to open a URL in');
  return globalThis.open(url, target);
}

/** Has the browser save what a URL answers under `name`. */
export function saveUrl(url, name) {
  const doc = globalThis.document;
  if (!doc) throw new Error('no document to save a URL from');
  const a = doc.createElement('a');
  a.href = url;
  a.download = name ?? '';
  a.rel = 'noopener';
  doc.body.append(a);
  a.click();
  a.remove();
}

/** Yields the decoded answers of a streamed body, one per line, as they arrive. */
export async function* readAnswers(body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  let ended = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      ended = done;
      pending += done ? decoder.decode() : decoder.decode(value, { stream: true });
      let eol;
      while ((eol = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, eol);
        pending = pending.slice(eol + 1);
        if (line.trim() !== '') yield decodeReply(line);
      }
      if (done) break;
    }
    if (pending.trim() !== '') yield decodeReply(pending);
  } finally {
    // A reader that stops early lets go of the rest of the body.
    if (ended) reader.releaseLock();
    else reader.cancel().catch(() => {});
  }
}

/** An event of the client: `detail` holds what it is about. */
export class VelkEvent extends Event {
  constructor(type, detail) {
    super(type);
    this.detail = detail;
  }
}

/**
 * One page's connection to the service.
 *
 * Commands come on the push channel (a WebSocket per page) by default, and
 * by polling when the socket cannot be opened or keeps failing ("auto");
 * `transport: "push"` or `"poll"` forces one.
 *
 * Events (also `on(type, fn)`): "command" for every command that arrives
 * (detail: {command, requestId, matched}); "connected" once commands can
 * first arrive, "reconnecting" when that way was lost, "reconnected" when
 * commands can arrive again (detail of all three: {transport: "push" |
 * "poll"}, with {error} or {code, reason} on "reconnecting"); "pollerror"
 * when a poll fails (detail: {error, failures, retryInMs}); "progress"
 * during uploads.
 */
export class Velk extends EventTarget {
  #fetch;
  #base;
  #pageId;
  #pending = new Map();
  #nextRequest = 0;
  #autoPoll;
  #backoff;
  #pollTimeoutMs;
  #polling = false;
  #stopping = false;
  // The batch key of the last poll answer read: the next poll acknowledges
  // it, and a batch it does not name is given again (a lost answer).
  #lastBatch = '';
  #restart = false;
  #loop = null;
  #wake = null;
  #transport;
  #WebSocket;
  #pushRetryMs;
  #socket = null;
  #current = null; // the transport commands come by now, or null
  #everConnected = false;
  #lost = false;

  constructor({
    base = '',
    fetch = globalThis.fetch?.bind(globalThis),
    pageId = makePageId(),
    autoPoll = true,
    backoff = {},
    pollTimeoutMs = 30000,
    transport = 'auto',
    WebSocket = globalThis.WebSocket,
    pushRetryMs = 30000,
  } = {}) {
    super();
    if (typeof fetch !== 'function') throw new TypeError('a fetch function is required');
    if (typeof pageId !== 'string' || pageId.length !== PAGE_ID_LENGTH) {
      throw new TypeError(`page id must have ${PAGE_ID_LENGTH} characters`);
    }
    this.#fetch = fetch;
    this.#base = base.replace(/\/+$/, '');
    this.#pageId = pageId;
    this.#autoPoll = autoPoll;
    this.#backoff = { initialMs: backoff.initialMs ?? 250, maxMs: backoff.maxMs ?? 10000 };
    this.#pollTimeoutMs = pollTimeoutMs > 0 ? Math.max(pollTimeoutMs, MIN_POLL_TIMEOUT_MS) : 0;
    if (!TRANSPORTS.includes(transport)) throw new TypeError(`transport must be one of ${TRANSPORTS.join(', ')}`);
    this.#transport = transport;
    this.#WebSocket = typeof WebSocket === 'function' ? WebSocket : null;
    this.#pushRetryMs = pushRetryMs;
  }

  get pageId() {
    return this.#pageId;
  }
  get base() {
    return this.#base;
  }
  /** True while the loop that receives commands runs (on either transport). */
  get polling() {
    return this.#polling;
  }
  /** The transport commands arrive by now ("push" or "poll"), or null. */
  get transport() {
    return this.#current;
  }
  /** Requests still waiting for their reply. */
  get pendingRequests() {
    return this.#pending.size;
  }

  /** Adds a listener; gives a function that removes it. */
  on(type, fn) {
    const listener = (event) => fn(event.detail, event);
    this.addEventListener(type, listener);
    return () => this.removeEventListener(type, listener);
  }

  #emit(type, detail) {
    this.dispatchEvent(new VelkEvent(type, detail));
  }

  /**
   * Posts {"o": {...o, "page_id", "i": i}} to /aj/<handler> and gives the
   * decoded answer; an error object is thrown as a VelkError.
   */
  async call(handler, i = {}, o = {}, { signal } = {}) {
    const body = JSON.stringify({ o: { ...o, page_id: this.#pageId, i } });
    const res = await this.#fetch(`${this.#base}/aj/${handler}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      credentials: 'same-origin',
      signal,
    });
    if (res.status !== 200) throw new Error(`/aj/${handler}: HTTP ${res.status}`);
    const doc = decodeReply(await res.text());
    if (isErrorObject(doc)) throw new VelkError(doc, `/aj/${handler}`);
    return doc;
  }

  /**
   * Sends a document request and waits for the back-end's reply, matched by
   * the request id in "o"."req_id". Gives the reply's payload "o"."i" (the
   * whole command with `{whole: true}`); rejects with a VelkError when the
   * service refuses the request or the reply is an error object, and after
   * `timeoutMs` when that is set. `onAccepted` hears when the service has
   * taken the document (the state server knew the session).
   */
  request(i, o = {}, { timeoutMs = 0, whole = false, onAccepted } = {}) {
    return this.#send(i, o, { timeoutMs, whole }, (refused) => {
      if (!refused) onAccepted?.();
    });
  }

  // Registers the request under a fresh id, then posts it. `accepted` hears
  // null once the service took the document, or the error that refused it.
  #send(i, o, { timeoutMs = 0, whole = false }, accepted = () => {}) {
    const requestId = `r${(++this.#nextRequest).toString(36)}`;
    // A reply can come by poll before the acceptance is read: it implies the
    // acceptance, which is then told first, and once.
    let told = false;
    const accept = (refused) => {
      if (told) return;
      told = true;
      accepted(refused);
    };
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject, whole, timer: null, accept };
      this.#pending.set(requestId, entry);
      if (timeoutMs > 0) {
        entry.timer = setTimeout(() => {
          this.#pending.delete(requestId);
          reject(new Error(`no reply to request ${requestId} within ${timeoutMs} ms`));
        }, timeoutMs);
      }
      if (this.#autoPoll) this.start();
      this.call('doc_request', i, { ...o, [REQUEST_ID_MEMBER]: requestId }).then(
        () => accept(null),
        (error) => {
          accept(error);
          this.#settle(requestId, (e) => e.reject(error));
        },
      );
    });
  }

  #settle(requestId, how) {
    const entry = this.#pending.get(requestId);
    if (!entry) return false;
    this.#pending.delete(requestId);
    if (entry.timer) clearTimeout(entry.timer);
    how(entry);
    return true;
  }

  #deliver(command) {
    const requestId = command?.o?.[REQUEST_ID_MEMBER];
    let matched = false;
    if (typeof requestId === 'string') {
      matched = this.#settle(requestId, (entry) => {
        entry.accept(null);
        const error = errorIn(command);
        if (error) entry.reject(Object.assign(new VelkError(error, 'doc_request'), { requestId, command }));
        else entry.resolve(entry.whole ? command : command.o.i);
      });
    }
    this.#emit('command', { command, requestId: typeof requestId === 'string' ? requestId : null, matched });
  }

  /**
   * Starts the poll loop (once; a second call does nothing). Called while a
   * stop waits for its last poll, it starts a new loop after that one.
   */
  start() {
    if (this.#polling) {
      if (this.#stopping) this.#restart = true;
      return;
    }
    this.#polling = true;
    this.#stopping = false;
    this.#loop = this.#receiveLoop().finally(() => {
      this.#current = null;
      this.#polling = false;
      if (this.#restart) {
        this.#restart = false;
        this.start();
      }
    });
  }

  /**
   * Ends the poll loop. A poll the service holds is not abandoned: the loop
   * ends when it is answered, and its commands are still delivered.
   */
  async stop() {
    this.#stopping = true;
    this.#restart = false;
    this.#wake?.();
    // Every batch read was acknowledged as it was handled: nothing is lost.
    this.#socket?.close(1000);
    await this.#loop;
  }

  async #pollOnce() {
    const i = { ack: this.#lastBatch };
    if (this.#pollTimeoutMs === 0) return this.call('doc_replies', i);
    const guard = new AbortController();
    const timer = setTimeout(() => guard.abort(new Error('poll not answered in time')), this.#pollTimeoutMs);
    try {
      return await this.call('doc_replies', i, {}, { signal: guard.signal });
    } finally {
      clearTimeout(timer);
    }
  }

  // Commands can arrive (again) by `transport`.
  #up(transport) {
    const was = this.#current;
    this.#current = transport;
    if (!this.#everConnected) {
      this.#everConnected = true;
      this.#emit('connected', { transport });
    } else if (this.#lost || was !== transport) {
      this.#emit('reconnected', { transport });
    }
    this.#lost = false;
  }

  // The way commands came is lost; the loop tries again.
  #down(transport, detail) {
    if (this.#stopping) return;
    if (this.#everConnected && !this.#lost) this.#emit('reconnecting', { transport, ...detail });
    this.#lost = true;
    this.#current = null;
  }

  #deliverAnswer(doc) {
    const cmds = doc?.o?.i?.cmds;
    if (Array.isArray(cmds)) for (const command of cmds) this.#deliver(command);
    const batch = doc?.o?.i?.batch;
    if (typeof batch === 'string') this.#lastBatch = batch;
    return typeof batch === 'string' ? batch : null;
  }

  #pushPossible() {
    if (this.#transport === 'poll' || !this.#WebSocket) return false;
    return pushUrl(this.#base, this.#pageId) !== null;
  }

  async #receiveLoop() {
    let pushFailures = 0;
    let pollFailures = 0;
    let pollUntil = 0; // "auto" polls until then before trying the socket again
    while (!this.#stopping) {
      const push = this.#pushPossible() && (this.#transport === 'push' || Date.now() >= pollUntil);
      if (push) {
        const end = await this.#pushSession();
        if (this.#stopping) break;
        this.#down('push', end.code === undefined ? { error: end.error } : { code: end.code, reason: end.reason });
        pushFailures = end.usable ? 0 : pushFailures + 1;
        if (end.code === PUSH_BATCH_TOO_LARGE || end.code === PUSH_REPLACED) {
          // The batch comes only by poll; a replaced socket's page polls too.
          pollUntil = Date.now() + this.#pushRetryMs;
          if (this.#transport === 'push') await this.#pollStep(0);
          continue;
        }
        if (this.#transport === 'auto' && pushFailures >= PUSH_FAILURES_BEFORE_POLL) {
          pushFailures = 0;
          pollUntil = Date.now() + this.#pushRetryMs;
          continue;
        }
        if (!end.usable) {
          await this.#pause(Math.min(this.#backoff.maxMs, this.#backoff.initialMs * 2 ** (pushFailures - 1)));
        }
        continue;
      }
      pollFailures = await this.#pollStep(pollFailures);
    }
  }

  // One poll; gives the count of failures in a row after it.
  async #pollStep(failures) {
    let answer;
    try {
      answer = await this.#pollOnce();
    } catch (error) {
      failures += 1;
      const retryInMs = Math.min(this.#backoff.maxMs, this.#backoff.initialMs * 2 ** (failures - 1));
      this.#emit('pollerror', { error, failures, retryInMs });
      this.#down('poll', { error });
      await this.#pause(retryInMs);
      return failures;
    }
    this.#up('poll');
    this.#deliverAnswer(answer);
    return 0;
  }

  // One socket, from opening to its end. `usable` tells whether it worked:
  // it brought a batch, or stayed open a while and was not refused; a socket
  // that opens and ends at once again and again must not be reopened at once.
  #pushSession() {
    return new Promise((resolve) => {
      let ws;
      try {
        ws = new this.#WebSocket(pushUrl(this.#base, this.#pageId));
      } catch (error) {
        resolve({ usable: false, error });
        return;
      }
      let openedAt = null;
      let batches = 0;
      this.#socket = ws;
      ws.onopen = () => {
        openedAt = Date.now();
        // A poll's document: names the last batch handled, so that one which
        // was not comes again first.
        ws.send(JSON.stringify({ o: { page_id: this.#pageId, i: { ack: this.#lastBatch } } }));
        this.#up('push');
      };
      ws.onmessage = (event) => {
        let doc;
        try {
          doc = JSON.parse(typeof event.data === 'string' ? event.data : '');
        } catch {
          return; // not a batch: nothing to handle or acknowledge
        }
        const batch = this.#deliverAnswer(doc);
        batches += 1;
        // Handled (every listener ran): the service may send the next one.
        if (batch !== null) ws.send(JSON.stringify({ ack: batch }));
      };
      ws.onerror = () => {}; // a close event follows
      ws.onclose = (event) => {
        if (this.#socket === ws) this.#socket = null;
        const settled = openedAt !== null && Date.now() - openedAt >= PUSH_SETTLED_MS;
        const usable = batches > 0 || (settled && !PUSH_REFUSALS.includes(event.code));
        resolve({ usable, code: event.code, reason: event.reason });
      };
      if (this.#stopping) ws.close(1000);
    });
  }

  #pause(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(done, ms);
      function done() {
        clearTimeout(timer);
        resolve();
      }
      this.#wake = done;
    }).finally(() => {
      this.#wake = null;
    });
  }

  /**
   * Uploads a File or Blob to /up under `fileToken` for the business-tier
   * session `sessionId`. `onProgress` (and the "progress" event) hear of each
   * chunk the service has handed on. Resolves when every chunk went and the
   * service answered its final "{}"; rejects with a VelkError for an error
   * object in the answers, and with an Error when the answers stop short or
   * the transfer breaks.
   */
  async upload(file, { sessionId, fileToken = '', name, o = {}, params = {}, onProgress, signal } = {}) {
    if (typeof sessionId !== 'string' || sessionId === '') throw new TypeError('sessionId is required');
    const size = file.size;
    const chunks = Math.ceil(size / UPLOAD_CHUNK_BYTES);
    const fileData = {
      o: {
        ...o,
        page_id: this.#pageId,
        i: { size: String(size), session_id: sessionId, additional_params: { ...params, FileToken: fileToken } },
      },
    };
    const form = new FormData();
    form.append('file_data', JSON.stringify(fileData));
    form.append('file', file, name ?? file.name ?? 'upload.bin');
    const res = await this.#fetch(`${this.#base}/up`, {
      method: 'POST',
      body: form,
      credentials: 'same-origin',
      signal,
    });
    if (res.status !== 200) throw new Error(`/up: HTTP ${res.status}`);
    if (!res.body) throw new Error('/up: no answer stream');
    let answered = 0;
    for await (const answer of readAnswers(res.body)) {
      if (isErrorObject(answer)) throw new VelkError(answer, '/up');
      answered += 1;
      if (answered <= chunks) {
        const progress = { chunk: answered, chunks, loaded: Math.min(answered * UPLOAD_CHUNK_BYTES, size), total: size };
        onProgress?.(progress);
        this.#emit('progress', progress);
      }
    }
    if (answered !== chunks + 1) {
      throw new Error(`/up: the upload stopped after ${Math.min(answered, chunks)} of ${chunks} chunks`);
    }
    return { chunks, bytes: size };
  }

  /** downloadUrl with this page's id and base. */
  downloadUrl(parts) {
    return downloadUrl({ base: this.#base, ...parts, pageId: this.#pageId });
  }

  /** reportUrl with this page's base. */
  reportUrl(parts) {
    return reportUrl({ base: this.#base, ...parts });
  }

  /**
   * Asks the back-end for a report: a document request whose "o" carries a
   * fresh report id. Resolves once the service accepted it with the URL to
   * open and `reply`, the promise of the back-end's answer. The URL opens
   * again for ten minutes after it was first served, and as the other type
   * (reportUrl with the same rptId). Defaults: type "fl", name
   * "report.htm", login "login".
   */
  async report(i, { type = 'fl', name = 'report.htm', login = 'login', o = {}, timeoutMs = 0 } = {}) {
    const rptId = makeKey(PAGE_ID_LENGTH);
    const url = this.reportUrl({ login, type, rptId, name });
    let accepted;
    const isAccepted = new Promise((resolve) => {
      accepted = resolve;
    });
    const reply = this.#send(i, { ...o, rpt_id: rptId }, { timeoutMs }, accepted);
    // A caller that only opens the URL need not look at the reply.
    reply.catch(() => {});
    const refused = await isAccepted;
    if (refused) throw refused;
    return { rptId, url, reply };
  }
}
