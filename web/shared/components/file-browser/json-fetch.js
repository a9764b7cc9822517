// GET a URL and read its JSON body on a worker thread, so that answers arrive as one turn of the
// page's thread each, however busy drawing keeps it. Where workers cannot run, the page fetches.
let worker = null;
let nextId = 0;
const waiting = new Map();

function startWorker() {
  if (worker !== null || typeof Worker !== 'function') return worker;
  try {
    worker = new Worker(new URL('./json-worker.js', import.meta.url));
  } catch {
    return null;
  }
  worker.onmessage = ({ data }) => {
    const settle = waiting.get(data.id);
    waiting.delete(data.id);
    settle?.(data);
  };
  return worker;
}

// Resolves to {ok, status, body} (body null when the answer is not JSON); rejects with a
// TypeError when no answer came, and with a SyntaxError when a 2xx answer is not JSON, as
// fetch and Response.json do.
export async function getJson(url) {
  const absolute = new URL(url, document.baseURI).href;
  const thread = startWorker();
  if (!thread) {
    const response = await fetch(absolute);
    const text = await response.text();
    if (response.ok) return { ok: true, status: response.status, body: JSON.parse(text) };
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    return { ok: false, status: response.status, body };
  }
  const id = ++nextId;
  const answer = await new Promise((settle) => {
    waiting.set(id, settle);
    thread.postMessage({ id, url: absolute });
  });
  if (answer.failure !== undefined) {
    throw answer.status === undefined ? new TypeError(answer.failure) : new SyntaxError(answer.failure);
  }
  return { ok: answer.ok, status: answer.status, body: answer.body };
}
