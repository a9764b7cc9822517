// zelk-keys: the portal's API keys page. It lists the signed-in user's keys, or every user's
// while something is searched or the eye is on; makes keys (the secret is shown once), renames
// them and revokes them by a held button. Revoking the key the page is signed in with signs out.
import '../../zelk/components/zelk-confirm-button.js';
import { ZelkAdminPage, el } from './zelk-admin-page.js';
import { messageOf, toast } from '../../zelk/feedback.js';

const DASH = '\u2014';
const DEFAULT_DAYS = 365;
const COPIED_MS = 2000;

export function shortId(id) {
  if (id === null || id === undefined || id === '') return DASH;
  const text = String(id);
  return text.length <= 16 ? text : `${text.slice(0, 8)}\u2026${text.slice(-8)}`;
}

function dateText(value) {
  if (value === null || value === undefined || value === '') return DASH;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? DASH : date.toLocaleDateString();
}

// The first rule that applies names the key's state.
export function keyStatus(key, currentKeyId, now = Date.now()) {
  if (currentKeyId !== null && currentKeyId !== undefined && key.key_id === currentKeyId) return ['Current Session', 'badge-session'];
  if (key.is_revoked) return ['Revoked', 'badge-inactive'];
  if (key.expires_at !== null && key.expires_at !== undefined && Number(key.expires_at) < now) return ['Expired', 'badge-expired'];
  return ['Active', 'badge-active'];
}

export function keyMatches(key, query) {
  const has = (value) => String(value ?? '').toLowerCase().includes(query);
  return has(key.label) || has(key.key_id) || has(key.user_id)
    || JSON.stringify(key.rules ?? null).toLowerCase().includes(query);
}

// The days field as the server takes it: a whole number, 365 when empty, not a number or 0.
export function expiryDays(text) {
  const days = Number.parseInt(String(text ?? ''), 10);
  return Number.isNaN(days) || days === 0 ? DEFAULT_DAYS : days;
}

// An eye drawn in the button's colour, so that it shows without an emoji font.
function eyeIcon() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [name, value] of Object.entries({ width: '18', height: '18', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', 'stroke-width': '2', 'aria-hidden': 'true' })) {
    svg.setAttribute(name, value);
  }
  const outline = document.createElementNS(ns, 'path');
  outline.setAttribute('d', 'M1 12s4-7 11-7 11 7 11 7-4 7-11 7S1 12 1 12z');
  const pupil = document.createElementNS(ns, 'circle');
  for (const [name, value] of Object.entries({ cx: '12', cy: '12', r: '3' })) pupil.setAttribute(name, value);
  svg.append(outline, pupil);
  return svg;
}

function itemsOf(answer) {
  if (Array.isArray(answer?.items)) return answer.items;
  return Array.isArray(answer) ? answer : [];
}

async function failureText(response, fallback) {
  const text = await response.text().catch(() => '');
  return text || fallback;
}

const json = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

export class ZelkKeysPage extends ZelkAdminPage {
  constructor() {
    super();
    this.currentKeyId = null;
    this._allKeys = false;
    this._eyeOn = false;
  }

  get title() { return 'API Keys'; }
  get showCreateButton() { return true; }
  getItemId(key) { return String(key.key_id); }
  shouldShowEditButton(selected) { return selected.length === 1; }
  matchesSearch(key, query) { return keyMatches(key, query); }

  connectedCallback() {
    const first = !this._built;
    super.connectedCallback();
    if (first) this._addEye();
  }

  async fetchItems() {
    const response = await window.api('/auth/keys');
    if (response.status < 200 || response.status > 299) throw new Error(`Failed to fetch keys (${response.status})`);
    return itemsOf(await response.json());
  }

  renderCard(key) {
    const [status, badge] = keyStatus(key, this.currentKeyId);
    const user = key.username || shortId(key.user_id);
    const id = el('span', { title: String(key.key_id ?? '') }, shortId(key.key_id));
    return [
      el('div', { class: 'admin-card-header' },
        el('span', { class: 'admin-card-title' }, key.label || 'Unnamed Key'), ' ',
        el('span', { class: `badge ${badge}` }, status)),
      el('div', { class: 'admin-card-meta admin-card-detail' }, id),
      el('div', { class: 'admin-card-meta' },
        `User: ${user} \u00b7 Created ${dateText(key.created_at)} \u00b7 Expires ${dateText(key.expires_at)}`),
    ];
  }

