// The invisible element that turns sync activity from the local event stream into toasts, and
// that gives every page the toast function window.zelkToast.
import { showToast } from '../zelk/components/zelk-toast.js';
import { subscribeEvents } from './zelk-events.js';

// Events closer together than this are shown together, after the quiet that follows them.
export const FLUSH_DELAY_MS = 2000;
const ERROR_TOAST_MS = 10000;

// The toasts of one flush of buffered `SyncEvent`s, in the order they are shown, as
// { name, message, type, duration } (duration undefined: the toast's default). `lastErrors`
// maps a relationship name to the last error summary shown for it and is updated, so that an
// error repeated in the next flush is not shown again.
export function toastsOfFlush(events, lastErrors) {
  const groups = new Map();
  for (const event of events) {
    if (event === null || typeof event !== 'object') continue;
    const name = event.relationship_name || 'Unknown';
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(event);
  }
  const toasts = [];
  for (const [name, group] of groups) {
    const errors = [];
    const totals = { pulled: 0, pushed: 0, synced: 0 };
    for (const event of group) {
      if (event.event_type === 'error') {
        errors.push(event.summary);
        continue;
      }
      const files = Number(event.files_affected);
      if (!(files > 0)) continue;
      if (event.event_type === 'pull') totals.pulled += files;
      else if (event.event_type === 'push') totals.pushed += files;
      else totals.synced += files;
    }
    if (errors.length > 0) {
      const summary = String(errors[0] ?? '');
      if (lastErrors.get(name) !== summary) {
        lastErrors.set(name, summary);
        toasts.push({ name, message: `${name}: ${summary}`, type: 'error', duration: ERROR_TOAST_MS });
      }
    } else {
      lastErrors.delete(name);
    }
    const parts = Object.entries(totals)
      .filter(([, count]) => count > 0)
      .map(([word, count]) => `${count} ${word}`);
    if (parts.length > 0) {
      toasts.push({ name, message: `${name}: ${parts.join(', ')}`, type: 'success', duration: undefined });
    }
  }
  return toasts;
}

export class ZelkToasts extends HTMLElement {
  constructor() {
    super();
    this._unsubscribe = null;
    this._buffer = [];
    this._timer = null;
    this._lastErrors = new Map();
  }

  connectedCallback() {
    window.zelkToast = (message, type = 'info', duration = 6000) => showToast(message, type, duration);
    if (this._unsubscribe) return;
    try {
      this._unsubscribe = subscribeEvents('sync_activity', (event) => this._receive(event));
    } catch (error) {
      console.warn('sync-activity stream unavailable:', error);
    }
  }

  disconnectedCallback() {
    this._unsubscribe?.();
    this._unsubscribe = null;
    clearTimeout(this._timer);
    this._timer = null;
  }

  _receive(event) {
    this._buffer.push(event);
    clearTimeout(this._timer);
    this._timer = setTimeout(() => this._flush(), FLUSH_DELAY_MS);
  }

  _flush() {
    this._timer = null;
    const events = this._buffer;
    this._buffer = [];
    for (const toast of toastsOfFlush(events, this._lastErrors)) {
      if (toast.duration === undefined) showToast(toast.message, toast.type);
      else showToast(toast.message, toast.type, toast.duration);
    }
  }
}

if (!customElements.get('zelk-toasts')) customElements.define('zelk-toasts', ZelkToasts);
