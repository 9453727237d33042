// Types of velk.js, the browser's side of VelkListener.

/** Bytes per upload chunk; the service answers once per chunk. */
export declare const UPLOAD_CHUNK_BYTES: 204800;
/** Length of a page id; the service refuses any other length. */
export declare const PAGE_ID_LENGTH: 10;
/** The "o" member that carries a request's id; the back-end echoes it. */
export declare const REQUEST_ID_MEMBER: 'req_id';

/** Any JSON object. */
export type JsonObject = { [key: string]: unknown };

/**
 * {"err_id", "err", "err_obj"}: a failure, as the service and back-ends send
 * it. Only a non-empty text "err_id" makes one (isErrorObject checks nothing
 * else), so "err" and "err_obj" may be missing or of any type; VelkError
 * gives them as texts.
 */
export interface ErrorObject {
  err_id: string;
  err?: unknown;
  err_obj?: unknown;
  [key: string]: unknown;
}

/** A command a poll brings: normally a back-end reply {"o": {..., "i": answer}}. */
export type Command = JsonObject & { o?: JsonObject & { i?: JsonObject; req_id?: string; rpt_id?: string } };

/** An error object turned into an Error. */
export declare class VelkError extends Error {
  constructor(errorObject: ErrorObject, where?: string);
  readonly errId: string;
  readonly err_id: string;
  readonly err: string;
  readonly errObj: unknown;
  readonly err_obj: unknown;
  readonly errorObject: ErrorObject;
  /** For a reply to a request: the request's id and the whole command. */
  readonly requestId?: string;
  readonly command?: Command;
}

/** A random key of lower-case letters and digits, starting with a letter. */
export declare function makeKey(length: number): string;
/** A fresh 10-character page id. */
export declare function makePageId(): string;
/** True for an object whose "err_id" is a non-empty text. */
export declare function isErrorObject(value: unknown): value is ErrorObject;
/** The error object at the top of a reply or in its "o"."i"; null when none. */
export declare function errorIn(reply: unknown): ErrorObject | null;
/** Decodes an ajax answer: a JSON string whose content is a JSON document. */
export declare function decodeReply(text: string): any;
/** The decoded answers of a streamed body (one JSON string per line), as they arrive. */
export declare function readAnswers(body: ReadableStream<Uint8Array>): AsyncGenerator<any, void, undefined>;

/** The queued form: /dn/<page id>/queued/<file token>/<name>. */
export interface QueuedDownloadParts {
  base?: string;
  pageId: string;
  /** The business tier's file token. */
  fileToken: string;
  login?: never;
  keyName?: never;
  keyValue?: never;
  /** Must contain a "."; the browser saves under it. */
  name: string;
}
/** The keyed form: /dn/<login>/<page id>/<key name>/<key value>/<name>. */
export interface KeyedDownloadParts {
  base?: string;
  pageId: string;
  fileToken?: never;
  /** The business-tier session token. */
  login: string;
  /** The key field's name and value. */
  keyName: string;
  keyValue: string;
  /** Must contain a "."; the browser saves under it. */
  name: string;
}
/** One form or the other: a set of parts that is neither does not compile. */
export type DownloadUrlParts = QueuedDownloadParts | KeyedDownloadParts;
/** DownloadUrlParts without what a Velk fills in (its page id and base). */
export type PageDownloadParts = Omit<QueuedDownloadParts, 'pageId' | 'base'> | Omit<KeyedDownloadParts, 'pageId' | 'base'>;
/**
 * /dn/<page id>/queued/<file token>/<name> (with fileToken) or
 * /dn/<login>/<page id>/<key name>/<key value>/<name>. The service
 * lower-cases the whole path before reading it.
 */
export declare function downloadUrl(parts: DownloadUrlParts): string;

export interface ReportUrlParts {
  base?: string;
  /** The business-tier session token. */
  login: string;
  /** "fl": the HTML page; "pdf": the PDF. */
  type?: 'fl' | 'pdf';
  rptId: string;
  /** Must contain a "."; the text before the first "." is the page title. */
  name: string;
}
/** /rp/<login>/<type>/<report id>/<name>; only the type is lower-cased by the service. */
export declare function reportUrl(parts: ReportUrlParts): string;

/** Opens a URL in a window or tab (browser only); gives what window.open gives. */
export declare function openUrl(url: string, target?: string): object | null;
/** Has the browser save what a URL answers (browser only). */
export declare function saveUrl(url: string, name?: string): void;

export declare class VelkEvent<T = unknown> extends Event {
  constructor(type: string, detail: T);
  readonly detail: T;
}

