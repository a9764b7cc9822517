// The dashboard page: counts, the client's state, one card per sync relationship with the state
// of its loop and a held "Force Sync", and the client's system information.
import '../zelk/components/zelk-confirm-button.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {directionLabel, formatUptime} from './zelk-file-view-shared.js';
import {buildRestLater} from './zelk-long-tables.js';
import {childrenOf, failureOf, failureText, openHoldingFolder, requestJson, toast, ZelkPage} from './zelk-page-support.js';

const {div, span, h1, h2, button} = elements;
const confirmButton = elements['zelk-confirm-button'];

const FORCE_SYNC_LABEL = 'Force Sync';
const SYNCING_LABEL = 'Syncing...';

// A relationship's card without its data, built once per document and cloned for each card: two
// hundred relationships then cost two hundred clones rather than two hundred runs of the builder.
const cardTemplates = new WeakMap();

function cardTemplate(doc) {
  let template = cardTemplates.get(doc);
  if (!template) {
    template =
        div.class('sync-status-card')(
               div.class('sync-status-header')(
                   div.class('sync-status-name')(span.class('sync-badge').ariaHidden('true')()),
                   div.class('sync-status-actions')(
                       confirmButton.class('confirm-button-new force-sync-btn').duration(1000)()),
                   ),
               div.class('sync-status-details')(
                   span.class('sync-status-detail')(),
                   span.class('sync-status-detail')(),
                   span.class('sync-status-detail sync-status-state')(),
                   ),
               div.class('sync-status-error').hidden(true)(),
               )
            .build(doc);
    cardTemplates.set(doc, template);
  }
  return template;
}

// Cards built at once: enough to fill the window at any size (a card is at least 300px wide and,
// with the gap below it, more than 100px high), so that the cards in view are there in the first
// frame; the rest follow a few at a time.
const CARD_MIN_WIDTH = 300;
const CARD_GAP = 12;
const CARD_PITCH = 100;
const CARDS_PER_STEP = 10;

function cardsAtOnce() {
  const columns =
      Math.max(1, Math.floor((window.innerWidth + CARD_GAP) / (CARD_MIN_WIDTH + CARD_GAP)));
  return columns * (Math.ceil(window.innerHeight / CARD_PITCH) + 1);
}

function shownText(value) {
  return value === undefined || value === null || value === '' ? '-' : String(value);
}

// Dot class and state text of a relationship's loop; `loops` maps a relationship's id to its row
// of the runner status, `failing` maps those whose last pass failed to its error. A loop that
// runs but whose every pass fails (its server is down) is not shown as running well.
function loopState(relationship, loops, failing) {
  const loop = loops.get(relationship.id);
  if (loop?.running === true) {
    const error = failing.get(String(relationship.id));
    if (error !== undefined) return {dot: 'error', text: 'Failing', running: true, error};
    return {dot: 'synced', text: 'Running', running: true};
  }
  // Pause All stops the loops and leaves the relationships enabled.
  if (relationship.enabled === true && loop?.state === 'paused')
    return {dot: 'pending', text: 'Paused', running: false};
  if (relationship.enabled === true) return {dot: 'pending', text: 'Stopped', running: false};
  return {dot: 'not-synced', text: 'Disabled', running: false};
}

