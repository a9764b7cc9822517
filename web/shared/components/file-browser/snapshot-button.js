// The directory header's Snapshot button: a snapshot of the whole tree named by the local time,
// offered only to whom `_maySnapshot` allows (the root user), and its brief word on the outcome.
// Methods of ZelkFileBrowserBase.
import { h, messageOf, toast } from './support.js';

// How long the button shows the outcome before it reads "Snapshot" again.
const SAVED_MS = 1500;
const FAILED_MS = 2000;
// Failures that only mean there was nothing new to keep: no toast, a quiet "No Changes".
const NOTHING_NEW = /rate limit|No changes|Try again/;
const LABEL = 'Snapshot';

// The local time as YYYY-MM-DD HH:MM:SS.mmm.
export function snapshotName(date = new Date()) {
  const pad = (value, width = 2) => String(value).padStart(width, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} `
    + `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`;
}

export class SnapshotButtonMethods {
  // Whether the header offers Snapshot: to the page's root user only.
  _maySnapshot() {
    return this._isRoot();
  }

  // The button, or nothing; a tab opened on shared files alone takes no folder actions. Its
  // state lives on the tab, so a header drawn again while a snapshot runs shows it too.
  _snapshotButton(tab) {
    if (tab._onlySharedFiles || !this._maySnapshot(tab)) return null;
    const button = h('button', { type: 'button', class: 'success small snapshot-button', 'aria-live': 'polite' }, LABEL);
    button.addEventListener('click', () => this._takeSnapshot(tab));
    this._paintSnapshotButton(button, tab._snapshotState);
    return button;
  }

  // Busy and the outcome are told by aria-disabled, not disabled: a disabled button drops the
  // keyboard focus, and the user would lose their place in the header.
  _paintSnapshotButton(button, state) {
    button.textContent = state?.label ?? LABEL;
    button.classList.remove('saved', 'failed', 'rate-limited');
    if (state?.className) button.classList.add(state.className);
    if (state) button.setAttribute('aria-disabled', 'true');
    else button.removeAttribute('aria-disabled');
  }

  _setSnapshotState(tab, state) {
    tab._snapshotState = state;
    for (const button of this._container(tab)?.querySelectorAll('.snapshot-button') || []) {
      this._paintSnapshotButton(button, state);
    }
  }

  async _takeSnapshot(tab) {
    if (tab._snapshotState) return;
    this._setSnapshotState(tab, { label: LABEL });
    let outcome;
    try {
      await this._createSnapshot(snapshotName());
      outcome = { label: 'Saved!', className: 'saved', ms: SAVED_MS };
    } catch (error) {
      const message = messageOf(error);
      if (NOTHING_NEW.test(message)) {
        outcome = { label: 'No Changes', className: 'rate-limited', ms: SAVED_MS };
      } else {
        outcome = { label: 'Failed', className: 'failed', ms: FAILED_MS };
        toast(`Snapshot failed: ${message}`, 'error');
      }
    }
    this._setSnapshotState(tab, outcome);
    setTimeout(() => this._setSnapshotState(tab, null), outcome.ms);
  }
}
