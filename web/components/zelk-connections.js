// The connections page: the remote connections of config.yaml in a table, an inline form to
// add one, Test and a held Delete per row, and the selected connection's database statistics
// in a resizable panel at the bottom.
import '../zelk/components/zelk-confirm-button.js';
import '../zelk/components/zelk-info-box.js';

import {ZelkDashboard} from '/static/shared/components/zelk-dashboard.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {bindResizeHandle} from './zelk-file-view-shared.js';
import {gridTable, showRows} from './zelk-long-tables.js';
import {activateRowOnKey, afterStateFlush, childrenOf, cloneRow, heldDelete, keepPlaceAfterRemoval, failureText, markSelectedRow, requestJson, sendJson, toast, ZelkPage} from './zelk-page-support.js';

const {div, span, h1, h2, h3, label, input, button, table, tr, td, strong} = elements;
const infoBox = elements['zelk-info-box'];

// The statistics view in the client: the local server's proxy buffers whole answers, so a
// never-ending event stream cannot pass through it and the view polls instead.
export class ZelkRemoteDashboard extends ZelkDashboard {
  connectSSE() {
    this._startPolling();
  }
}

if (!customElements.get('zelk-remote-dashboard')) {
  customElements.define('zelk-remote-dashboard', ZelkRemoteDashboard);
}

const FIELDS = [
  {id: 'form-name', label: 'Name', placeholder: 'My Server'},
  {id: 'form-url', label: 'URL', placeholder: 'http://localhost:6830'},
  {id: 'form-api-key', label: 'API Key (optional)', placeholder: 'zelk_...', secret: true},
  {
    id: 'form-share-url',
    label: 'Share Domain (optional)',
    placeholder: 'Defaults to connection URL'
  },
];

