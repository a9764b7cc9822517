// The About page: the product and its running version, credits and links, and the one place
// where an update is installed: a held button, the progress read from the apply's stream of
// JSON lines, then a wait for the relaunched client and a reload from it.
import '../zelk/components/zelk-confirm-button.js';
import '../zelk/components/zelk-cycling-text.js';

import {elements} from '../zelk/elements.js';
import {ReactiveState} from '../zelk/reactive-state.js';

import {afterStateFlush, bindExternalLink, failureOf, readJsonLines, ZelkPage} from './zelk-page-support.js';

const {div, span, h1, h2, p, a, ul, li, button} = elements;
const confirmButton = elements['zelk-confirm-button'];
const cyclingText = elements['zelk-cycling-text'];

const SITE_URL = 'https://zelkon.io';
const DOCS_URL = 'https://zelkon.io/docs';
const CONTACT_URL = 'mailto:hello@zelkon.io';
const RELAUNCH_POLL_MS = 500;
const RELAUNCH_LIMIT_MS = 60000;
const MB = 1048576;

const CREDIT_VARIANTS = [
  'Made with care for people who keep their files in more than one place.',
  'Sync, conflict, resolve, repeat.',
  'Every byte accounted for.',
  'No file left behind.',
];

function updateAvailable(info) {
  return Boolean(info && info.available && info.latest_version);
}

// Whether the last check reached the update service and found nothing newer: only then is the
// client known to be up to date. A failed check (its `error` set), a check not yet made (no
// `last_checked`) or a status not read at all says nothing of the kind.
function knownUpToDate(info) {
  return Boolean(info && !updateAvailable(info) && !checkError(info) && info.last_checked);
}

function checkError(info) {
  return info && typeof info.error === 'string' && info.error.trim() !== '' ? info.error : null;
}

// The status line's text for the update status read last (`checkFailure`: why asking for a
// new check failed, which outranks it).
function statusText(info, checkFailure) {
  if (checkFailure !== null) return `Update check failed: ${checkFailure}`;
  if (updateAvailable(info)) return `Version ${info.latest_version} is available.`;
  if (knownUpToDate(info)) return 'You\'re up to date.';
  const error = checkError(info);
  if (error !== null) return `Update check failed: ${error}`;
  return info ? 'Not checked for updates yet.' : 'Update status unknown.';
}

