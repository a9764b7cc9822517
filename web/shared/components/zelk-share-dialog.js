// The share dialog of the file browser: people and groups of the relationship's server at a
// permission level, or a link with an expiry, and the current shares and links to revoke. It
// gives the browser `_openShareDialog`, and a browser on the local API the share methods, which
// send the server's own paths: the relationship's remote root joined with the entry's path, as
// the file routes do, since the local share routes pass paths on as they stand.
import '../../zelk/components/zelk-modal.js';
import '../../zelk/components/zelk-tab-view.js';
import './zelk-crudlify.js';
import './zelk-listbox.js';
import { flashButton } from '../utils.js';
import { nameTitle, shownName } from '../names.js';
import { ZelkFileBrowserBase, h } from './zelk-file-browser-base.js';
import { messageOf, toast } from '../../zelk/feedback.js';

export const ROOT_USER_ID = '00000000-0000-0000-0000-000000000000';

export const PEOPLE_LEVELS = [
  ['View only', '.r..l...'],
  ['Can edit', 'crudl...'],
  ['Full access', 'crudlify'],
  ['Custom', 'custom'],
];
export const LINK_LEVELS = [
  ['View only', '-r--l---'],
  ['Can edit', 'crudl...'],
  ['Full access', 'crudlify'],
  ['Custom', 'custom'],
];
export const EXPIRY_CHOICES = [
  ['Never', ''],
  ['1 day', '1'],
  ['7 days', '7'],
  ['30 days', '30'],
  ['90 days', '90'],
  ['1 year', '365'],
];

// ---- pure pieces ----

export function joinRemotePath(root, path) {
  return `${String(root ?? '').replace(/\/+$/, '')}/${String(path ?? '').replace(/^\/+/, '')}`;
}

function pathName(path) {
  const segments = path.split('/').filter(Boolean);
  return segments.length ? segments[segments.length - 1] : path;
}

export function shareSummary(paths) {
  const names = paths.length <= 3 ? paths.map(pathName).join(', ') : `${paths.length} files`;
  return `Sharing: ${names}${paths.length > 1 ? ` (${paths.length} items)` : ''}`;
}

export function userOptions(users, signedInId = null) {
  return users
    .map((user) => ({ value: String(user.user_id ?? user.id ?? ''), text: shownName(user.username ?? user.user_id ?? user.id ?? '') }))
    .filter(({ value }) => value && value !== ROOT_USER_ID && value !== signedInId);
}

export function groupOptions(groups) {
  return groups
    .map((group) => String(group.name ?? group.group ?? group.id ?? ''))
    .filter((name) => name && !name.startsWith('user:'))
    .map((name) => ({ value: name, text: shownName(name) }));
}

// ---- the local API's share methods ----

function statusError(response) {
  return new Error(String(response.status));
}

