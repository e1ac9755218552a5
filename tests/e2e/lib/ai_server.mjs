// A chat-completions server on 127.0.0.1 for the end-to-end runs: it streams
// scripted answers as server-sent events and logs every request it receives.
import http from 'node:http';

const chunk = (content, finish = null) =>
  `data: ${JSON.stringify({
    id: 'chatcmpl-e2e',
    object: 'chat.completion.chunk',
    choices: [{ index: 0, delta: content == null ? {} : { content }, finish_reason: finish }],
  })}\n\n`;

export class AiServer {
  constructor() {
    this.requests = [];
    // Answers chosen by a marker in the last user message; `fallback` otherwise.
    this.answers = [];
    this.fallback = { pieces: ['好的。'], pauseMs: 0 };
  }

  // answer(marker, pieces, pauseMs): the reply streamed piece by piece.
  // With `perSecond` the pieces keep to that rate from the first on (a piece
  // late by the timer's grain is followed at once by those due), and the
  // time each piece was written is kept in the returned script's `sentAt`
  // (ms on the clock of performance.timeOrigin + performance.now()).
  answer(marker, pieces, pauseMs = 40, { perSecond = 0 } = {}) {
    const script = { marker, pieces, pauseMs, perSecond, sentAt: [] };
    this.answers.push(script);
    return script;
  }

  chatRequests() {
    return this.requests.filter((r) => r.method === 'POST' && r.path.endsWith('/chat/completions'));
  }

  async start() {
    this.server = http.createServer((req, res) => this.#serve(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  #serve(req, res) {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const entry = { method: req.method, path: req.url, headers: req.headers, body: null, at: Date.now() };
      try { entry.body = body ? JSON.parse(body) : null; } catch { entry.body = body; }
      this.requests.push(entry);
      if (req.method === 'POST' && req.url.endsWith('/chat/completions')) return this.#chat(entry, res);
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }));
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    });
  }

  async #chat(entry, res) {
    const messages = entry.body?.messages ?? [];
    const last = [...messages].reverse().find((m) => m.role === 'user');
    const text = typeof last?.content === 'string' ? last.content : JSON.stringify(last?.content ?? '');
    const script = this.answers.find((a) => text.includes(a.marker)) ?? this.fallback;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const now = () => performance.timeOrigin + performance.now();
    const start = now();
    script.sentAt = [];
    for (const [i, piece] of script.pieces.entries()) {
      if (res.destroyed) return;
      if (script.perSecond) {
        const due = start + (i * 1000) / script.perSecond;
        while (now() < due) await new Promise((r) => (due - now() > 2 ? setTimeout(r, 1) : setImmediate(r)));
      }
      res.write(chunk(piece));
      script.sentAt.push(now());
      if (script.pauseMs && !script.perSecond) await new Promise((r) => setTimeout(r, script.pauseMs));
    }
    res.write(chunk(null, 'stop'));
    res.end('data: [DONE]\n\n');
  }
}
