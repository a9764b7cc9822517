// A worker that fetches a URL and reads its body as JSON, for pages that must not wait on the
// page's own thread: a response read there takes several turns of that thread, and while it draws
// long frames each turn waits for one. Asked {id, url}; answers {id, answer} with what readJson
// gives, or {id, failure, syntax} with what it threw.
import { readJson } from './json-fetch.js';

self.onmessage = async ({ data: { id, url } }) => {
  try {
    self.postMessage({ id, answer: await readJson(url) });
  } catch (error) {
    self.postMessage({ id, failure: String(error?.message ?? error), syntax: error instanceof SyntaxError });
  }
};
