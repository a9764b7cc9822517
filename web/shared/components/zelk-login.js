// zelk-login: exchanges an API key for a token. The portal's application swaps the view on
// `zelkon:authenticated`, so the form is left as it is after a success.
import { AUTH, getBaseUrl } from '../api.js';

export async function signIn(apiKey, { base = getBaseUrl(), fetchImpl = fetch } = {}) {
  const response = await fetchImpl(`${base}/auth/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ api_key: apiKey }),
  });
  if (response.status < 200 || response.status > 299) {
    // "Sign in failed: {the server's text}": its error member, else its plain words.
    const text = (await response.text().catch(() => '')).trim();
    let reason = text;
    try {
      const error = JSON.parse(text)?.error;
      if (typeof error === 'string' && error) reason = error;
    } catch {
      // plain text
    }
    throw new Error(`Sign in failed: ${reason || `HTTP ${response.status}`}`);
  }
  const { token } = await response.json();
  if (typeof token !== 'string' || !token) throw new Error('Authentication failed: no token in the answer');
  return token;
}

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text != null) node.textContent = text;
  return node;
}

export class ZelkLogin extends HTMLElement {
  constructor() {
    super();
    this._form = null;
  }

  connectedCallback() {
    if (this._form) return;
    const wrap = make('div', 'login-wrap');
    const card = make('div', 'login-card');
    const error = make('div', 'login-error');
    error.setAttribute('role', 'alert');
    const form = make('form', 'login-form');
    const label = make('label', 'form-label', 'API Key');
    label.htmlFor = 'zelk-login-api-key';
    const input = make('input', 'form-input');
    Object.assign(input, { type: 'password', id: 'zelk-login-api-key', placeholder: 'Enter your API key', required: true });
    input.autocomplete = 'off';
    const submit = make('button', 'button button-primary', 'Login');
    submit.type = 'submit';
    submit.style.width = '100%';
    form.append(label, input, submit);
    card.append(make('h1', 'login-title', 'Sign in to Zelkon'), error, form);
    wrap.append(card);
    this.append(wrap);
    this._form = form;
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this._submit(input, submit, error);
    });
  }

  disconnectedCallback() {
    this._form?.closest('.login-wrap')?.remove();
    this._form = null;
  }

  async _submit(input, submit, error) {
    error.replaceChildren();
    submit.disabled = true;
    submit.textContent = 'Signing in...';
    try {
      AUTH.setToken(await signIn(input.value));
      window.dispatchEvent(new Event('zelkon:authenticated'));
    } catch (failure) {
      // The server's text is shown as text only.
      error.append(make('div', 'alert alert-error', failure?.message || String(failure)));
      submit.disabled = false;
      submit.textContent = 'Login';
    }
  }
}

if (!customElements.get('zelk-login')) customElements.define('zelk-login', ZelkLogin);