export class ZelkDashboard extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({
      connectionsCount: '...',
      syncCount: '...',
      conflictsCount: '...',
      cardValueClass: 'card-value',
      conflictsClass: 'card-value',
      statusValue: '...',
      statusClass: 'card-value success',
      version: '-',
      uptime: '-',
      clientId: '-',
      clientName: '-',
      configDir: '-',
      dataDir: '-',
    });
    this._syncCards = null;
    // Relationship ids whose forced sync runs; kept across refreshes and rebuilt cards.
    this._inFlight = new Set();
    // Running relationships whose last pass failed, by id, with that pass's error; read from
    // each one's activity after the cards are shown, and kept for the cards of the next refresh.
    this._failing = new Map();
    this._clientStatus = '';
    this._refreshes = 0;
  }

  _build() {
    const card = (label, key, classKey) => div.class('card')(
        div.class('card-label')(label),
        div.bindState((s) => ({className: s[classKey], textContent: s[key]}))(),
    );
    // The client reports the paths of its configuration file and state database; their rows
    // say so, and "Open Locally" opens the folder that holds each.
    const infoRow = (label, key, openButton) => div.class('info-row')(
        span.class('info-label')(label),
        span.class('info-value mono').bindState((s) => s[key])(),
        openButton ? button.class('secondary small ml-sm')
                         .type('button')
                         .ariaLabel(`Open Locally: the folder of the ${label.toLowerCase()}`)
                         .onClick(() => openHoldingFolder(this._state[key]))('Open Locally') :
                     null,
    );
    const content = div.context(this)(
        h1('Dashboard'),
        div.class('cards')(
            card('Connections', 'connectionsCount', 'cardValueClass'),
            card('Sync Relationships', 'syncCount', 'cardValueClass'),
            card('Conflicts', 'conflictsCount', 'conflictsClass'),
            card('Status', 'statusValue', 'statusClass'),
            ),
        // One listener for the Force Sync of every card, however many are built.
        div.id('sync-cards').onConfirm((event) => {
          const held = event.target.closest('zelk-confirm-button.force-sync-btn');
          if (held) this._forceSync(held.dataset.id);
        })(),
        div.class('info-section')(
            h2('System Info'),
            infoRow('Version', 'version'),
            infoRow('Uptime', 'uptime'),
            infoRow('Client ID', 'clientId'),
            infoRow('Client Name', 'clientName'),
            infoRow('Config File', 'configDir', true),
            infoRow('State Database', 'dataDir', true),
            ),
    );
    this.replaceChildren(content.build(document));
    this._syncCards = this.querySelector('#sync-cards');
  }

  async refresh() {
    const paths = [
      '/api/v1/status',
      '/api/v1/connections',
      '/api/v1/sync',
      '/api/v1/conflicts',
      '/api/v1/sync/runner/status',
    ];
    const mine = ++this._refreshes;
    let answers;
    try {
      answers = await Promise.all(paths.map((path) => requestJson(path)));
    } catch (error) {
      console.error('Failed to load the dashboard:', error);
      this._state.statusValue = 'error';
      this._state.statusClass = 'card-value error';
      return;
    }
    const [status, connections, relationships, conflicts, runners] = answers.map((a) => a ?? {});
    const list = (value) => (Array.isArray(value) ? value : []);
    const s = this._state;
    s.connectionsCount = list(connections).length;
    s.syncCount = list(relationships).length;
    s.conflictsCount = list(conflicts).length;
    s.conflictsClass = list(conflicts).length > 0 ? 'card-value warning' : 'card-value';
    this._clientStatus = shownText(status.status);
    this._showClientStatus();
    s.version = shownText(status.version);
    s.uptime =
        status.uptime === undefined || status.uptime === null ? '-' : formatUptime(status.uptime);
    s.clientId = shownText(status.client_id);
    s.clientName = shownText(status.client_name);
    s.configDir = shownText(status.config_dir);
    s.dataDir = shownText(status.data_dir);
    this._renderSyncCards(list(relationships), list(runners));
    await this._readFailures(mine, list(runners));
  }

  // The Status card: the client's own state, in the warning colour with the number of loops whose
  // last pass failed when there are any.
  _showClientStatus() {
    const failing = this._failing.size;
    this._state.statusValue =
        failing > 0 ? `${this._clientStatus} · ${failing} failing` : this._clientStatus;
    this._state.statusClass = failing > 0 ? 'card-value warning' : 'card-value success';
  }

  // The newest activity record of each running loop says whether its last pass failed. The
  // answers are read together; one that cannot be read leaves its card as it was.
  async _readFailures(mine, runners) {
    const ids = runners.filter((r) => r.running === true).map((r) => String(r.relationship_id));
    const newest = await Promise.all(ids.map(
        (id) => requestJson(`/api/v1/sync/${encodeURIComponent(id)}/activity`)
                    .then((records) => (Array.isArray(records) ? records[0] ?? null : null))
                    .catch(() => undefined)));
    if (mine !== this._refreshes || !this._connected) return;
    const failing = new Map();
    ids.forEach((id, i) => {
      const record = newest[i];
      if (record === undefined) {
        if (this._failing.has(id)) failing.set(id, this._failing.get(id));
      } else if (record && record.event_type === 'error') {
        failing.set(id, String(record.summary ?? '') || 'the last sync failed');
      }
    });
    this._failing = failing;
    this._showClientStatus();
    for (const card of this._syncCards?.querySelectorAll('.sync-status-card') ?? []) {
      const button = card.querySelector('zelk-confirm-button.force-sync-btn');
      if (button) this._showLoop(card, failing.get(button.dataset.id));
    }
  }

  // Shows a running card's loop as failing with `error`, or as running well when it is undefined.
  _showLoop(card, error) {
    const badge = card.querySelector('.sync-badge');
    const loop = card.querySelector('.sync-status-state');
    const line = card.querySelector('.sync-status-error');
    if (!loop.classList.contains('success') && !loop.classList.contains('error')) return;
    badge.className = `sync-badge ${error === undefined ? 'synced' : 'error'}`;
    loop.textContent = error === undefined ? 'Running' : 'Failing';
    loop.classList.toggle('success', error === undefined);
    loop.classList.toggle('error', error !== undefined);
    line.textContent = error ?? '';
    line.hidden = error === undefined;
  }

  _renderSyncCards(relationships, runners) {
    if (!this._syncCards) return;
    if (relationships.length === 0) {
      this._syncCards.replaceChildren();
      return;
    }
    const loops = new Map();
    for (const entry of runners) loops.set(entry?.relationship_id, entry);
    const grid = document.createElement('div');
    grid.className = 'sync-status-grid';
    let next = 0;
    const append = (end) => {
      const cards = [];
      for (; next < Math.min(end, relationships.length); next++) {
        cards.push(this._syncCard(relationships[next], loops));
      }
      grid.append(...cards);
    };
    append(cardsAtOnce());
    this._syncCards.replaceChildren(h2('Sync Status').build(document), grid);
    // A refresh that replaced the grid ends the build of this one.
    if (next < relationships.length) {
      buildRestLater(() => {
        if (grid.parentNode !== this._syncCards) return false;
        append(next + CARDS_PER_STEP);
        return next < relationships.length;
      });
    }
  }

  _syncCard(relationship, loops) {
    const state = loopState(relationship, loops, this._failing);
    const id = String(relationship.id);
    const inFlight = this._inFlight.has(id);
    const name = relationship.name ?? '';
    const card = cardTemplate(document).cloneNode(true);
    const [header, details] = childrenOf(card);
    const [nameBlock, actions] = childrenOf(header);
    nameBlock.firstElementChild.className = `sync-badge ${state.dot}`;
    nameBlock.append(name);
    const button = actions.firstElementChild;
    button.setAttribute('data-id', id);
    button.setAttribute('label', inFlight ? SYNCING_LABEL : FORCE_SYNC_LABEL);
    button.setAttribute('aria-label', `Force Sync ${name}`);
    if (inFlight) button.setAttribute('disabled', '');
    const [direction, remote, loop] = childrenOf(details);
    direction.textContent = directionLabel(relationship.direction);
    remote.textContent = relationship.remote_path ?? '';
    loop.textContent = state.text;
    if (state.running) loop.classList.add(state.error === undefined ? 'success' : 'error');
    if (state.error !== undefined) {
      const line = card.lastElementChild;
      line.textContent = state.error;
      line.hidden = false;
    }
    return card;
  }

  _forceSyncButton(id) {
    return this.querySelector(`zelk-confirm-button.force-sync-btn[data-id="${CSS.escape(id)}"]`);
  }

  async _forceSync(id) {
    if (this._inFlight.has(id)) return;
    this._inFlight.add(id);
    const started = this._forceSyncButton(id);
    if (started) {
      started.label = SYNCING_LABEL;
      started.disabled = true;
    }
    try {
      const response = await fetch(`/api/v1/sync/${encodeURIComponent(id)}/force-resync`, {
        method: 'POST',
      });
      if (!response.ok) throw new Error(await failureOf(response));
      const result = (await response.json()) ?? {};
      const pulled = result.pull?.files_pulled ?? 0;
      const pushed = result.push?.files_pushed ?? 0;
      toast(`✓ Force sync complete — ${pulled} pulled, ${pushed} pushed`, 'success');
    } catch (error) {
      toast(failureText('Force sync failed', error), 'error', 10000);
    } finally {
      this._inFlight.delete(id);
      // The card may have been rebuilt by a refresh while the request ran.
      const live = this._connected ? this._forceSyncButton(id) : null;
      if (live) {
        live.label = FORCE_SYNC_LABEL;
        live.disabled = false;
      }
    }
  }
}

if (!customElements.get('zelk-dashboard')) customElements.define('zelk-dashboard', ZelkDashboard);
