// GET a URL and read its JSON body on a worker thread, so that answers arrive as one turn of the
// page's thread each, however busy drawing keeps it. Where no worker runs, or once the worker
// failed, the page fetches.
let worker = null;
let workerFailed = false;
let nextId = 0;
// The settle function of each call the worker has not answered yet, by its id.
const waiting = new Map();

// Resolves to {ok, status, body} (body null when a refusal is not JSON); rejects with a TypeError
// when no answer came, and with a SyntaxError when a 2xx answer is not JSON, as fetch and
// Response.json do. The worker reads its answers with it too.
export async function readJson(url) {
  const response = await fetch(url);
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

// A worker that could not load its script, threw, or sent what cannot be read, will not answer
// the calls it holds: the page asks for them again itself (they are reads, so asking twice is
// harmless), and every later call fetches on the page.
function dropWorker(failed) {
  failed?.terminate();
  worker = null;
  workerFailed = true;
  const calls = [...waiting.values()];
  waiting.clear();
  for (const settle of calls) settle({ again: true });
}

function startWorker() {
  if (worker !== null || workerFailed) return worker;
  let started;
  try {
    started = new Worker(new URL('./json-worker.js', import.meta.url), { type: 'module' });
  } catch {
    dropWorker(null);
    return null;
  }
  started.onmessage = ({ data }) => {
    const settle = waiting.get(data.id);
    waiting.delete(data.id);
    settle?.(data);
  };
  started.onerror = (event) => {
    event.preventDefault?.();
    if (worker === started) dropWorker(started);
  };
  started.onmessageerror = () => {
    if (worker === started) dropWorker(started);
  };
  worker = started;
  return worker;
}

export async function getJson(url) {
  const absolute = new URL(url, document.baseURI).href;
  const thread = typeof Worker === 'function' ? startWorker() : null;
  if (!thread) return readJson(absolute);
  const id = ++nextId;
  const answer = await new Promise((settle) => {
    waiting.set(id, settle);
    thread.postMessage({ id, url: absolute });
  });
  if (answer.again) return readJson(absolute);
  if (answer.failure !== undefined) {
    throw answer.syntax ? new SyntaxError(answer.failure) : new TypeError(answer.failure);
  }
  return answer.answer;
}