export class ZelkConnections extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({connections: [], showAddForm: false, selectedId: null});
    this._table = null;
    this._prototype = null;
    this._panel = null;
    this._dashboardSlot = null;
  }

  _field(id) {
    return this.querySelector(`#${id}`);
  }

  _build() {
    const fieldRow = (field) => {
      const control = input.id(field.id)
                          .type(field.secret ? 'password' : 'text')
                          .placeholder(field.placeholder)
                          .autocomplete('off')
                          .spellcheck('false')
                          .onInput((event) => event.target.classList.remove('invalid'))();
      return div.class('form-row')(
          label.for(field.id)(field.label),
          field.secret ?
              div.class('dir-row secret-row')(
                  div.class('flex-fill')(control),
                  button.type('button')
                      .class('secondary small secret-toggle')
                      .ariaPressed('false')
                      .ariaLabel('Show API key')
                      .onClick((event) => this._toggleSecret(event.currentTarget))('Show'),
                  ) :
              control,
      );
    };
    const content =
        div.class('page-body')
            .context(this)(
                div.class('page-header')(
                    h1('Connections'),
                    button.id('add-btn')
                        .type('button')
                        .class('primary')
                        .hidden.bindState((s) => s.showAddForm, ['showAddForm'])
                        .onClick(() => this._toggleAddForm())('Add Connection'),
                    ),
                infoBox.compact('').class('page-guide')(
                    'Connections are pointers to remote Zelkon instances. Add one here, then head to the ',
                    strong('Sync'),
                    ' page to choose which folders to mirror between that database and your local machine.',
                    ),
                div.class('form-panel')
                    .hidden.bindState((s) => !s.showAddForm, ['showAddForm'])(
                        h2('New Connection'),
                        FIELDS.map(fieldRow),
                        div.class('form-actions')(
                            button.id('form-submit')
                                .type('button')
                                .class('primary')
                                .onClick(() => this._create())(
                                    'Create',
                                    ),
                            button.id('form-cancel')
                                .type('button')
                                .class('secondary')
                                .onClick(() => this._closeAddForm())('Cancel'),
                            ),
                        ),
                div.class('connections-list')(
                    div.class('empty-state')
                        .hidden.bindState((s) => s.connections.length > 0, ['connections'])(
                            'No connections configured. Add one to get started.',
                            ),
                    // The table listens for its rows, whose blocks each refresh replaces.
                    gridTable(
                        ['ID', 'Name', 'URL', 'Auth', 'Actions'],
                        table.hidden.bindState((s) => s.connections.length === 0, ['connections'])
                            .onClick((event) => this._onRowsClick(event))
                            .onKeydown(
                                (event) => activateRowOnKey(
                                    event, 'tr.connection-row',
                                    (row) => this._toggleSelection(row.dataset.id)))
                            .onConfirm(
                                (event) => this._delete(
                                    event.target.closest('tr.connection-row').dataset.id))),
                    ),
                div.class('connection-preview')
                    .hidden.bindState((s) => s.selectedId === null, ['selectedId'])(
                        div.class('preview-resize-handle').ariaHidden('true')(),
                        div.class('preview-header')(
                            h3.class('preview-title')
                                .bindState(
                                    (s) => {
                                      const selected =
                                          s.connections.find((c) => c.id === s.selectedId);
                                      return selected ? `${selected.name} — Dashboard` : '';
                                    },
                                    ['connections', 'selectedId'],
                                    )(),
                            button.type('button')
                                .class('secondary small preview-close')
                                .ariaLabel('Close dashboard')
                                .onClick(() => this._select(null))('✕'),
                            ),
                        div.class('preview-dashboard-container')
                            .tabindex('0')
                            .role('region')
                            .ariaLabel('Database statistics')(),
                        ),
            );
    this.replaceChildren(content.build(document));
    this._table = this.querySelector('.connections-list > table');
    this._panel = this.querySelector('.connection-preview');
    this._dashboardSlot = this.querySelector('.preview-dashboard-container');
    bindResizeHandle(this.querySelector('.preview-resize-handle'), this._panel, {
      minHeight: 200,
      maxRatio: 0.85,
    });
    this._state.on('connections', () => this._renderRows());
    this._state.on('selectedId', () => this._showSelection());
  }

  async refresh() {
    try {
      const list = await requestJson('/api/v1/connections');
      this._state.connections = Array.isArray(list) ? list : [];
    } catch (error) {
      console.error('Failed to fetch connections:', error);
    }
  }

  openAddForm() {
    this._state.showAddForm = true;
    afterStateFlush(() => this._field('form-name')?.focus());
  }

  _toggleAddForm() {
    if (this._state.showAddForm) {
      this._closeAddForm();
      return;
    }
    this._select(null);
    this.openAddForm();
  }

  _closeAddForm() {
    this._state.showAddForm = false;
    afterStateFlush(() => this._field('add-btn')?.focus());
  }

  _toggleSecret(toggle) {
    const field = this._field('form-api-key');
    const show = field.type === 'password';
    field.type = show ? 'text' : 'password';
    toggle.textContent = show ? 'Hide' : 'Show';
    toggle.setAttribute('aria-pressed', String(show));
    toggle.setAttribute('aria-label', show ? 'Hide API key' : 'Show API key');
  }

  async _create() {
    const nameField = this._field('form-name');
    const urlField = this._field('form-url');
    const name = nameField.value.trim();
    const url = urlField.value.trim();
    const apiKey = this._field('form-api-key').value;
    const shareUrl = this._field('form-share-url').value;
    const missing = [];
    if (!name) missing.push(nameField);
    if (!url) missing.push(urlField);
    if (missing.length > 0) {
      for (const field of missing) field.classList.add('invalid');
      const message = missing.length === 2 ? 'Name and URL are required.' :
          missing[0] === nameField         ? 'Name is required.' :
                                             'URL is required.';
      toast(message, 'error');
      missing[0].focus();
      return;
    }
    try {
      await sendJson('/api/v1/connections', {
        name,
        url,
        auth_type: apiKey ? 'api_key' : 'none',
        api_key: apiKey || null,
        share_base_url: shareUrl || null,
      });
    } catch (error) {
      toast(failureText('Failed to create connection', error), 'error');
      return;
    }
    this._closeAddForm();
    await this.refresh();
  }

  _select(id) {
    this._state.selectedId = id;
  }

  _rowPrototype() {
    this._prototype ??= tr.class('connection-row').role('row')
                            .tabindex('0')(
                                td.role('cell').class('mono muted')(),
                                td.role('cell')(),
                                td.role('cell')(),
                                td.role('cell')(),
                                td.role('cell').class('actions')(
                                    button.type('button').class('secondary small test-btn')('Test'),
                                    heldDelete(),
                                    ),
                                )
                            .build(document);
    return this._prototype;
  }

  _row(connection, selectedId) {
    const id = connection.id;
    const name = connection.name ?? '';
    const row = cloneRow(this._rowPrototype(), 'data-id', id, id === selectedId);
    const [idCell, nameCell, urlCell, authCell, actions] = childrenOf(row);
    idCell.textContent = `${String(id).slice(0, 8)}...`;
    nameCell.textContent = name;
    urlCell.textContent = connection.url ?? '';
    authCell.textContent = connection.auth_type ?? '';
    const [test, remove] = childrenOf(actions);
    test.setAttribute('data-id', id);
    test.setAttribute('aria-label', `Test ${name}`);
    remove.setAttribute('data-id', id);
    remove.setAttribute('aria-label', `Delete ${name}`);
    row.setAttribute('aria-label', `Show the dashboard of ${name}`);
    return row;
  }

  // One listener on the table serves every row's buttons.
  _onRowsClick(event) {
    const row = event.target.closest('tr.connection-row');
    if (!row) return;
    if (event.target.closest('.test-btn'))
      this._test(row.dataset.id);
    else if (!event.target.closest('button, zelk-confirm-button'))
      this._toggleSelection(row.dataset.id);
  }

  _renderRows() {
    const {connections} = this._state;
    showRows(this.querySelector('.connections-list'), this._table, connections, {
      attribute: 'data-id',
      keyOf: (connection) => connection.id,
      makeRow: (connection) => this._row(connection, this._state.selectedId),
    });
    // A selection whose connection left the list has nothing to show.
    this._showSelection();
  }

  _toggleSelection(id) {
    this._select(this._state.selectedId === id ? null : id);
  }

  _showSelection() {
    const selectedId = this._state.selectedId;
    markSelectedRow(this._table.querySelectorAll('tr.connection-row'), 'data-id', selectedId);
    const current = this._dashboardSlot.querySelector('zelk-remote-dashboard');
    if (selectedId === null) {
      current?.remove();
      return;
    }
    if (!this._state.connections.some((c) => c.id === selectedId)) return;
    const base = `/api/v1/connections/${encodeURIComponent(selectedId)}/proxy`;
    if (current) {
      current.setAttribute('base-url', base);
      return;
    }
    const dashboard = document.createElement('zelk-remote-dashboard');
    dashboard.className = 'connection-dashboard';
    dashboard.setAttribute('base-url', base);
    this._dashboardSlot.append(dashboard);
  }

  async _test(id) {
    try {
      const result = (await requestJson(`/api/v1/connections/${encodeURIComponent(id)}/test`, {
                       method: 'POST',
                     })) ??
          {};
      if (result.success === true)
        toast(`Connected! (${result.latency_ms}ms)`, 'success');
      else
        toast(`Failed: ${result.message}`, 'error');
    } catch (error) {
      toast(failureText('Test failed', error), 'error');
    }
  }

  async _delete(id) {
    const keepPlace =
        keepPlaceAfterRemoval(this.querySelector('.connections-list'), 'data-id', id);
    try {
      await requestJson(`/api/v1/connections/${encodeURIComponent(id)}`, {method: 'DELETE'});
    } catch (error) {
      toast(failureText('Failed to delete connection', error), 'error');
      return;
    }
    if (this._state.selectedId === id) this._select(null);
    await this.refresh();
    keepPlace();
  }
}

if (!customElements.get('zelk-connections')) {
  customElements.define('zelk-connections', ZelkConnections);
}
