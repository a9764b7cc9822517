// One snapshot, or one version of a file, as a compact card; what the user does with it is
// reported as bubbling events and every request is left to the owner.
import { elements } from '../../zelk/elements.js';
import '../../zelk/components/zelk-confirm-button.js';
import { iconSvg } from './file-browser/support.js';

const CHANGE_MARKS = { added: '+', deleted: '\u2212', modified: '\u2022' };
const COPIED_MS = 1500;
const RESTORE_LABEL = 'Restore';
const RESTORED_SHOWN_MS = 3000;

export function shortenId(id) {
  if (!id) return '\u2014';
  return id.length > 16 ? `${id.slice(0, 8)}\u2026${id.slice(-8)}` : id;
}

export class ZelkSnapshotCard extends HTMLElement {
  static get observedAttributes() {
    return ['name', 'snapshot-id', 'date', 'badge', 'current', 'change-type', 'size', 'deletable',
      'restorable', 'selected', 'truncate-id', 'content-hash'];
  }

  connectedCallback() {
    this._render();
  }

  attributeChangedCallback() {
    if (this.isConnected) this._render();
  }

  _event(name) {
    this.dispatchEvent(new CustomEvent(name, {
      bubbles: true,
      detail: { name: this.getAttribute('name') || 'Unnamed', id: this.getAttribute('snapshot-id') || '' },
    }));
  }

  _confirmButton(classes, label, confirmedText, eventName) {
    const button = elements['zelk-confirm-button'].class(classes).label(label)
      .confirmedText(confirmedText).duration('1000')().build(document);
    button.addEventListener('confirm', (event) => {
      event.stopPropagation();
      this._event(eventName);
    });
    return button;
  }

  // The restore runs in the owner, after a safety snapshot that may take a while: the button
  // says "Restoring..." until the owner's promise settles, and "Restored!" only once it resolved
  // true. An owner that never hands a promise over leaves the button as it was.
  _restoreButton() {
    const button = elements['zelk-confirm-button'].class('snapshot-card-restore-btn confirm-button-restore')
      .label(RESTORE_LABEL).duration('1000')().build(document);
    button.addEventListener('confirm', (event) => {
      event.stopPropagation();
      let outcome = null;
      this.dispatchEvent(new CustomEvent('snapshot-restore', {
        bubbles: true,
        detail: {
          name: this.getAttribute('name') || 'Unnamed',
          id: this.getAttribute('snapshot-id') || '',
          settle: (promise) => { outcome = promise; },
        },
      }));
      if (!outcome) return;
      button.setAttribute('label', 'Restoring\u2026');
      button.disabled = true;
      Promise.resolve(outcome).then((done) => done === true, () => false).then((done) => {
        button.setAttribute('label', done ? 'Restored!' : RESTORE_LABEL);
        button.disabled = done;
        if (done) {
          setTimeout(() => {
            button.setAttribute('label', RESTORE_LABEL);
            button.disabled = false;
          }, RESTORED_SHOWN_MS);
        }
      });
    });
    return button;
  }

  _render() {
    const { div, span } = elements;
    const id = this.getAttribute('snapshot-id') || '';
    const current = this.hasAttribute('current');
    const changeType = this.getAttribute('change-type');
    const badge = this.getAttribute('badge');
    const date = this.getAttribute('date') || '';
    const size = this.getAttribute('size') || '';
    this.classList.toggle('current', current);
    this.classList.toggle('selected', this.hasAttribute('selected'));

    const copy = span.class('snapshot-card-copy-btn').title('Copy ID').role('button')
      .tabindex(id ? '0' : '-1').ariaLabel('Copy ID')(iconSvg('clipboard', 14)).build(document);
    const doCopy = (event) => {
      event.stopPropagation();
      if (!id) return;
      this.dispatchEvent(new CustomEvent('snapshot-copy-id', { bubbles: true, detail: { id } }));
      Promise.resolve(navigator.clipboard?.writeText(id)).then(() => {
        copy.textContent = '\u2713';
        setTimeout(() => { copy.replaceChildren(iconSvg('clipboard', 14)); }, COPIED_MS);
      }).catch(() => {});
    };
    copy.addEventListener('click', doCopy);
    copy.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        doCopy(event);
      }
    });

    let meta = null;
    if (date || size) meta = div.class('snapshot-card-meta')(size ? `${date} \u00B7 ${size}` : date);
    const title = div.class('snapshot-card-name')(
      changeType !== null
        ? span.class(`snapshot-card-change-icon snapshot-card-change-${changeType}`)
          .ariaHidden('true')(CHANGE_MARKS[changeType] || '\u2013')
        : null,
      this.getAttribute('name') || 'Unnamed',
      current
        ? span.class('snapshot-card-badge snapshot-card-badge-current')('current')
        : badge ? span.class('snapshot-card-badge snapshot-card-badge-muted')(badge) : null,
    );
    const shown = this.hasAttribute('truncate-id') ? shortenId(id) : id;
    const info = div.class('snapshot-card-info')(title,
      div.class('snapshot-card-id')(span.title(id)(shown), copy), meta);
    const top = div.class('snapshot-card-top')(info,
      this.hasAttribute('deletable')
        ? div.class('snapshot-card-actions')(this._confirmButton(
          'snapshot-card-delete-btn confirm-button-danger', 'Delete', 'Deleted!', 'snapshot-delete'))
        : null);
    const bottom = this.hasAttribute('restorable')
      ? div.class('snapshot-card-bottom')(this._restoreButton())
      : null;
    this.replaceChildren(div(top, bottom).build(document));
  }
}

if (!customElements.get('zelk-snapshot-card')) customElements.define('zelk-snapshot-card', ZelkSnapshotCard);
