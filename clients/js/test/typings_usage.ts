// Compiled, never run: a page's use of the library, checked against velk.d.ts
// with `tsc --noEmit --strict` (the ctest entry clients_js_types). A type
// that drifts from what velk.js does breaks one of these lines.
import {
  PAGE_ID_LENGTH,
  UPLOAD_CHUNK_BYTES,
  Velk,
  VelkError,
  decodeReply,
  downloadUrl,
  errorIn,
  isErrorObject,
  makePageId,
  pushUrl,
  readAnswers,
  reportUrl,
  type Command,
  type DownloadUrlParts,
  type ErrorObject,
  type JsonObject,
} from '../velk.js';

const chunk: 204800 = UPLOAD_CHUNK_BYTES;
const idLength: 10 = PAGE_ID_LENGTH;
const pageId: string = makePageId();

export async function page(file: Blob, body: ReadableStream<Uint8Array>): Promise<string[]> {
  const velk = new Velk({ base: '', pageId, autoPoll: false, backoff: { initialMs: 100 }, pollTimeoutMs: 0 });
  const pushed = new Velk({ transport: 'push', pushRetryMs: 1000 });
  pushed.on('reconnecting', ({ transport, code }) => console.log(transport, code ?? 'no code'));
  pushed.on('reconnected', ({ transport }) => console.log(transport === 'push' || transport === 'poll'));
  const now: 'push' | 'poll' | null = pushed.transport;
  console.log(now, pushUrl('', pageId));
  const off: () => void = velk.on('command', ({ command, requestId, matched }) => {
    const c: Command = command;
    if (!matched && requestId === null) console.log(c.o?.i);
  });
  velk.on('pollerror', (detail) => console.log(detail.failures, detail.retryInMs, detail.error.message));
  velk.on('progress', (p) => console.log(p.chunk / p.chunks, p.loaded / p.total));

  const answer: JsonObject = await velk.request({ doc_id: 'echo' }, { note: 1 }, { timeoutMs: 5000 });
  const whole: Command = await velk.request({ doc_id: 'echo' }, undefined, { whole: true, onAccepted: () => {} });
  await velk.call('doc_request', { doc_id: 'echo' });
  try {
    await velk.request({ doc_id: 'fail' });
  } catch (e) {
    if (e instanceof VelkError) {
      const obj: ErrorObject = e.errorObject;
      console.log(e.errId, e.err, e.errObj, e.requestId, e.command, obj.err_id);
    }
  }

  const sent: { chunks: number; bytes: number } = await velk.upload(file, {
    sessionId: 'demo',
    fileToken: 'tok1',
    onProgress: (p) => console.log(p.chunk),
  });
  const ticket = await velk.report({ params: { requestedDocumentID: 'rpt' } }, { type: 'pdf', login: 'demo' });
  const reply: JsonObject = await ticket.reply;

  const urls = [
    velk.downloadUrl({ login: 'demo', keyName: 'id', keyValue: 'tok1', name: 'a.txt' }),
    velk.reportUrl({ login: 'demo', rptId: ticket.rptId, name: 'Stock.pdf' }),
    downloadUrl({ pageId, fileToken: 'tok1', name: 'a.txt' }),
    reportUrl({ login: 'demo', type: 'fl', rptId: 'r1', name: 'Stock.html' }),
    ticket.url,
  ];
  for await (const a of readAnswers(body)) {
    const err = errorIn(a);
    // Only "err_id" is checked: "err" is whatever the sender put there.
    if (err !== null && isErrorObject(err)) urls.push(err.err_id, String(err.err ?? ''));
    // @ts-expect-error "err" need not be a text
    if (err !== null) urls.push(err.err);
  }
  // A report URL opens again, and as the other type.
  urls.push(ticket.url, velk.reportUrl({ login: 'demo', type: 'fl', rptId: ticket.rptId, name: 'Stock.htm' }));
  // @ts-expect-error an upload needs its file token
  await velk.upload(file, { sessionId: 'demo' });
  // @ts-expect-error the keyed form needs its key name and value
  velk.downloadUrl({ login: 'demo', name: 'a.txt' });
  // @ts-expect-error one form or the other, not both
  downloadUrl({ pageId, fileToken: 'tok1', login: 'demo', keyName: 'id', keyValue: 'tok1', name: 'a.txt' });
  // @ts-expect-error neither form
  const neither: DownloadUrlParts = { pageId, name: 'a.txt' };
  urls.push(JSON.stringify(neither));
  urls.push(JSON.stringify([decodeReply('"{}"'), answer, whole, sent, reply, chunk, idLength, velk.pendingRequests]));
  off();
  await velk.stop();
  return urls;
}
