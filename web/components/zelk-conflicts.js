// The conflicts page: the conflict records of the state database in a table, each settled by
// accepting the winner or picking the loser, all winners accepted at once by a hold, and the
// two versions of the selected record compared in a resizable panel at the bottom.
import '../zelk/components/zelk-confirm-button.js';
import '../zelk/components/zelk-info-box.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {bindResizeHandle, formatSize} from './zelk-file-view-shared.js';
import {gridTable, showRows} from './zelk-long-tables.js';
import {activateRowOnKey, afterStateFlush, childrenOf, cloneRow, keepPlaceAfterRemoval, failureText, markSelectedRow, requestJson, sendJson, toast, ZelkPage} from './zelk-page-support.js';

const {div, span, h1, h3, button, tr, td, strong} = elements;
const confirmButton = elements['zelk-confirm-button'];
const infoBox = elements['zelk-info-box'];

function conflictType(record) {
  return record.conflict_type ? String(record.conflict_type) : 'modify/modify';
}

// The form of `Date.prototype.toLocaleString`, with one formatter for the whole table: that call
// builds a new formatter for each date, which cost more than the rest of a row. It is made when
// the first date is shown, not when the page's modules load, where it held up the first page.
let detectedAtFormat = null;

function detectedAt(record) {
  const ms = Number(record.created_at);
  if (!Number.isFinite(ms)) return '';
  // Beyond the dates a Date holds the formatter throws; the text stays "Invalid Date".
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return String(date);
  detectedAtFormat ??= new Intl.DateTimeFormat(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  });
  return detectedAtFormat.format(date);
}

function versionPanel(title, className, version) {
  const v = version ?? {};
  const row = (labelText, value, mono) => div.class('info-row')(
      span.class('info-label')(labelText),
      span.class(mono ? 'info-value mono' : 'info-value')(value),
  );
  const clock = v.virtual_time ? String(v.virtual_time) : '?';
  return div.class(`conflict-version ${className}`)(
      div.class('conflict-version-label')(title),
      row('Hash', v.hash ? String(v.hash) : '?', true),
      row('Size', formatSize(Number(v.size) || 0), false),
      row('Content Type', v.content_type ? String(v.content_type) : 'Unknown', false),
      row('Node ID', v.node_id ? String(v.node_id) : '?', true),
      row('Version Clock', clock, true),
  );
}