function megabytes(bytes) {
  return (Number(bytes) / MB).toFixed(1);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class ZelkAbout extends ZelkPage {
  constructor() {
    super();
    this._state = new ReactiveState({
      version: '0.1.0',
      updateInfo: null,
      // While an apply runs, or after it failed, the button shows this instead of the status.
      buttonLabel: null,
      applying: false,
      statusHidden: false,
      // A check asked for by the user runs; why the last one asked for could not run.
      checking: false,
      checkFailure: null,
    });
    this._button = null;
    this._percent = 0;
  }

  _build() {
    const external = (href, text) =>
        a.href(href).target('_blank').rel('noopener noreferrer').class('about-link')(text);
    const content =
        div.class('page-body')
            .context(this)(
                div.class('page-header')(h1('About')),
                div.class('about-page')(
                    div.class('about-section about-section--hero')(
                        h2.bindState((s) => `Zelkon Client v${s.version}`, ['version'])(),
                        p.class('settings-description')(
                            'Desktop client for syncing folders between your local machine and one or more Zelkon databases. Browse remote files, manage sync relationships, and resolve conflicts when both sides change.',
                            ),
                        ),
                    div.class('about-section about-section--update')(
                        h2('Updates'),
                        div.class('about-update-row')(
                            confirmButton.class('about-update-btn')
                                .duration(1000)
                                .label
                                .bindState(
                                    (s) => this._buttonLabel(s), ['updateInfo', 'buttonLabel'])
                                .disabled
                                .bindState(
                                    (s) => s.applying || !updateAvailable(s.updateInfo),
                                    ['updateInfo', 'applying'],
                                    )
                                .ariaLabel
                                .bindState(
                                    (s) => this._buttonName(s), ['updateInfo', 'buttonLabel'])
                                .onConfirm(() => this._apply())(),
                            span.class('about-update-status')
                                .role('status')
                                .bindState(
                                    (s) => ({
                                      textContent: statusText(s.updateInfo, s.checkFailure),
                                      hidden: s.statusHidden,
                                    }),
                                    ['updateInfo', 'statusHidden', 'checkFailure'],
                                    )(),
                            // Offered whenever the client is not known to be up to date, so
                            // that a failed check is never the last word.
                            button.type('button')
                                .class('secondary small about-check-btn')
                                .bindState(
                                    (s) => ({
                                      hidden: s.statusHidden || s.applying ||
                                          updateAvailable(s.updateInfo) ||
                                          (knownUpToDate(s.updateInfo) && s.checkFailure === null),
                                      // Not disabled: a disabled button would drop the focus.
                                      ariaDisabled: s.checking ? 'true' : null,
                                      textContent: s.checking ? 'Checking…' : 'Check Again',
                                    }),
                                    [
                                      'updateInfo', 'statusHidden', 'applying', 'checking',
                                      'checkFailure'
                                    ],
                                    )
                                .onClick(() => this._check())(),
                            ),
                        ),
                    div.class('about-section about-section--credits')(
                        h2('Credits'),
                        p.class('about-credit')(
                            cyclingText.title('Click me')
                                .tabindex('0')
                                .role('button')
                                .variants(JSON.stringify(CREDIT_VARIANTS))(CREDIT_VARIANTS[0]),
                            ),
                        p.class('about-credit')(
                            'Set in Inter and JetBrains Mono, both published under the SIL Open Font License.',
                            ),
                        ),
                    div.class('about-section about-section--links')(
                        h2('Links'),
                        ul.class('about-links')(
                            li(external(SITE_URL, 'Website')),
                            li(external(DOCS_URL, 'Documentation')),
                            li(external(CONTACT_URL, 'Contact')),
                            ),
                        ),
                    ),
            );
    this.replaceChildren(content.build(document));
    this._button = this.querySelector('.about-update-btn');
    for (const link of this.querySelectorAll('a.about-link')) bindExternalLink(link);
  }

  _buttonLabel(s) {
    if (s.buttonLabel !== null) return s.buttonLabel;
    return updateAvailable(s.updateInfo) ? `Update to v${s.updateInfo.latest_version}` : 'Update';
  }

  _buttonName(s) {
    if (s.buttonLabel !== null) return s.buttonLabel;
    if (updateAvailable(s.updateInfo))
      return `Hold to update Zelkon Client to v${s.updateInfo.latest_version}`;
    return knownUpToDate(s.updateInfo) ? 'Zelkon Client is up to date' : 'Update: none found';
  }

  // Asks the client to check for an update now; its answer is the new update status.
  async _check() {
    if (this._state.checking) return;
    const hadFocus = document.activeElement === this.querySelector('.about-check-btn');
    this._state.checking = true;
    try {
      const response = await fetch('/api/v1/update/check', {method: 'POST'});
      if (!response.ok) {
        this._state.checkFailure = await failureOf(response);
      } else {
        this._state.updateInfo = await response.json();
        this._state.checkFailure = null;
      }
    } catch (error) {
      this._state.checkFailure = error.message || String(error);
    } finally {
      this._state.checking = false;
    }
    // The answer may hide the button that has the focus; the focus then goes to the update
    // button beside it (focusable also when there is nothing to install, and named for it).
    afterStateFlush(() => {
      const check = this.querySelector('.about-check-btn');
      if (check.hidden && (hadFocus || document.activeElement === document.body))
        this._button?.querySelector('button')?.focus();
    });
  }

  async refresh() {
    const version =
        fetch('/api/v1/status')
            .then((response) => (response.ok ? response.json() : null))
            .then((status) => {
              if (status && typeof status.version === 'string' && status.version.trim() !== '') {
                this._state.version = status.version.trim();
              }
            })
            .catch(() => {});
    const update = fetch('/api/v1/update/status')
                       .then((response) => (response.ok ? response.json() : undefined))
                       .then((info) => {
                         if (info === undefined) return;
                         this._state.updateInfo = info;
                         // After a failure the next refresh relabels the button; a running apply
                         // keeps it.
                         if (!this._state.applying) this._state.buttonLabel = null;
                       })
                       .catch((error) => console.warn('[update] status fetch failed:', error));
    await Promise.all([version, update]);
  }

  _fill() {
    return this._button?.querySelector('.zelk-confirm-btn-fill') ?? null;
  }

  _progress(label, percent) {
    this._state.buttonLabel = label;
    if (percent !== undefined) this._percent = percent;
    this._fill()?.style.setProperty('--progress', `${this._percent}%`);
  }

  async _apply() {
    if (this._state.applying) return;
    const running = this._state.updateInfo?.current_version;
    this._state.statusHidden = true;
    this._state.applying = true;
    this._button.classList.remove('about-update-btn-error');
    this._button.classList.add('applying');
    this._progress('Updating…', 0);
    // The button empties its bar once its own confirmation settles; the progress comes back.
    setTimeout(() => this._fill()?.style.setProperty('--progress', `${this._percent}%`), 600);
    let failure = null;
    try {
      const response = await fetch('/api/v1/update/apply', {method: 'POST'});
      if (!response.ok) {
        const text = await response.text().catch(() => '');
        throw new Error(`HTTP ${response.status}${text ? `: ${text}` : ''}`);
      }
      await readJsonLines(response.body, (line) => {
        switch (line.phase) {
          case 'downloading': {
            const bytes = Number(line.bytes) || 0;
            const total = Number(line.total) || 0;
            const percent = total > 0 ? Math.max(0, Math.min(100, (bytes / total) * 100)) : 0;
            this._progress(
                total > 0 ? `Updating… ${megabytes(bytes)} / ${megabytes(total)} MB` :
                            `Updating… ${megabytes(bytes)} MB`,
                percent,
            );
            break;
          }
          case 'verifying':
            this._progress('Verifying signature…', 100);
            break;
          case 'staging':
            this._progress('Staging update…');
            break;
          case 'complete':
            this._progress('Restarting…');
            break;
          case 'error':
            failure = line.message ? String(line.message) : 'unknown error';
            break;
          default:
            break;
        }
      });
    } catch (error) {
      failure = error.message || String(error);
    }
    if (failure !== null) {
      this._button.classList.add('about-update-btn-error');
      this._button.classList.remove('applying');
      this._state.applying = false;
      this._progress(`Update failed: ${failure}`);
      return;
    }
    this._progress('Restarting…');
    await this._awaitRelaunch(running);
  }

  async _awaitRelaunch(runningVersion) {
    const started = Date.now();
    while (Date.now() - started < RELAUNCH_LIMIT_MS) {
      try {
        const response = await fetch('/api/v1/status', {cache: 'no-store'});
        if (response.ok) {
          const status = await response.json();
          if (status && status.version && status.version !== runningVersion) {
            window.location.reload();
            return;
          }
        }
      } catch {
        // The old process has left and the new one is not listening yet.
      }
      await sleep(RELAUNCH_POLL_MS);
    }
    this._progress('Restart took too long. Please relaunch zelkon-client manually.');
  }
}

if (!customElements.get('zelk-about')) customElements.define('zelk-about', ZelkAbout);
