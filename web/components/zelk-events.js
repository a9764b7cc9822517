// The page's one connection to the local event stream, shared by everything on the page that
// follows it (the toast bridge, the file browser), so that the page holds a single stream
// however many parts listen.
//
//   const unsubscribe = subscribeEvents('sync_activity', (data, event) => { ... });
//
// A listener gets the event's data parsed as JSON (data that does not parse is dropped) and
// the raw MessageEvent. The stream opens with the first subscription, closes when the last one
// ends, and reconnects by itself after an error (the browser's EventSource does). Creating the
// stream may throw; the caller then decides what to log.

export const EVENTS_URL = '/api/v1/events';

let source = null;
// Event name to the set of subscriptions of that name; one listener on the stream per name.
const subscriptions = new Map();

function deliver(eventName, event) {
  let data;
  try {
    data = JSON.parse(event.data);
  } catch {
    return;
  }
  for (const subscription of [...(subscriptions.get(eventName) ?? [])]) {
    // One failing listener must not keep the event from the others.
    try {
      subscription.listener(data, event);
    } catch (error) {
      reportError(error);
    }
  }
}

export function subscribeEvents(eventName, listener) {
  if (!source) source = new EventSource(EVENTS_URL);
  let named = subscriptions.get(eventName);
  if (!named) {
    named = new Set();
    subscriptions.set(eventName, named);
    source.addEventListener(eventName, (event) => deliver(eventName, event));
  }
  // A record per call, so that one function subscribed twice is two subscriptions.
  const subscription = { listener };
  named.add(subscription);
  return () => {
    if (!named.delete(subscription)) return;
    for (const rest of subscriptions.values()) if (rest.size > 0) return;
    source.close();
    source = null;
    subscriptions.clear();
  };
}

// The same for code that does not import this module (it may be loaded on a page of its own):
// window.zelkEvents.subscribe(eventName, listener).
if (!window.zelkEvents) {
  Object.defineProperty(window, 'zelkEvents', { value: Object.freeze({ subscribe: subscribeEvents }) });
}