  // ---- every user's keys ----

  _addEye() {
    this.searchInput.placeholder = 'Showing your keys. Search (or click the eye) to show all keys\u2026';
    this.searchInput.setAttribute('aria-label', 'Search keys');
    const eye = el('button', {
      type: 'button', class: 'admin-search-eyeball', title: 'Show all keys', 'aria-label': 'Show all keys', 'aria-pressed': 'false',
    }, eyeIcon());
    eye.addEventListener('click', () => {
      this._eyeOn = !this._eyeOn;
      const label = this._eyeOn ? 'Hide other users\u2019 keys' : 'Show all keys';
      eye.title = label;
      eye.setAttribute('aria-label', label);
      eye.setAttribute('aria-pressed', String(this._eyeOn));
      eye.classList.toggle('on', this._eyeOn);
      this._followWanted();
    });
    this.searchInput.addEventListener('input', () => this._followWanted());
    this.searchWrap.append(eye);
    this.eye = eye;
  }

  _wantsAll() {
    return this.searchInput.value.length > 0 || this._eyeOn;
  }

  async _followWanted() {
    const wanted = this._wantsAll();
    if (wanted && !this._allKeys) {
      if (await this._loadAllKeys()) this.renderList();
    } else if (!wanted && this._allKeys) {
      this._allKeys = false;
      this.load();
    }
  }

  // Every user's keys in place of the own ones; false when they cannot be had (only an admin
  // may list them), and the own keys stay.
  async _loadAllKeys() {
    this._allKeys = true;
    try {
      const response = await window.api('/auth/keys/admin');
      if (response.status < 200 || response.status > 299) throw new Error(String(response.status));
      this.items = itemsOf(await response.json());
      return true;
    } catch {
      this._allKeys = false;
      return false;
    }
  }

  // A reload fetches the own keys; while every user's are wanted they come back at once.
  async onItemsLoaded() {
    this._allKeys = false;
    if (this._wantsAll()) await this._loadAllKeys();
  }

  _dropAllKeys() {
    this._allKeys = false;
  }

  // ---- revoking ----

  getActionButtons(selected) {
    const live = selected.filter((key) => !key.is_revoked);
    if (live.length === 0) return null;
    const revoke = document.createElement('zelk-confirm-button');
    revoke.className = 'confirm-button-danger';
    revoke.setAttribute('label', live.length === 1 ? 'Revoke' : `Revoke ${live.length} Keys`);
    revoke.setAttribute('confirmed-text', 'Revoked!');
    revoke.setAttribute('duration', '1000');
    revoke.addEventListener('confirm', () => this._revoke(live));
    return revoke;
  }

  // The page's own key goes last: its token must still open the requests for the others.
  async _revoke(keys) {
    const own = (key) => this.currentKeyId !== null && key.key_id === this.currentKeyId;
    let signedOut = false;
    for (const key of [...keys.filter((k) => !own(k)), ...keys.filter(own)]) {
      try {
        await window.api(`/auth/keys/admin/${encodeURIComponent(key.key_id)}`, { method: 'DELETE' });
      } catch (error) {
        toast(`Revoke failed for ${shortId(key.key_id)}: ${messageOf(error)}`, 'error');
      }
      if (own(key)) signedOut = true;
    }
    if (signedOut) {
      window.AUTH?.clear?.();
      window.location.assign('/');
      return;
    }
    this._dropAllKeys();
    this.clearSelection();
    this.load();
  }

  // ---- creating ----

  renderCreateForm() {
    this._userSlot = el('div', { class: 'keys-create-user-slot' });
    const label = el('input', { type: 'text', class: 'form-input keys-create-label', id: 'keys-create-label', placeholder: 'e.g. CI pipeline key' });
    const days = el('input', { type: 'number', class: 'form-input keys-create-expires', id: 'keys-create-expires', value: String(DEFAULT_DAYS), min: '1', max: '3650' });
    queueMicrotask(() => this._fillUserSlot());
    return [
      this._userSlot,
      el('label', { class: 'form-label', for: label.id }, 'Label (optional)'), label,
      el('label', { class: 'form-label', for: days.id }, 'Expires in (days)'), days,
    ];
  }