const jsonBody = (method, body) => ({ method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

function listOf(answer, member) {
  if (Array.isArray(answer)) return answer;
  return Array.isArray(answer?.[member]) ? answer[member] : [];
}

export const localShareMethods = {
  // The relationship's id and its remote root; without them a write would name another file.
  _shareTarget() {
    const id = this._relationshipId?.() ?? null;
    if (!id) return null;
    const rel = (this._relationships || []).find((r) => r.id === id);
    return rel ? { id, root: rel.remote_path || '/' } : null;
  },

  _shareRoute(suffix = '') {
    const target = this._shareTarget();
    if (!target) throw new Error('No active tab');
    return { base: `/api/v1/shares/${encodeURIComponent(target.id)}${suffix}`, remote: (p) => joinRemotePath(target.root, p) };
  },

  async getShares(path) {
    const target = this._shareTarget();
    if (!target) return { shares: [] };
    const { base, remote } = this._shareRoute();
    const response = await fetch(`${base}?path=${encodeURIComponent(remote(path))}`);
    if (!response.ok) throw statusError(response);
    const answer = await response.json();
    return { ...answer, shares: listOf(answer, 'shares') };
  },

  async share(paths, users, groups, permissions) {
    const { base, remote } = this._shareRoute();
    const response = await fetch(base, jsonBody('POST', { paths: paths.map(remote), users, groups, permissions }));
    if (!response.ok) throw statusError(response);
  },

  async unshare(path, group, pathPattern) {
    const { base, remote } = this._shareRoute();
    const response = await fetch(base, jsonBody('DELETE', { path: remote(path), group, path_pattern: pathPattern }));
    if (!response.ok) throw statusError(response);
  },

  async getShareableUsers() {
    return this._shareList('/users');
  },

  async getShareableGroups() {
    return this._shareList('/groups');
  },

  async _shareList(suffix) {
    if (!this._shareTarget()) return [];
    try {
      const response = await fetch(this._shareRoute(suffix).base);
      return response.ok ? listOf(await response.json(), 'items') : [];
    } catch {
      return [];
    }
  },

  async createShareLink(paths, permissions, expiresInDays) {
    const { base, remote } = this._shareRoute('/link');
    const response = await fetch(base, jsonBody('POST', { paths: paths.map(remote), permissions, expires_in_days: expiresInDays }));
    if (!response.ok) throw statusError(response);
    return response.json();
  },

  async getShareLinks(path) {
    if (!this._shareTarget()) return { links: [] };
    try {
      const { base, remote } = this._shareRoute('/links');
      const response = await fetch(`${base}?path=${encodeURIComponent(remote(path))}`);
      return response.ok ? { links: listOf(await response.json(), 'links') } : { links: [] };
    } catch {
      return { links: [] };
    }
  },

  async revokeShareLink(keyId) {
    const { base } = this._shareRoute(`/links/${encodeURIComponent(keyId)}`);
    const response = await fetch(base, { method: 'DELETE' });
    if (!response.ok) throw statusError(response);
  },
};

// ---- the dialog ----

let dialogs = 0;

function levelSelect(className, id, levels, chosen) {
  const select = h('select', { class: `${className} modal-field-input`, id });
  for (const [label, value] of levels) {
    const option = h('option', { value }, label);
    if (label === chosen) option.selected = true;
    select.append(option);
  }
  return select;
}

// A level list with its flag editor, shown only for Custom; yields the chosen pattern.
function levelWithFlags(select, flagsClass) {
  const flags = document.createElement('zelk-crudlify');
  flags.setAttribute('value', '--------');
  const holder = h('div', { class: `${flagsClass} custom-flags-section hidden` }, flags);
  select.addEventListener('change', () => holder.classList.toggle('hidden', select.value !== 'custom'));
  const pattern = () => (select.value === 'custom' ? flags.value ?? '--------' : select.value);
  return { holder, pattern };
}

// A filter field over a list that builds only the rows in view, so that neither opening the
// dialog nor a keystroke costs the layout of thousands of options.
function filteredList(kind, id, options) {
  const select = h('zelk-listbox', { class: `share-${kind}-select share-multi-select`, id, rows: '6', 'aria-labelledby': `${id}-label` });
  select.options = options;
  const filter = h('input', {
    type: 'search', class: 'share-filter-input modal-field-input', placeholder: `Search ${kind}...`,
    'aria-label': `Search ${kind}`, 'aria-controls': id, autocomplete: 'off',
  });
  filter.addEventListener('input', () => select.filter(filter.value));
  // Typing on the list goes to its filter, which is how the list is searched.
  select.addEventListener('keydown', (event) => {
    if (event.key.length === 1 && event.key !== ' ' && !event.ctrlKey && !event.metaKey && !event.altKey) filter.focus();
  });
  return { filter, select };
}

function linkRow(link, revoke) {
  const expires = link.expires_at ? new Date(link.expires_at) : null;
  const when = expires && !Number.isNaN(expires.getTime()) ? expires.toLocaleDateString() : link.expires_at ? String(link.expires_at) : 'Never expires';
  const label = link.label || 'Share link';
  const button = h('button', { type: 'button', class: 'danger small link-revoke-btn', 'data-key-id': String(link.key_id ?? ''), 'aria-label': `Revoke ${label}` }, '\u00d7');
  const row = h('div', { class: 'link-entry-row' },
    h('span', { class: 'link-entry-label' }, label), h('span', { class: 'link-entry-expires' }, when), button);
  button.addEventListener('click', () => revoke(row, button));
  return row;
}

function shareRow(share, revoke) {
  const name = share.username || share.display_name || share.group || 'Unknown';
  const button = h('button', {
    type: 'button', class: 'danger small share-revoke-btn', 'data-group': String(share.group ?? ''),
    'data-pattern': String(share.path_pattern ?? share.path ?? ''), 'aria-label': `Revoke share with ${name}`,
  }, '\u00d7');
  const row = h('div', { class: 'share-entry-row' },
    h('span', { class: 'share-entry-name', title: nameTitle(name) }, shownName(name)),
    h('span', { class: 'share-entry-perm' }, String(share.allow ?? share.permissions ?? '')), button);
  button.addEventListener('click', () => revoke(row, button));
  return row;
}

// Runs a request of the dialog; a failure gives the empty answer.
function attempt(request, empty) {
  return Promise.resolve().then(request).catch(() => empty);
}

export async function openShareDialog(browser, paths) {
  if (!Array.isArray(paths) || paths.length === 0) return null;
  const n = ++dialogs;
  const modal = document.createElement('zelk-modal');
  modal.setAttribute('title', 'Share');
  const content = h('div', { class: 'share-dialog' }, h('div', { class: 'share-loading' }, 'Loading...'));
  modal.append(content);
  let closed = false;
  const finish = () => {
    if (closed) return;
    closed = true;
    modal.remove();
  };
  modal.addEventListener('close', finish);
  document.body.append(modal);

  // The four requests start together. The dialog is drawn once the people and the current shares
  // are in; the links, shown only on the Link tab, join it when they arrive.
  const linksAnswer = attempt(() => browser.getShareLinks(paths[0]), { links: [] });
  const [userList, groupList, shareList] = await Promise.all([
    attempt(() => browser.getShareableUsers(), []),
    attempt(() => browser.getShareableGroups(), []),
    attempt(() => browser.getShares(paths[0]), { shares: [] }),
  ]);
  if (closed) return modal;
  const data = { users: listOf(userList, 'items'), groups: listOf(groupList, 'items'), shares: listOf(shareList, 'shares') };
  const selfId = window.AUTH?.currentUserId?.() ?? null;
  const users = filteredList('users', `share-users-${n}`, userOptions(data.users, selfId));
  const groups = filteredList('groups', `share-groups-${n}`, groupOptions(data.groups));
  const peopleLevel = levelSelect('share-permission-select', `share-level-${n}`, PEOPLE_LEVELS, 'View only');
  const people = levelWithFlags(peopleLevel, 'share-custom-flags');
  const cancel = h('button', { type: 'button', class: 'secondary small share-cancel' }, 'Cancel');
  const submit = h('button', { type: 'button', class: 'primary small share-submit' }, 'Share');

  const linkLevel = levelSelect('link-permission-select', `link-level-${n}`, LINK_LEVELS, 'Can edit');
  const link = levelWithFlags(linkLevel, 'link-custom-flags');
  const expiry = levelSelect('link-expiry-select', `link-expiry-${n}`, EXPIRY_CHOICES, 'Never');
  const create = h('button', { type: 'button', class: 'primary small link-create-btn' }, 'Create Link');
  const url = h('input', { type: 'text', class: 'link-url-input modal-field-input', id: `link-url-${n}`, readonly: 'readonly' });
  url.addEventListener('focus', () => url.select());
  const copy = h('button', { type: 'button', class: 'secondary small link-copy-btn' }, 'Copy');
  const result = h('div', { class: 'link-result link-result-section hidden' },
    h('label', { class: 'modal-field-label', for: url.id }, 'Share URL'), h('div', { class: 'link-result-row' }, url, copy));
  const activeLinks = h('div', { class: 'link-active-links', 'aria-busy': 'true' }, h('div', { class: 'text-muted' }, 'Loading...'));

  const revokeLink = async (row, button) => {
    try {
      await browser.revokeShareLink(button.dataset.keyId);
      row.remove();
      toast('Link revoked', 'success');
    } catch (error) {
      toast(`Revoke failed: ${messageOf(error)}`, 'error');
    }
  };
  const showLinks = (answer) => {
    const links = listOf(answer, 'links');
    activeLinks.replaceChildren(...(links.length ? links.map((entry) => linkRow(entry, revokeLink))
      : [h('div', { class: 'no-active-links' }, 'No active links')]));
    activeLinks.setAttribute('aria-busy', 'false');
  };
  // A list read again after a new link replaces the first answer, which may come later.
  let linksReadAgain = false;
  linksAnswer.then((answer) => {
    if (!linksReadAgain) showLinks(answer);
  });

  const label = (forId, text) => h('label', { class: 'modal-field-label', for: forId }, text);
  // A list is no form control, so its heading names it through aria-labelledby.
  const listLabel = (list, text) => h('div', { class: 'modal-field-label', id: `${list.id}-label` }, text);
  const tabs = h('zelk-tab-view', { class: 'share-tab-bar', active: 'people' },
    h('zelk-tab', { name: 'people', label: 'People' },
      h('div', { class: 'share-section' }, listLabel(users.select, 'Users'), users.filter, users.select,
        h('div', { class: 'share-select-hint' }, 'Hold Ctrl/Cmd to select multiple')),
      h('div', { class: 'share-section' }, listLabel(groups.select, 'Groups'), groups.filter, groups.select),
      h('div', { class: 'share-section' }, label(peopleLevel.id, 'Permission Level'), peopleLevel),
      people.holder,
      h('div', { class: 'modal-footer-actions' }, cancel, submit)),
    h('zelk-tab', { name: 'link', label: 'Link' },
      h('div', { class: 'share-section' }, label(linkLevel.id, 'Permission Level'), linkLevel),
      link.holder,
      h('div', { class: 'share-section' }, label(expiry.id, 'Expiration'), expiry),
      h('div', { class: 'link-create-footer' }, create),
      result, activeLinks));

  const body = [h('div', { class: 'share-file-summary' }, shareSummary(paths)), tabs];
  if (data.shares.length) {
    const section = h('div', { class: 'current-shares-section' }, h('div', { class: 'modal-field-label' }, 'Current Shares'));
    const revokeShare = async (row, button) => {
      try {
        await browser.unshare(paths[0], button.dataset.group, button.dataset.pattern);
        row.remove();
        toast('Share revoked', 'success');
      } catch (error) {
        toast(`Revoke failed: ${messageOf(error)}`, 'error');
      }
    };
    for (const entry of data.shares) section.append(shareRow(entry, revokeShare));
    body.push(section);
  }
  content.replaceChildren(...body);
  // Focused in the next frame, which lays the dialog out once, rather than forcing a layout now.
  requestAnimationFrame(() => {
    if (!closed) users.filter.focus();
  });

  cancel.addEventListener('click', () => modal.close());
  submit.addEventListener('click', async () => {
    const userIds = users.select.selectedValues;
    const groupNames = groups.select.selectedValues;
    if (!userIds.length && !groupNames.length) {
      toast('Select at least one user or group', 'error');
      return;
    }
    try {
      await browser.share(paths, userIds, groupNames, people.pattern());
      toast('Shared successfully', 'success');
      modal.close();
      finish();
    } catch (error) {
      toast(`Share failed: ${messageOf(error)}`, 'error');
    }
  });
  create.addEventListener('click', async () => {
    const days = expiry.value === '' ? null : Number.parseInt(expiry.value, 10);
    try {
      const answer = await browser.createShareLink(paths, link.pattern(), days);
      url.value = String(answer?.url ?? '');
      result.classList.remove('hidden');
      toast('Share link created', 'success');
      // The new link is among the active ones from now on: the list is read again.
      activeLinks.setAttribute('aria-busy', 'true');
      linksReadAgain = true;
      showLinks(await attempt(() => browser.getShareLinks(paths[0]), { links: [] }));
    } catch (error) {
      toast(`Failed: ${messageOf(error)}`, 'error');
    }
  });
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(url.value);
      flashButton(copy, true, 'Copied!');
    } catch {
      flashButton(copy, false, 'Error');
    }
  });
  return modal;
}

// The browser's hook; the share methods over the local API go only where no subclass or
// earlier module gave the browser its own.
const proto = ZelkFileBrowserBase.prototype;
proto._openShareDialog = function (paths) {
  return openShareDialog(this, paths);
};
for (const [name, method] of Object.entries(localShareMethods)) {
  if (!(name in proto)) proto[name] = method;
}
