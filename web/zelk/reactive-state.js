// The observable record every component keeps as `_state`: writes of one task are announced once.

const METHOD_NAMES = new Set(['on', 'off', 'once', 'toJSON', 'reset']);

// Internals of each state, reachable from the view it handed out; kept out of the view so that
// no name is taken from the keys a component may use.
const internalsOf = new WeakMap();

function notify(internals, changed) {
  const walk = (list) => {
    if (!list) return;
    // From the end, so that a listener removing itself (as `once` does) skips no other one.
    for (let i = list.length - 1; i >= 0; i--) {
      const listener = list[i];
      if (listener === undefined) continue;
      if (listener._dead) {
        list.splice(i, 1);
        continue;
      }
      listener(changed, internals.view);
    }
  };
  for (const key of changed) walk(internals.listeners.get(key));
  walk(internals.listeners.get('*'));
}

function flush(internals) {
  internals.scheduled = false;
  const changed = internals.pending;
  internals.pending = new Set();
  notify(internals, changed);
}

export class ReactiveState {
  constructor(initial) {
    const values = Object.create(null);
    if (initial) Object.assign(values, initial);
    const internals = {
      values,
      listeners: new Map(),
      pending: new Set(),
      scheduled: false,
      view: null,
    };
    const methods = {
      on: (key, callback) => {
        let list = internals.listeners.get(key);
        if (!list) internals.listeners.set(key, (list = []));
        list.push(callback);
        return internals.view;
      },
      off: (key, callback) => {
        const list = internals.listeners.get(key);
        const at = list ? list.indexOf(callback) : -1;
        if (at >= 0) list.splice(at, 1);
        return internals.view;
      },
      once: (key, callback) => {
        const wrapper = (changed, state) => {
          methods.off(key, wrapper);
          callback(changed, state);
        };
        return methods.on(key, wrapper);
      },
      toJSON: () => ({...values}),
      reset: (record) => {
        const next = record ?? {};
        const keys = Object.keys(values);
        for (const key of Object.keys(next))
          if (!(key in values)) keys.push(key);
        const changed = new Set();
        for (const key of keys) {
          if (!Object.is(values[key], next[key])) {
            values[key] = next[key];
            changed.add(key);
          }
        }
        if (changed.size > 0) notify(internals, changed);
        return internals.view;
      },
    };
    const view = new Proxy(values, {
      get(target, key) {
        if (typeof key === 'string' && METHOD_NAMES.has(key)) return methods[key];
        if (typeof key === 'symbol') return undefined;
        return target[key];
      },
      set(target, key, value) {
        if (typeof key === 'symbol') return true;
        if (key in target && Object.is(target[key], value)) return true;
        target[key] = value;
        internals.pending.add(key);
        if (!internals.scheduled) {
          internals.scheduled = true;
          queueMicrotask(() => flush(internals));
        }
        return true;
      },
      // Keys are never removed: a component's bindings may still read them.
      deleteProperty() {
        return true;
      },
      defineProperty(target, key, descriptor) {
        if ('value' in descriptor) view[key] = descriptor.value;
        return true;
      },
      getPrototypeOf() {
        return ReactiveState.prototype;
      },
    });
    internals.view = view;
    internalsOf.set(view, internals);
    return view;
  }
}

// The number of listeners a state holds under one key ("*" for the wildcard), dead ones not yet
// swept included; benches use it to see that dropped bound elements leave nothing behind.
export function listenerCount(state, key = '*') {
  const internals = internalsOf.get(state);
  return internals?.listeners.get(key)?.length ?? 0;
}