export class ZelkConflicts extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({conflicts: [], selectedPath: null, loading: false});
    this._table = null;
    this._prototype = null;
  }

  _el(selector) {
    return this.querySelector(selector);
  }

  _build() {
    const content =
        div.class('page-body')
            .context(this)(
                div.class('page-header')(
                    h1('Conflicts'),
                    confirmButton.id('dismiss-all')
                        .class('confirm-button-new')
                        .label('Accept All Winners')
                        .confirmedText('Done!')
                        .duration(1000)
                        .hidden.bindState((s) => s.conflicts.length < 2, ['conflicts'])
                        .onConfirm(() => this._dismissAll())(),
                    ),
                infoBox.compact('').class('page-guide')(
                    'A conflict appears when the same file changed on both the remote database and your local machine between syncs. For each entry, choose which version to keep — the ',
                    strong('winner'),
                    ' replaces the other side. The loser can be saved as a renamed copy if you want to hang onto it.',
                    ),
                div.class('conflicts-list')
                    .onClick((event) => this._onListClick(event))
                    .onKeydown((event) => activateRowOnKey(event, 'tr.conflict-row', (row) => {
                      this._toggleSelection(row.dataset.path);
                    }))(),
                div.class('conflict-preview')
                    .hidden.bindState((s) => s.selectedPath === null, ['selectedPath'])(
                        div.class('preview-resize-handle').ariaHidden('true')(),
                        div.class('preview-header')(
                            h3.class('preview-title')
                                .bindState((s) => s.selectedPath ?? '', ['selectedPath'])(),
                            div.class('preview-actions')(
                                button.type('button')
                                    .class('success small')
                                    .onClick(() => this._dismiss(this._state.selectedPath))(
                                        'Accept Winner'),
                                button.type('button')
                                    .class('primary small')
                                    .onClick(() => this._resolve(this._state.selectedPath))(
                                        'Pick Loser'),
                                button.type('button')
                                    .class('secondary small conflict-close')
                                    .ariaLabel('Close comparison')
                                    .onClick(() => this._select(null))('✕'),
                                ),
                            ),
                        div.class('conflict-detail')
                            .tabindex('0')
                            .role('region')
                            .ariaLabel('Comparison')(),
                        ),
            );
    this.replaceChildren(content.build(document));
    bindResizeHandle(this._el('.preview-resize-handle'), this._el('.conflict-preview'));
    this._state.on('conflicts', () => this._renderList());
    this._state.on('selectedPath', () => this._renderDetail());
    this._renderList();
  }

  async refresh() {
    if (!this._connected) return;
    this._state.loading = true;
    try {
      const list = await requestJson('/api/v1/conflicts');
      if (this._connected) this._state.conflicts = Array.isArray(list) ? list : [];
    } catch (error) {
      console.error('Failed to fetch conflicts:', error);
    } finally {
      this._state.loading = false;
    }
  }

  _select(path) {
    this._state.selectedPath = path;
    const rows = this._el('.conflicts-list').querySelectorAll('tr.conflict-row');
    markSelectedRow(rows, 'data-path', path);
  }

  // Each text the row shows is an empty text node of the prototype, whose data the clone sets:
  // cheaper than replacing an element's children.
  _rowPrototype() {
    this._prototype ??=
        tr.class('conflict-row').role('row').tabindex('0')(
              td.role('cell')(
                  div.class('conflict-path-name')(''),
                  div.class('mono muted conflict-type-label')(''),
                  ),
              td.role('cell')(
                  span.class('conflict-winner-label')('Winner'),
                  ' ',
                  span.class('muted conflict-size-label')(''),
                  ),
              td.role('cell')(
                  span.class('conflict-loser-label')('Loser'),
                  ' ',
                  span.class('muted conflict-size-label')(''),
                  ),
              td.role('cell').class('muted')(''),
              td.role('cell').class('actions')(
                  button.type('button').class('success small dismiss-btn')('Accept'),
                  button.type('button')
                      .class('primary small resolve-btn')
                      .dataPick('loser')('Pick Loser'),
                  ),
              )
            .build(document);
    return this._prototype;
  }

  _row(record, selectedPath) {
    const path = String(record.path ?? '');
    const row = cloneRow(this._rowPrototype(), 'data-path', path, path === selectedPath);
    const [name, sizes, loser, detected, actions] = childrenOf(row);
    name.firstChild.firstChild.data = path;
    name.lastChild.firstChild.data = conflictType(record);
    sizes.lastChild.firstChild.data = formatSize(Number(record.winner?.size) || 0);
    loser.lastChild.firstChild.data = formatSize(Number(record.loser?.size) || 0);
    detected.firstChild.data = detectedAt(record);
    const [accept, pick] = childrenOf(actions);
    accept.setAttribute('data-path', path);
    accept.setAttribute('aria-label', `Accept ${path}`);
    pick.setAttribute('data-path', path);
    pick.setAttribute('aria-label', `Pick Loser ${path}`);
    row.setAttribute('aria-label', `Compare the versions of ${path}`);
    return row;
  }

  // One listener on the list serves every row's buttons.
  _onListClick(event) {
    const row = event.target.closest('tr.conflict-row');
    if (!row) return;
    const path = row.dataset.path;
    if (event.target.closest('.dismiss-btn'))
      this._dismiss(path);
    else if (event.target.closest('.resolve-btn'))
      this._resolve(path);
    else if (!event.target.closest('button'))
      this._toggleSelection(path);
  }

  _renderList() {
    const container = this._el('.conflicts-list');
    const {conflicts} = this._state;
    if (conflicts.length === 0) {
      container.replaceChildren(
          div.class('empty-state')(
                 div.class('empty-icon').ariaHidden('true')('✓'),
                 'No conflicts. Everything is in sync.',
                 )
              .build(document),
      );
      return;
    }
    // One table for the page's life: a new list replaces its rows, not its header.
    this._table ??= gridTable(['File', 'Winner', 'Loser', 'Detected', 'Actions']).build(document);
    showRows(container, this._table, conflicts, {
      attribute: 'data-path',
      keyOf: (record) => record.path ?? '',
      makeRow: (record) => this._row(record, this._state.selectedPath),
    });
  }

  _toggleSelection(path) {
    this._select(this._state.selectedPath === path ? null : path);
  }

  _renderDetail() {
    const {conflicts, selectedPath} = this._state;
    const detail = this._el('.conflict-detail');
    if (selectedPath === null) return;
    const record = conflicts.find((c) => String(c.path ?? '') === selectedPath);
    if (!record) return;
    detail.replaceChildren(
        div.class('conflict-comparison')(
               versionPanel('Winner', 'conflict-winner', record.winner),
               versionPanel('Loser', 'conflict-loser', record.loser),
               )
            .build(document),
        div.class('conflict-info')(
               span.class('muted')('Conflict type: ', strong(conflictType(record))),
               span.class('muted')(`· Detected: ${detectedAt(record)}`),
               )
            .build(document),
    );
  }

  // After an action on a record: its selection goes with it, the list is read again, and a
  // keyboard user whose focus was on the record (in its row or its panel) is put on the row
  // that took its place.
  async _settled(path, keepPlace) {
    if (this._state.selectedPath === path) this._select(null);
    await this.refresh();
    keepPlace();
  }

  // The panel shows the selected record: a focus in it counts as one on the record's row.
  _keepPlace(path) {
    const panel = this._state.selectedPath === path ? this._el('.conflict-preview') : null;
    return keepPlaceAfterRemoval(this._el('.conflicts-list'), 'data-path', path, panel);
  }

  async _dismiss(path) {
    if (path === null) return;
    const keepPlace = this._keepPlace(path);
    try {
      await sendJson('/api/v1/conflicts/dismiss', {path});
    } catch (error) {
      toast(failureText('Failed to dismiss conflict', error), 'error');
      return;
    }
    await this._settled(path, keepPlace);
  }

  async _resolve(path) {
    if (path === null) return;
    const keepPlace = this._keepPlace(path);
    try {
      await sendJson('/api/v1/conflicts/resolve', {path, pick: 'loser'});
    } catch (error) {
      toast(failureText('Failed to resolve conflict', error), 'error');
      return;
    }
    await this._settled(path, keepPlace);
  }

  async _dismissAll() {
    try {
      await requestJson('/api/v1/conflicts/dismiss-all', {method: 'POST'});
    } catch (error) {
      toast(failureText('Failed to dismiss all conflicts', error), 'error');
      return;
    }
    const hadFocus = this._el('#dismiss-all').contains(document.activeElement);
    this._select(null);
    await this.refresh();
    // The held button leaves with the records; the focus goes to the list that says so.
    afterStateFlush(() => {
      if (!hadFocus || !this._el('#dismiss-all').hidden) return;
      const list = this._el('.conflicts-list');
      list.setAttribute('tabindex', '-1');
      list.focus();
    });
  }
}

if (!customElements.get('zelk-conflicts')) customElements.define('zelk-conflicts', ZelkConflicts);
