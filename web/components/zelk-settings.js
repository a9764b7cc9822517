// The settings page: the client's settings saved on their own a second after the last change,
// and the paths of the configuration file and state database with buttons that open the
// folders holding them.
import '../zelk/components/zelk-checkbox.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {openHoldingFolder, toast, ZelkPage} from './zelk-page-support.js';

const {div, h1, h2, label, input, button, code} = elements;
const checkbox = elements['zelk-checkbox'];

const SAVE_DELAY_MS = 1000;
const MIN_INTERVAL = 10;
const MAX_INTERVAL = 3600;
const SETTINGS_KEYS = [
  'client_name',
  'sync_interval_seconds',
  'auto_start_sync',
  'auto_start_system',
  'config_dir',
  'data_dir',
];

// The error text of a failed answer's JSON body, or null.
async function errorOf(response) {
  try {
    const body = await response.json();
    return body && typeof body.error === 'string' && body.error !== '' ? body.error : null;
  } catch {
    return null;
  }
}

export class ZelkSettings extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({
      client_name: '',
      sync_interval_seconds: 60,
      auto_start_sync: true,
      auto_start_system: false,
      config_dir: '',
      data_dir: '',
      loaded: false,
      error: null,
      hostname: '',
    });
    this._saveTimer = null;
    // A change typed less than a second before the page is reloaded or closed is still saved.
    this._onPageHide = () => this._flushSave({keepalive: true});
  }

  connectedCallback() {
    super.connectedCallback();
    window.addEventListener('pagehide', this._onPageHide);
  }

  disconnectedCallback() {
    super.disconnectedCallback();
    window.removeEventListener('pagehide', this._onPageHide);
    this._flushSave({keepalive: true});
  }

  // Sends the change that waits for its second now, if one does.
  _flushSave(options) {
    if (this._saveTimer === null) return null;
    clearTimeout(this._saveTimer);
    this._saveTimer = null;
    return this._save(options);
  }

  _el(id) {
    return this.querySelector(`#${id}`);
  }

  _build() {
    const changed = () => this._scheduleSave();
    const dirRow = (text, id, key) => div.class('form-row')(
        label.id(`${id}-label`)(text),
        div.class('dir-row')(
            code.class('dir-path').id(id).bindState((s) => s[key], [key])(),
            button.type('button')
                .class('secondary small')
                .ariaLabel(`Open Locally: the folder of the ${text.toLowerCase()}`)
                .onClick(() => openHoldingFolder(this._state[key]))('Open Locally'),
            ),
    );
    const content =
        div.class('page-body')
            .context(this)(
                div.class('page-header')(h1('Settings')),
                div.role('alert').bindState(
                    (s) => ({
                      className: s.error === null ? 'error-banner hidden' : 'error-banner',
                      textContent: s.error ?? '',
                    }),
                    ['error'],
                    )(),
                div.class('empty-state')
                    .hidden.bindState((s) => s.loaded, ['loaded'])('Loading settings...'),
                div.class('settings-form')
                    .hidden.bindState((s) => !s.loaded, ['loaded'])(
                        div.class('form-panel')(
                            h2('General'),
                            div.class('form-row')(
                                label.for('setting-client-name')('Client Name'),
                                input.id('setting-client-name')
                                    .type('text')
                                    .autocomplete('off')
                                    .placeholder
                                    .bindState((s) => s.hostname || 'my-machine', ['hostname'])
                                    .onInput(changed)
                                    .onChange(changed)(),
                                ),
                            div.class('form-row')(
                                label.for('setting-sync-interval')('Sync Interval (seconds)'),
                                input.id('setting-sync-interval')
                                    .type('number')
                                    .min(MIN_INTERVAL)
                                    .max(MAX_INTERVAL)
                                    .onInput(changed)
                                    .onChange(changed)(),
                                ),
                            div.class('form-row')(
                                checkbox.id('setting-auto-start')
                                    .onChange(changed)('Auto-start sync on launch'),
                                ),
                            div.class('form-row')(
                                checkbox.id('setting-auto-start-system')
                                    .onChange(changed)('Start when system starts'),
                                ),
                            ),
                        div.class('form-panel')(
                            h2('Directories'),
                            div.class('info-section')(
                                dirRow('Config File', 'setting-config-dir', 'config_dir'),
                                dirRow('State Database', 'setting-data-dir', 'data_dir'),
                                ),
                            ),
                        ),
            );
    this.replaceChildren(content.build(document));
  }

  _takeSettings(answer) {
    for (const key of SETTINGS_KEYS)
      if (key in answer) this._state[key] = answer[key];
    this._state.client_name = answer.client_name ?? '';
  }

  async refresh() {
    // A change still waiting for its second is saved first: otherwise the fields would show the
    // stored values again and the waiting save would then send those, losing the change.
    await this._flushSave();
    let response;
    try {
      response = await fetch('/api/v1/settings');
    } catch (error) {
      this._state.error = `Failed to load settings: ${error.message}`;
      return;
    }
    if (!response.ok) {
      this._state.error =
          (await errorOf(response)) ?? `Failed to load settings (${response.status})`;
      return;
    }
    let answer;
    try {
      answer = (await response.json()) ?? {};
    } catch (error) {
      this._state.error = `Failed to load settings: ${error.message}`;
      return;
    }
    this._takeSettings(answer);
    this._state.error = null;
    this._state.loaded = true;
    const s = this._state;
    this._el('setting-client-name').value = s.client_name ?? '';
    this._el('setting-sync-interval').value = String(s.sync_interval_seconds);
    this._el('setting-auto-start').checked = s.auto_start_sync === true;
    this._el('setting-auto-start-system').checked = s.auto_start_system === true;
    try {
      const status = await fetch('/api/v1/status');
      if (status.ok) this._state.hostname = (await status.json())?.client_name ?? '';
    } catch {
      // The placeholder keeps its fallback.
    }
  }

  _scheduleSave() {
    if (this._saveTimer !== null) clearTimeout(this._saveTimer);
    this._saveTimer = setTimeout(() => {
      this._saveTimer = null;
      this._save();
    }, SAVE_DELAY_MS);
  }

  async _save({keepalive = false} = {}) {
    const intervalField = this._el('setting-sync-interval');
    const text = intervalField.value.trim();
    const interval = Number.parseInt(text, 10);
    if (!Number.isInteger(interval) || interval < MIN_INTERVAL || interval > MAX_INTERVAL) {
      if (!intervalField.classList.contains('invalid')) {
        intervalField.classList.add('invalid');
        intervalField.setAttribute('aria-invalid', 'true');
        toast('Sync interval must be between 10 and 3600 seconds.', 'error');
        intervalField.addEventListener(
            'input',
            () => {
              intervalField.classList.remove('invalid');
              intervalField.removeAttribute('aria-invalid');
            },
            {once: true},
        );
      }
      return;
    }
    const autoStart = this._el('setting-auto-start');
    const autoStartSystem = this._el('setting-auto-start-system');
    const body = {
      client_name: this._el('setting-client-name').value.trim(),
      sync_interval_seconds: interval,
      auto_start_sync: autoStart ? autoStart.checked : true,
      auto_start_system: autoStartSystem ? autoStartSystem.checked : false,
    };
    let response;
    try {
      response = await fetch('/api/v1/settings', {
        method: 'PATCH',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify(body),
        keepalive,
      });
    } catch (error) {
      toast(`Failed to save settings: ${error.message}`, 'error');
      return;
    }
    if (!response.ok) {
      toast((await errorOf(response)) ?? `Failed to save settings (${response.status})`, 'error');
      return;
    }
    try {
      this._takeSettings((await response.json()) ?? {});
    } catch {
      // Saved; the state catches up at the next refresh.
    }
  }
}

if (!customElements.get('zelk-settings')) customElements.define('zelk-settings', ZelkSettings);