export interface CommandDetail {
  command: Command;
  /** The "o"."req_id" of the command, null when it has none. */
  requestId: string | null;
  /** True when it answered a request of this client. */
  matched: boolean;
}
export interface PollErrorDetail {
  error: Error;
  /** Failed polls in a row. */
  failures: number;
  /** The wait before the next poll (doubles per failure, capped). */
  retryInMs: number;
}
export interface UploadProgress {
  /** Chunks the service has handed on so far. */
  chunk: number;
  chunks: number;
  loaded: number;
  total: number;
}
/** How commands reach the page: one WebSocket ("push") or polls ("poll"). */
export type Transport = 'push' | 'poll';
/** "auto": the socket, falling back to polling while it cannot be used. */
export type TransportChoice = 'auto' | Transport;
export declare const TRANSPORTS: readonly TransportChoice[];
export interface ConnectionDetail {
  transport: Transport;
}
export interface ReconnectingDetail extends ConnectionDetail {
  /** The failure of a poll or of a socket that could not be made. */
  error?: unknown;
  /** The close code and reason of a socket that ended (see the protocol's close codes). */
  code?: number;
  reason?: string;
}
export interface VelkEvents {
  command: CommandDetail;
  /** Commands can arrive, for the first time. */
  connected: ConnectionDetail;
  /** The way commands came was lost; the client tries again by itself. */
  reconnecting: ReconnectingDetail;
  /** Commands can arrive again (perhaps by the other transport). */
  reconnected: ConnectionDetail;
  pollerror: PollErrorDetail;
  progress: UploadProgress;
}

/** ws(s)://<host>/ws/<page id> for an http(s) base ("" = the page's own origin); null without one. */
export declare function pushUrl(base: string, pageId: string): string | null;

export interface VelkOptions {
  /** Where the service is ("" for the page's own origin). */
  base?: string;
  fetch?: typeof fetch;
  /** Defaults to a fresh random id. */
  pageId?: string;
  /** Start polling with the first request (default true). */
  autoPoll?: boolean;
  /** Waits after failed polls: initialMs doubling up to maxMs (250 and 10000). */
  backoff?: { initialMs?: number; maxMs?: number };
  /**
   * A poll that has no answer after this long is given up (default 30000;
   * never under 10000, well above the service's hold; 0 for no limit).
   */
  pollTimeoutMs?: number;
  /** "auto" (default): the push channel, polling while it cannot be used; or force one. */
  transport?: TransportChoice;
  /** The WebSocket constructor (default the browser's); none means polling. */
  WebSocket?: typeof WebSocket;
  /** How long "auto" polls after the socket failed three times in a row before it tries again (ms, default 30000). */
  pushRetryMs?: number;
}

export interface RequestOptions {
  /** Reject when no reply came within this many ms (default: wait). */
  timeoutMs?: number;
  /** Resolve with the whole command instead of its "o"."i". */
  whole?: boolean;
  /** Called once the service has taken the document (it answered "{}"). */
  onAccepted?: () => void;
}

export interface UploadOptions {
  /** The business-tier session token. */
  sessionId: string;
  /**
   * The token the business tier collects the chunks under (and the keyed
   * download's key value afterwards). Required: the demo business tier
   * refuses a chunk without one.
   */
  fileToken: string;
  /** File name sent with the file (default: the File's name). */
  name?: string;
  /** Further "o" members, repeated to the business tier with every chunk. */
  o?: JsonObject;
  /** Further members of "additional_params". */
  params?: JsonObject;
  onProgress?: (progress: UploadProgress) => void;
  signal?: AbortSignal;
}

export interface ReportOptions {
  /** "fl" (default): the HTML page; "pdf": the PDF. */
  type?: 'fl' | 'pdf';
  /** The name in the URL (default "report.htm"); the text before its first "." is the page title. */
  name?: string;
  /** The business-tier session token in the URL (default "login"). */
  login?: string;
  /** Further "o" members of the request. */
  o?: JsonObject;
  /** Reject `reply` when the back-end has not answered within this many ms (default 0: wait). */
  timeoutMs?: number;
}

export interface ReportTicket {
  rptId: string;
  /**
   * /rp/<login>/<type>/<report id>/<name>. The first opening waits for the
   * back-end's result; for ten minutes after it was first served the URL
   * opens again (a reload, a second tab), and reportUrl with the same rptId
   * and the other type gives it as HTML or PDF too.
   */
  url: string;
  /** The back-end's answer to the report request. */
  reply: Promise<JsonObject>;
}

/** One page's connection to the service. */
export declare class Velk extends EventTarget {
  constructor(options?: VelkOptions);
  readonly pageId: string;
  readonly base: string;
  /** True while the loop that receives commands runs (on either transport). */
  readonly polling: boolean;
  /** The transport commands arrive by now, or null while there is none. */
  readonly transport: Transport | null;
  readonly pendingRequests: number;

  on<K extends keyof VelkEvents>(type: K, fn: (detail: VelkEvents[K], event: VelkEvent<VelkEvents[K]>) => void): () => void;

  /** Posts {"o": {...o, page_id, i}} to /aj/<handler>; an error object rejects as VelkError. */
  call(handler: string, i?: JsonObject, o?: JsonObject, options?: { signal?: AbortSignal }): Promise<any>;
  /** A document request whose reply is matched by "o"."req_id". */
  request(i: JsonObject, o?: JsonObject, options?: RequestOptions & { whole?: false }): Promise<JsonObject>;
  request(i: JsonObject, o: JsonObject | undefined, options: RequestOptions & { whole: true }): Promise<Command>;

  start(): void;
  /** Ends polling once the poll in flight is answered (it is never abandoned). */
  stop(): Promise<void>;

  upload(file: Blob, options: UploadOptions): Promise<{ chunks: number; bytes: number }>;
  downloadUrl(parts: PageDownloadParts): string;
  reportUrl(parts: Omit<ReportUrlParts, 'base'>): string;
  report(i: JsonObject, options?: ReportOptions): Promise<ReportTicket>;
}
