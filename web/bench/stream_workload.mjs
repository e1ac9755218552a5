// The streaming workload both engines are measured on, and the probe that
// watches the chat page draw it. The answer is Markdown (headings, lists,
// code, tables, quotes, bold, links) whose every word is a numbered marker
// ("q", three base-36 digits and a full stop), so that the page's text shows
// which part of the stream is on screen. The full stop ends a marker: where a
// line break joins a marker to the start of the next one ("q017q01" without
// it), a digit "q" could otherwise begin a marker that is not there.

const MARKER = "q";
const word = (k) => `${MARKER}${k.toString(36).padStart(3, "0")}.`;

// Markdown of `bytes` bytes (ASCII) and the end offset of every marker in it.
export function markedAnswer(bytes) {
  let text = "";
  let k = 0;
  const ends = [];
  const w = () => {
    const marker = word(k);
    k += 1;
    ends.push(text.length + marker.length);
    return marker;
  };
  // Each part is appended before the next marker's offset is taken.
  const put = (...parts) => {
    for (const part of parts) {
      if (typeof part === "function") {
        const marker = part();
        text += marker;
      } else {
        text += part;
      }
    }
  };
  const blocks = [
    () => put("## ", w, " ", w, "\n\n"),
    () => {
      for (let i = 0; i < 12; i += 1) {
        if (i % 5 === 1) put("**", w, "** ");
        else if (i % 5 === 3) put("`", w, "` ");
        else if (i === 9) put("[", w, "](https://example.com/n) ");
        else put(w, " ");
      }
      put(w, "\n", w, " ", w, ".\n\n");
    },
    () => {
      for (let i = 0; i < 4; i += 1) put("- ", w, " *", w, "* ", w, "\n");
      put("\n");
    },
    () => put("```js\n", w, " ", w, "\n", w, " ", w, "\n```\n\n"),
    () => put("| ", w, " | ", w, " |\n|---|---|\n| ", w, " | ", w, " |\n\n"),
    () => put("> ", w, " ", w, " ", w, "\n\n"),
  ];
  for (let i = 0; text.length < bytes; i += 1) blocks[i % blocks.length]();
  // The answer ends with a marker, so that its last piece shows.
  const kept = ends.filter((end) => end <= bytes);
  return { text: text.slice(0, kept.at(-1)), ends: kept };
}

// `count` pieces of (nearly) equal size.
export function pieces(text, count) {
  const out = [];
  for (let i = 0; i < count; i += 1) {
    out.push(text.slice(Math.floor((i * text.length) / count), Math.floor(((i + 1) * text.length) / count)));
  }
  return out;
}

// Index of the piece holding each marker's last character.
export function markerPieces(text, count, ends) {
  const out = [];
  let i = 0;
  for (const end of ends) {
    while (Math.floor(((i + 1) * text.length) / count) < end) i += 1;
    out.push(i);
  }
  return out;
}

