// The sync relationships page: a table of relationships with Sync, Edit, Pause/Resume and a held
// Delete per row, the add and edit forms with a folder picker on each side, and the selected
// relationship's recent activity in a resizable panel at the bottom.
import '../zelk/components/zelk-confirm-button.js';
import '../zelk/components/zelk-info-box.js';
import '../zelk/components/zelk-select.js';
import '../zelk/components/zelk-checkbox.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {bindResizeHandle, formatRelativeTime, formatSize} from './zelk-file-view-shared.js';
import {gridTable, showRows} from './zelk-long-tables.js';
import {activateRowOnKey, afterStateFlush, childrenOf, cloneRow, heldDelete, keepPlaceAfterRemoval, failureText, markSelectedRow, requestJson, sendJson, toast, ZelkPage} from './zelk-page-support.js';
import {showRemoteFolderPicker} from './zelk-remote-folder-picker.js';

const {div, span, h1, h2, h3, form, label, input, button, tr, td, strong, a} =
    elements;
const infoBox = elements['zelk-info-box'];
const select = elements['zelk-select'];
const checkbox = elements['zelk-checkbox'];

const DIRECTIONS = [
  {value: 'pull_only', label: 'Pull Only'},
  {value: 'push_only', label: 'Push Only'},
  {value: 'bidirectional', label: 'Bidirectional'},
];

const EVENT_ICONS = {
  pull: '⬇',
  push: '⬆',
  full_sync: '⇄',
  error: '⚠'
};

function activitySummary(event) {
  let text = String(event.summary ?? '');
  if (event.files_affected > 0) text += ` · ${event.files_affected} files`;
  if (event.bytes_transferred > 0) text += ` · ${formatSize(event.bytes_transferred)}`;
  if (event.duration_ms > 0) text += ` · ${event.duration_ms}ms`;
  return text;
}

// A field marked as left empty is unmarked as soon as it is given a value.
function clearInvalid(event) {
  const field = event.target.closest?.('.invalid');
  if (!field) return;
  field.classList.remove('invalid');
  field.removeAttribute('aria-invalid');
}

// The form's controls by name: FormData reads them by it, and each holds the relationship's
// member of that name (the boxes, its delete propagation). Their ids, which the labels and the
// page's tests know them by, are spelled where the rows are built.
const VALUE_FIELDS =
    ['name', 'remote_connection_id', 'remote_path', 'local_path', 'direction', 'filter'];
const BOXES = ['delete_local_to_remote', 'delete_remote_to_local'];

const api = (id, tail = '') => `/api/v1/sync/${encodeURIComponent(id)}${tail}`;