  // The user choice appears only when there is more than one user to choose from.
  async _fillUserSlot() {
    const slot = document.querySelector('zelk-modal .keys-create-user-slot');
    if (!slot || slot.dataset.populated) return;
    slot.dataset.populated = 'true';
    try {
      const response = await window.api('/auth/keys/users');
      if (response.status < 200 || response.status > 299) return;
      const users = itemsOf(await response.json());
      if (users.length <= 1) return;
      const select = el('select', { class: 'form-input keys-create-user', id: 'keys-create-user' },
        ...users.map((user) => el('option', { value: String(user.user_id) }, String(user.username ?? user.user_id))));
      slot.append(el('label', { class: 'form-label', for: select.id }, 'User'), select);
    } catch {
      // no choice: the key is made for the caller
    }
  }

  async submitCreate(modal) {
    const body = { expires_in_days: expiryDays(modal.querySelector('.keys-create-expires')?.value) };
    const label = modal.querySelector('.keys-create-label')?.value.trim() ?? '';
    if (label) body.label = label;
    const user = modal.querySelector('.keys-create-user')?.value;
    if (user) body.user_id = user;
    const response = await window.api('/auth/keys', json('POST', body));
    if (response.status < 200 || response.status > 299) throw new Error(await failureText(response, `Create failed (${response.status})`));
    this._dropAllKeys();
    const created = await response.json();
    this._lastCreateModal = modal;
    return created;
  }

  // The dialog shows the new key once, with a copy button, until Done.
  onPostCreate(created) {
    const modal = this._lastCreateModal;
    if (!modal) return;
    this._postCreateHandled = true;
    const form = modal.querySelector('.admin-modal-form');
    const value = el('input', { type: 'text', class: 'form-input keys-created-value', id: 'keys-created-value', readonly: true, 'aria-label': 'API Key' });
    value.value = String(created?.key ?? '');
    const copy = el('button', { type: 'button', class: 'secondary small keys-copy-btn' }, 'Copy');
    copy.addEventListener('click', async () => {
      try {
        await navigator.clipboard.writeText(value.value);
        copy.textContent = 'Copied!';
        setTimeout(() => { copy.textContent = 'Copy'; }, COPIED_MS);
      } catch {
        value.focus();
        value.select();
      }
    });
    const done = el('button', { type: 'button', class: 'primary small keys-done-btn' }, 'Done');
    done.addEventListener('click', () => {
      modal.close();
      this.load();
    });
    form.replaceChildren(
      el('div', { class: 'alert alert-warning' }, 'This key will not be shown again. Copy it now and store it securely.'),
      el('label', { class: 'form-label', for: value.id }, 'API Key'),
      el('div', { class: 'keys-copy-row' }, value, copy),
      created?.label ? el('div', { class: 'keys-created-line' }, `Label: ${created.label}`) : null,
      el('div', { class: 'keys-created-line' }, 'Key ID: ', el('code', {}, String(created?.key_id ?? ''))),
      el('div', { class: 'keys-created-line' }, `Expires: ${dateText(created?.expires_at)}`),
      el('div', { class: 'modal-footer-actions' }, done));
    modal.querySelector('.zelk-modal__footer')?.replaceChildren();
    copy.focus();
  }

  // ---- editing ----

  renderEditForm([key]) {
    const label = el('input', { type: 'text', class: 'form-input keys-edit-label', id: 'keys-edit-label', placeholder: 'e.g. CI pipeline key' });
    label.value = String(key?.label ?? '');
    return [el('label', { class: 'form-label', for: label.id }, 'Label'), label];
  }

  async submitEdit([key], modal) {
    const label = modal.querySelector('.keys-edit-label')?.value.trim() ?? '';
    const response = await window.api(`/auth/keys/admin/${encodeURIComponent(key.key_id)}`, json('PATCH', { label }));
    if (response.status < 200 || response.status > 299) throw new Error(await failureText(response, `Update failed (${response.status})`));
    this._dropAllKeys();
  }
}

if (!customElements.get('zelk-keys')) customElements.define('zelk-keys', ZelkKeysPage);