// Runs in the page (serialised, so self-contained). Watches the streamed
// answer and, once the request ends, the finished message: on every change it
// records the time, the highest marker shown and the text's length, and once
// per frame after a change the time that frame began (the change has been
// painted by then). A timer every 5 ms records how late it runs: how long the
// page could not answer.
export function installStreamProbe() {
  const now = () => performance.timeOrigin + performance.now();
  const list = document.querySelector("#messages");
  const probe = { changes: [], painted: [], lateness: [], best: -1, length: 0, running: true };
  const markers = /q([0-9a-z]{3})\./g;
  let frameWanted = false;
  let streaming = false;
  const look = () => {
    let body = list.querySelector(".is-streaming > .message-body");
    if (body) streaming = true;
    else if (streaming) body = [...list.querySelectorAll(".message-assistant > .message-body")].at(-1);
    if (!body) return;
    const text = body.textContent;
    let best = -1;
    for (const match of text.slice(-96).matchAll(markers)) best = Math.max(best, parseInt(match[1], 36));
    if (best <= probe.best && text.length === probe.length) return;
    const t = now();
    probe.best = Math.max(best, probe.best);
    probe.length = text.length;
    probe.changes.push([t, probe.best, text.length]);
    if (!frameWanted) {
      frameWanted = true;
      requestAnimationFrame(() => {
        frameWanted = false;
        probe.painted.push([now(), probe.best, probe.length]);
      });
    }
  };
  // How long the page's frame callbacks (its drawing) take.
  probe.frameWork = [];
  const request = globalThis.requestAnimationFrame;
  globalThis.requestAnimationFrame = (callback) =>
    request((time) => {
      const start = performance.now();
      try {
        callback(time);
      } finally {
        if (probe.running) probe.frameWork.push(performance.now() - start);
      }
    });
  // When each delta reached the page and how much text it carried, to tell
  // the way there from the drawing (a host may join pieces into one delta).
  probe.arrivals = [];
  let unlisten = null;
  globalThis.__VELNARA__
    ?.listen("chat://delta", (payload) => {
      probe.arrivals.push([now(), String(payload?.text ?? "").length]);
    })
    .then((stop) => {
      unlisten = stop;
    });
  const observer = new MutationObserver(look);
  observer.observe(list, { childList: true, subtree: true, characterData: true });
  probe.stalls = [];
  let due = performance.now() + 5;
  const tick = () => {
    if (!probe.running) return;
    const at = performance.now();
    probe.lateness.push(at - due);
    // Long stalls with the time they ended, to place them in the stream.
    if (at - due > 100) probe.stalls.push([now(), at - due]);
    due = at + 5;
    setTimeout(tick, 5);
  };
  setTimeout(tick, 5);
  probe.stop = () => {
    probe.running = false;
    observer.disconnect();
    unlisten?.();
    globalThis.requestAnimationFrame = request;
    return {
      changes: probe.changes,
      painted: probe.painted,
      lateness: probe.lateness,
      arrivals: probe.arrivals,
      frameWork: probe.frameWork,
      stalls: probe.stalls,
    };
  };
  globalThis.__streamProbe = probe;
}

export function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))] : NaN;
}

// How far behind the stream the page's text was: for each marker, from the
// moment its piece was sent to the first record showing it.
export function streamLag({ records, sentAt, markerPiece }) {
  const lags = [];
  let r = 0;
  for (let k = 0; k < markerPiece.length; k += 1) {
    while (r < records.length && records[r][1] < k) r += 1;
    if (r === records.length) break;
    lags.push(records[r][0] - sentAt[markerPiece[k]]);
  }
  // The worst lag in each fifth of the stream: where it falls behind.
  const fifths = [0, 1, 2, 3, 4].map((f) => {
    const part = lags.slice(Math.floor((f * lags.length) / 5), Math.floor(((f + 1) * lags.length) / 5));
    return part.length ? Math.max(...part) : NaN;
  });
  return {
    fifths,
    shown: lags.length,
    p50: quantile(lags, 0.5),
    p95: quantile(lags, 0.95),
    max: lags.length ? Math.max(...lags) : NaN,
    last: lags.length === markerPiece.length ? lags.at(-1) : NaN,
  };
}

// For each piece sent, the time the page received the delta that completed
// it: arrivals are [time, text length] and may each carry several pieces.
export function pieceArrivals({ arrivals, pieceLengths }) {
  const out = [];
  let received = 0;
  let a = 0;
  let sent = 0;
  for (const length of pieceLengths) {
    sent += length;
    while (a < arrivals.length && received < sent) received += arrivals[a++][1];
    if (received < sent) break;
    out.push(arrivals[a - 1][0]);
  }
  return out;
}

// From the last piece sent to the first record whose text is `length` long.
export function timeToLength({ records, sentAt, length }) {
  const found = records.find((record) => record[2] >= length);
  return found ? found[0] - sentAt.at(-1) : NaN;
}
