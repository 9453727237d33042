// A stand-in for the service behind a fetch function: ajax answers encoded
// twice, polls held until commands arrive (or a short hold passes), batches
// kept until a poll acknowledges them, and the calls it saw. Tests script it
// by pushing commands, losing an answer or replacing routes.

export function encodeAnswer(doc) {
  return JSON.stringify(JSON.stringify(doc)) + '\n';
}

export function textResponse(text, status = 200) {
  return new Response(text, { status, headers: { 'Content-Type': 'application/json' } });
}

// A body that arrives in the given pieces; a piece that is an Error breaks it.
export function streamedResponse(pieces) {
  const encoder = new TextEncoder();
  const body = new ReadableStream({
    async pull(controller) {
      const piece = pieces.shift();
      await new Promise((r) => setTimeout(r, 1));
      if (piece === undefined) controller.close();
      else if (piece instanceof Error) controller.error(piece);
      else controller.enqueue(encoder.encode(piece));
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
}

export class FakeService {
  constructor({ holdMs = 40 } = {}) {
    this.holdMs = holdMs;
    this.calls = [];
    this.queued = [];
    this.parked = null;
    this.pollsInFlight = 0;
    // The batch handed on last and not yet acknowledged: { batch, cmds }.
    this.unacknowledged = null;
    this.batches = 0;
    // When set, the next answer with commands is lost after it was handed on
    // (the connection breaks while the browser reads it).
    this.loseNextAnswer = false;
    this.mostPollsAtOnce = 0;
    this.routes = new Map();
    // The default business tier: an answer that echoes "o", after the call.
    this.business = (o, i) => ({ o: { ...o, i: { echoed: i } } });
    this.fetch = (url, init = {}) => this.#fetch(url, init);
  }

  // Queues commands for the page; a parked poll takes them at once.
  push(...commands) {
    this.queued.push(...commands);
    if (this.parked) {
      const answer = this.parked;
      this.parked = null;
      answer();
    }
  }

  route(path, handler) {
    this.routes.set(path, handler);
  }

  async #fetch(url, init) {
    const path = new URL(url, 'http://service.test').pathname;
    const body = typeof init.body === 'string' ? JSON.parse(init.body) : init.body;
    this.calls.push({ path, body, init });
    const custom = this.routes.get(path);
    if (custom) return custom(body, init);
    if (path === '/aj/doc_request') {
      const { i, ...o } = body.o;
      // The business tier may answer later, or never (undefined).
      const reply = this.business(o, i);
      if (reply !== undefined) setTimeout(() => this.push(reply), 1);
      return textResponse(encodeAnswer({}));
    }
    if (path === '/aj/doc_replies') return this.#poll(body, init);
    return textResponse('404 page not found\n', 404);
  }

  async #poll(body, init) {
    this.pollsInFlight += 1;
    this.mostPollsAtOnce = Math.max(this.mostPollsAtOnce, this.pollsInFlight);
    const acknowledging = typeof body.o?.i?.ack === 'string';
    if (acknowledging && this.unacknowledged) {
      if (this.unacknowledged.batch !== body.o.i.ack) this.queued.unshift(...this.unacknowledged.cmds);
      this.unacknowledged = null;
    }
    try {
      if (this.queued.length === 0) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, this.holdMs);
          this.parked = () => {
            clearTimeout(timer);
            resolve();
          };
          init.signal?.addEventListener('abort', () => {
            this.abandoned = true;
          });
        });
        this.parked = null;
      }
      const cmds = this.queued.splice(0);
      const { i, ...o } = body.o;
      const answer = { cmds };
      if (acknowledging && cmds.length > 0) {
        this.batches += 1;
        answer.batch = `b${this.batches}`;
        this.unacknowledged = { batch: answer.batch, cmds };
        if (this.loseNextAnswer) {
          this.loseNextAnswer = false;
          throw new TypeError('Failed to fetch');
        }
      }
      return textResponse(encodeAnswer({ o: { ...o, i: answer } }));
    } finally {
      this.pollsInFlight -= 1;
    }
  }
}
