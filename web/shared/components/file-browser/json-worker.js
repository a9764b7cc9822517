// A worker that fetches a URL and reads its body as JSON, for pages that must not wait on the
// page's own thread: a response read there takes several turns of that thread, and while it draws
// long frames each turn waits for one. Asked {id, url}; answers {id, ok, status, body} with body
// null when it is not JSON, or {id, failure} when no response came at all.
self.onmessage = async ({ data: { id, url } }) => {
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    self.postMessage({ id, failure: String(error?.message ?? error) });
    return;
  }
  let body = null;
  let parseError = null;
  try {
    body = JSON.parse(await response.text());
  } catch (error) {
    parseError = String(error?.message ?? error);
  }
  if (response.ok && parseError !== null) self.postMessage({ id, failure: parseError, status: response.status });
  else self.postMessage({ id, ok: response.ok, status: response.status, body });
};