export class ZelkSync extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({
      relationships: [],
      connections: [],
      showAddForm: false,
      editingId: null,
      selectedId: null,
      activity: [],
    });
    this._activityLoad = 0;
    this._table = null;
    this._prototype = null;
    // What the form shown was built from; a refresh that changes none of it leaves the form
    // (and the field being typed in) alone.
    this._formKey = '';
  }

  _el(selector) {
    return this.querySelector(selector);
  }

  _build() {
    const content =
        div.class('page-body')
            .context(this)(
                div.class('page-header')(
                    h1('Sync Relationships'),
                    button.id('add-btn')
                        .type('button')
                        .class('primary')
                        .bindState(
                            (s) => ({
                              hidden: s.showAddForm || s.editingId !== null,
                              disabled: s.connections.length === 0,
                            }),
                            ['showAddForm', 'editingId', 'connections'],
                            )
                        .onClick(() => this._toggleAddForm())('Add Sync'),
                    ),
                infoBox.compact('').class('page-guide')(
                    'A sync relationship pairs a folder on a connected database with a folder on this machine and keeps them in step. Pick a direction — ',
                    strong('pull'),
                    ' to download from the remote, ',
                    strong('push'),
                    ' to upload from local, or ',
                    strong('bidirectional'),
                    ' for both. Add a connection on the Connections page first if you haven’t already.',
                    ),
                div.id('form-container').onInput(clearInvalid).onChange(clearInvalid)(),
                div.class('sync-list')
                    .id('table-container')
                    .onClick((event) => this._onListClick(event))
                    .onKeydown((event) => activateRowOnKey(event, 'tr.sync-row', (row) => {
                      this._toggleSelection(row.dataset.id);
                    }))
                    .onConfirm(
                        (event) => this._delete(event.target.closest('tr.sync-row').dataset.id))(),
                div.class('sync-activity-panel')
                    .id('activity-panel')
                    .hidden.bindState(
                        (s) => s.selectedId === null,
                        ['selectedId'],
                        )(
                        div.class('preview-resize-handle').ariaHidden('true')(),
                        div.class('preview-header')(
                            h3.class('preview-title').id('activity-title')(),
                            button.type('button')
                                .class('secondary small activity-close')
                                .ariaLabel('Close activity')
                                .onClick(() => this._select(null))('✕'),
                            ),
                        div.class('activity-feed')
                            .id('activity-feed')
                            .tabindex('0')
                            .role('region')
                            .ariaLabel('Activity')(),
                        ),
            );
    this.replaceChildren(content.build(document));
    bindResizeHandle(this._el('.preview-resize-handle'), this._el('#activity-panel'));
    const s = this._state;
    s.on('*', (keys) => {
      if (keys.has('showAddForm') || keys.has('editingId') || keys.has('connections')) {
        this._renderForm();
      }
      if (keys.has('relationships') || keys.has('connections')) {
        this._renderList();
      } else if (keys.has('selectedId')) {
        const rows = this.querySelectorAll('#table-container tr.sync-row');
        markSelectedRow(rows, 'data-id', s.selectedId);
      }
      if (keys.has('activity')) this._renderActivity();
    });
    this._renderForm();
    this._renderList();
  }

  async refresh() {
    try {
      const [relationships, connections, runners] = await Promise.all([
        requestJson('/api/v1/sync'),
        requestJson('/api/v1/connections'),
        // Pause All stops the loops and leaves the relationships enabled: the runner's rows
        // say which are paused. Without them the rows show what the configuration says.
        requestJson('/api/v1/sync/runner/status').catch(() => []),
      ]);
      const paused = new Set((Array.isArray(runners) ? runners : [])
                                 .filter((row) => row?.state === 'paused')
                                 .map((row) => row.relationship_id));
      this._state.relationships = (Array.isArray(relationships) ? relationships : [])
                                      .map((r) => ({...r, paused: paused.has(r.id)}));
      this._state.connections = Array.isArray(connections) ? connections : [];
    } catch (error) {
      console.error('Failed to fetch data:', error);
    }
  }

  // ---- forms ----

  _toggleAddForm() {
    const s = this._state;
    s.editingId = null;
    s.showAddForm = !s.showAddForm;
    if (s.showAddForm) afterStateFlush(() => this._el('#form-container #form-name')?.focus());
  }

  _closeForms() {
    this._state.showAddForm = false;
    this._state.editingId = null;
    afterStateFlush(() => this._el('#add-btn')?.focus());
  }

  _editing() {
    const s = this._state;
    return s.relationships.find((r) => r.id === s.editingId) ?? null;
  }

  // What the form shows besides the user's input: which form, and the connections to choose
  // from. A refresh answers new but equal lists every time.
  _formKeyOf(editing) {
    const s = this._state;
    if (editing) return `edit:${editing.id}`;
    if (!s.showAddForm) return '';
    return JSON.stringify(s.connections.map((c) => [c.id, c.name, c.url]));
  }

  _renderForm() {
    const container = this._el('#form-container');
    const s = this._state;
    const editing = s.editingId !== null ? this._editing() : null;
    const key = this._formKeyOf(editing);
    if (key === this._formKey) return;
    this._formKey = key;
    if (!s.showAddForm && !editing) {
      container.replaceChildren();
      return;
    }
    // A rebuild (the connections changed while the form is open) must not lose what the user
    // typed, nor the field they type in and where in it.
    const typed = this._readForm();
    const active = document.activeElement;
    const focused = active && container.contains(active) && active.id ?
        {
          id: active.id,
          start: active.selectionStart ?? null,
          end: active.selectionEnd ?? null,
        } :
        null;
    const edit = editing !== null;
    const textRow = (id, name, text, placeholder) => div.class('form-row')(
        label.for(id)(text),
        input.id(id)
            .name(name)
            .type('text')
            .autocomplete('off')
            .placeholder(edit ? null : placeholder)(),
    );
    const pathRow = (id, name, text, placeholder, onBrowse, browseLabel) => div.class('form-row')(
        label.for(id)(text),
        div.class('dir-row')(
            input.id(id)
                .name(name)
                .type('text')
                .class('flex-fill')
                .autocomplete('off')
                .placeholder(edit ? null : placeholder)(),
            button.type('button')
                .class('secondary small')
                .ariaLabel(browseLabel)
                .onClick(onBrowse)('Browse'),
            ),
    );
    const selectRow = (id, name, text, options, value) => div.class('form-row')(
        label.id(`${id}-label`)(text),
        select.id(id)
            .name(name)
            .ariaLabel(text)
            .ariaLabelledby(`${id}-label`)
            .value(value ?? null)(
                options.map((o) => elements.option.value(o.value)(o.label)),
                ),
    );
    const rows = [
      textRow('form-name', 'name', 'Name', 'My Documents'),
      edit ? null :
             selectRow(
                 'form-connection',
                 'remote_connection_id',
                 'Connection',
                 s.connections.map((c) => ({value: c.id, label: `${c.name} (${c.url})`})),
                 ),
      pathRow(
          'form-remote-path', 'remote_path', 'Remote Path', '/docs/', () => this._browseRemote(),
          'Browse remote folders'),
      pathRow(
          'form-local-path', 'local_path', 'Local Path', '/home/user/Documents',
          () => this._browseLocal(), 'Browse local folders'),
      selectRow(
          'form-direction', 'direction', 'Direction', DIRECTIONS, edit ? editing.direction : null),
      textRow(
          'form-filter', 'filter', 'Filter (optional, comma-separated globs)', '*.pdf, !*.tmp'),
      edit ? div.class('form-row')(
                 label.id('form-delete-label')('Delete Propagation'),
                 div.role('group').ariaLabelledby('form-delete-label')(
                     checkbox.id('form-delete-local-to-remote').name('delete_local_to_remote')(
                         'When a file is deleted locally, also delete it on the remote',
                         ),
                     checkbox.id('form-delete-remote-to-local').name('delete_remote_to_local')(
                         'When a file is deleted on the remote, also delete it locally',
                         ),
                     ),
                 ) :
             null,
    ];
    // A native form, read whole by FormData; its buttons act on click, and nothing submits it
    // (a submission would leave the page).
    const panel = form.class('form-panel').onSubmit((event) => event.preventDefault())(
        h2(edit ? 'Edit Sync Relationship' : 'New Sync Relationship'),
        rows,
        div.class('form-actions')(
            button.type('button')
                .class('primary form-submit')
                .onClick(() => (edit ? this._save() : this._create()))(
                    edit ? 'Save Changes' : 'Create'),
            button.type('button')
                .class('secondary form-cancel')
                .onClick(() => this._closeForms())('Cancel'),
            ),
    );
    const wasEditing = container.dataset.editing ?? '';
    container.replaceChildren(panel.build(document));
    container.dataset.editing = edit ? editing.id : '';
    const sameForm = typed && typed.editing === container.dataset.editing;
    if (edit && !sameForm) {
      const propagation = editing.delete_propagation ?? {};
      this._writeForm({
        ...editing,
        delete_local_to_remote: propagation.local_to_remote === true,
        delete_remote_to_local: propagation.remote_to_local === true,
      });
    } else if (sameForm) {
      this._writeForm(typed);
    }
    if (edit && wasEditing !== editing.id) {
      afterStateFlush(() => container.querySelector('#form-name')?.focus());
    } else if (focused !== null) {
      const field = container.querySelector(`#${CSS.escape(focused.id)}`);
      field?.focus();
      if (field && focused.start !== null && typeof field.setSelectionRange === 'function')
        field.setSelectionRange(focused.start, focused.end);
    }
  }

  _form() {
    return this._el('#form-container form');
  }

  // What the form holds, by field name (each box true or false, and left out where the form has
  // none), with the id of the relationship it edits; null when no form is shown.
  _readForm() {
    const shown = this._form();
    if (!shown) return null;
    const data = new FormData(shown);
    const values = {editing: this._el('#form-container').dataset.editing ?? ''};
    for (const name of VALUE_FIELDS) values[name] = data.get(name) ?? '';
    for (const name of BOXES) {
      if (this._field(name)) values[name] = data.has(name);
    }
    return values;
  }

  // Puts `values` into the controls of the same names; a value missing, or a field the form does
  // not have (the edit form has no connection), is passed over, and a choice left empty stays so.
  _writeForm(values) {
    for (const name of [...VALUE_FIELDS, ...BOXES]) {
      const field = this._field(name);
      const value = values[name];
      if (!field || value === undefined || value === null) continue;
      if (BOXES.includes(name))
        field.checked = value === true;
      else if (value !== '' || field.localName !== 'zelk-select')
        field.value = value;
    }
  }

  // The control named `name`: the element itself, which for a select or a box comes ahead of
  // the input inside it that carries its value into the form.
  _field(name) {
    return this._form()?.querySelector(`[name="${name}"]`) ?? null;
  }

  async _browseLocal() {
    const target = this._el('#form-container #form-local-path');
    try {
      const answer = await requestJson('/api/v1/pick-directory', {method: 'POST'});
      if (answer && typeof answer.path === 'string' && answer.path !== '' && target.isConnected) {
        target.value = answer.path;
      }
    } catch (error) {
      console.error('Directory picker failed:', error);
    }
  }

  async _browseRemote() {
    const s = this._state;
    const form = this._readForm();
    const connectionId =
        s.editingId !== null ? this._editing()?.remote_connection_id : form?.remote_connection_id;
    if (!connectionId) {
      toast('Please select a connection first', 'warning');
      return;
    }
    if (!s.connections.some((c) => c.id === connectionId)) {
      toast('Connection not found', 'error');
      return;
    }
    const opener = document.activeElement;
    const chosen = await showRemoteFolderPicker(connectionId);
    const field = this._el('#form-container #form-remote-path');
    if (chosen !== null && field) field.value = chosen;
    if (opener && opener.isConnected) opener.focus();
  }

  // Marks the required fields left empty, says which in a toast and puts the focus in the first;
  // false when there were none.
  _markMissing(values) {
    const required = [
      ['name', 'Name', values.name.trim()],
      ['remote_connection_id', 'Connection', values.remote_connection_id],
      ['remote_path', 'Remote Path', values.remote_path.trim()],
      ['local_path', 'Local Path', values.local_path.trim()],
      ['direction', 'Direction', values.direction],
    ];
    const missing = required.filter(([, , value]) => !value);
    for (const [name] of required) {
      const field = this._field(name);
      const empty = missing.some(([missingName]) => missingName === name);
      field?.classList.toggle('invalid', empty);
      if (empty)
        field?.setAttribute('aria-invalid', 'true');
      else
        field?.removeAttribute('aria-invalid');
    }
    if (missing.length === 0) return false;
    const names = missing.map(([, name]) => name);
    const list = names.length === 1 ? names[0] :
                                      `${names.slice(0, -1).join(', ')} and ${names.at(-1)}`;
    toast(`${list} ${names.length === 1 ? 'is' : 'are'} required.`, 'error');
    this._field(missing[0][0])?.focus();
    return true;
  }

  async _create() {
    const values = this._readForm();
    if (this._markMissing(values)) return;
    try {
      await sendJson('/api/v1/sync', {
        name: values.name,
        remote_connection_id: values.remote_connection_id,
        remote_path: values.remote_path,
        local_path: values.local_path,
        direction: values.direction,
        filter: values.filter || null,
      });
    } catch (error) {
      toast(failureText('Failed to create sync', error), 'error');
      return;
    }
    this._closeForms();
    await this.refresh();
  }

  async _save() {
    const id = this._state.editingId;
    const values = this._readForm();
    try {
      await sendJson(
          api(id),
          {
            name: values.name || null,
            remote_path: values.remote_path || null,
            local_path: values.local_path || null,
            direction: values.direction,
            filter: values.filter,
            delete_propagation: {
              local_to_remote: values.delete_local_to_remote === true,
              remote_to_local: values.delete_remote_to_local === true,
            },
          },
          'PATCH',
      );
    } catch (error) {
      toast(failureText('Failed to update sync', error), 'error');
      return;
    }
    this._closeForms();
    await this.refresh();
  }

  // ---- list ----

  _renderList() {
    const container = this._el('#table-container');
    const s = this._state;
    if (s.relationships.length === 0) {
      const empty = s.connections.length > 0 ?
          div.class('empty-state')('No sync relationships configured.') :
          div.class('empty-state')(
              'You must first add a ',
              a.href('#').onClick((event) => {
                event.preventDefault();
                this.dispatchEvent(
                    new CustomEvent('navigate', {
                      bubbles: true,
                      detail: {page: 'connections', autoAdd: true},
                    }),
                );
              })('Connection'),
              ' before you can set up a sync.',
          );
      container.replaceChildren(empty.build(document));
      return;
    }
    // One table for the page's life: a new list replaces its rows, not its header.
    this._table ??=
        gridTable(['ID', 'Name', 'Remote', 'Direction', 'Status', 'Actions']).build(document);
    showRows(container, this._table, s.relationships, {
      attribute: 'data-id',
      keyOf: (r) => r.id,
      makeRow: (r) => this._row(r, r.id === this._state.selectedId),
    });
  }

  _rowPrototype() {
    this._prototype ??= tr.class('sync-row').role('row').tabindex('0')(
                              td.role('cell').class('mono muted')(),
                              td.role('cell')(),
                              td.role('cell')(),
                              td.role('cell')(),
                              td.role('cell')(span.class('badge badge-fixed')()),
                              td.role('cell').class('actions')(
                                  button.type('button').class('success small sync-btn')('Sync'),
                                  button.type('button').class('secondary small edit-btn')('Edit'),
                                  button.type('button').class('secondary small btn-toggle')(),
                                  heldDelete(),
                                  ),
                              )
                              .build(document);
    return this._prototype;
  }

  _row(r, selected) {
    const name = r.name ?? '';
    const row = cloneRow(this._rowPrototype(), 'data-id', r.id, selected);
    const [idCell, nameCell, remoteCell, directionCell, statusCell, actions] = childrenOf(row);
    idCell.textContent = `${String(r.id).slice(0, 8)}...`;
    nameCell.textContent = name;
    remoteCell.textContent = r.remote_path ?? '';
    directionCell.textContent = r.direction ?? '';
    const badge = statusCell.firstChild;
    const paused = r.enabled && r.paused === true;
    const running = r.enabled && !paused;
    badge.classList.add(running ? 'success' : 'warning');
    badge.textContent = paused ? 'paused' : r.enabled ? 'enabled' : 'disabled';
    const [sync, edit, toggle, remove] = childrenOf(actions);
    sync.setAttribute('aria-label', `Sync ${name}`);
    edit.setAttribute('aria-label', `Edit ${name}`);
    toggle.setAttribute('aria-label', `${running ? 'Pause' : 'Resume'} ${name}`);
    toggle.textContent = running ? 'Pause' : 'Resume';
    remove.setAttribute('data-id', r.id);
    remove.setAttribute('aria-label', `Delete ${name}`);
    row.setAttribute('aria-label', `Show the activity of ${name}`);
    return row;
  }

  // One listener on the list serves every row's buttons.
  _onListClick(event) {
    const row = event.target.closest('tr.sync-row');
    if (!row) return;
    const id = row.dataset.id;
    const relationship = this._state.relationships.find((r) => r.id === id);
    if (!relationship) return;
    if (event.target.closest('.sync-btn'))
      this._trigger(id);
    else if (event.target.closest('.edit-btn'))
      this._edit(id);
    else if (event.target.closest('.btn-toggle'))
      this._toggleEnabled(relationship);
    else if (!event.target.closest('button, zelk-confirm-button'))
      this._toggleSelection(id);
  }

  _edit(id) {
    this._state.showAddForm = false;
    this._state.editingId = id;
  }

  async _trigger(id) {
    let result;
    try {
      result = (await requestJson(api(id, '/trigger'), {method: 'POST'})) ?? {};
    } catch (error) {
      toast(failureText('Sync failed', error), 'error', 10000);
      return;
    }
    const pulled = result.pull?.files_pulled ?? 0;
    const pushed = result.push?.files_pushed ?? 0;
    toast(`Sync complete: ${pulled} pulled, ${pushed} pushed`, 'success');
    if (this._state.selectedId === id) this._loadActivity(id);
  }

  async _toggleEnabled(r) {
    // A relationship that Pause All stopped is still enabled: Resume starts its loop again.
    const action = r.enabled && r.paused ? 'start' : r.enabled ? 'disable' : 'enable';
    try {
      await requestJson(api(r.id, `/${action}`), {method: 'POST'});
    } catch (error) {
      toast(failureText(`Failed to ${action} sync`, error), 'error');
      return;
    }
    await this.refresh();
  }

  async _delete(id) {
    const keepPlace = keepPlaceAfterRemoval(this._el('#table-container'), 'data-id', id);
    try {
      await requestJson(api(id), {method: 'DELETE'});
    } catch (error) {
      toast(failureText('Failed to delete sync', error), 'error');
      return;
    }
    if (this._state.selectedId === id) this._select(null);
    await this.refresh();
    keepPlace();
  }

  // ---- activity ----

  _toggleSelection(id) {
    this._select(this._state.selectedId === id ? null : id);
  }

  _select(id) {
    this._state.selectedId = id;
    if (id !== null) this._loadActivity(id);
  }

  async _loadActivity(id) {
    const mine = ++this._activityLoad;
    const relationship = this._state.relationships.find((r) => r.id === id);
    this._el('#activity-title').textContent = `${relationship?.name ?? ''} — Activity`;
    const feed = this._el('#activity-feed');
    feed.replaceChildren(div.class('loading')('Loading activity...').build(document));
    let list;
    try {
      list = await requestJson(api(id, '/activity'));
    } catch (error) {
      if (mine !== this._activityLoad) return;
      feed.replaceChildren(div.class('empty-state')('Failed to load activity.').build(document));
      return;
    }
    if (mine !== this._activityLoad) return;
    this._state.activity = Array.isArray(list) ? list : [];
    // Writing an equal empty list notifies nothing; the feed still has to leave "Loading".
    this._renderActivity();
  }

  _renderActivity() {
    const feed = this._el('#activity-feed');
    const events = this._state.activity;
    if (events.length === 0) {
      feed.replaceChildren(
          div.class('empty-state')('No sync activity recorded yet.').build(document));
      return;
    }
    feed.replaceChildren(
        ...events.map((event) => {
          const errors = Array.isArray(event.errors) ? event.errors : [];
          return div
              .class(errors.length > 0 ? 'activity-item activity-item-error' : 'activity-item')(
                  div.class('activity-icon')
                      .ariaHidden('true')(EVENT_ICONS[event.event_type] ?? '•'),
                  div.class('activity-body')(
                      div.class('activity-summary')(activitySummary(event)),
                      errors.length > 0 ?
                          div.class('activity-errors')(
                              errors.map((text) => div.class('activity-error')(String(text))),
                              ) :
                          null,
                      ),
                  div.class('activity-time')(formatRelativeTime(event.timestamp)),
                  )
              .build(document);
        }),
    );
  }
}

if (!customElements.get('zelk-sync')) customElements.define('zelk-sync', ZelkSync);
