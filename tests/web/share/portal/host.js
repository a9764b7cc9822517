// The portal application as the tests need it, in the smallest form: window.api and
// window.AUTH from the kit's own api.js, the page's toasts, and a choice between the sign-in and
// one portal page (?page=keys or ?page=files). ?share=FLAGS makes it a share-link session whose
// target is ?path=. Who is signed in is read from the token's claims.
import { AUTH, api } from '/static/shared/api.js';
import { showToast } from '/static/zelk/components/zelk-toast.js';

const params = new URLSearchParams(window.location.search);

function claims() {
  try {
    const part = (AUTH.token ?? '').split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part));
  } catch {
    return {};
  }
}

AUTH.currentUserId = () => claims().sub ?? null;
AUTH._isShareSession = params.has('share');
AUTH._sharePermissions = params.get('share') || null;
window.api = api;
window.AUTH = AUTH;

// Every toast is kept for the tests and shown as the portal shows it.
window.__toasts = [];
window.zelkToast = (message, type = 'info') => {
  window.__toasts.push({ message, type });
  showToast(message, type);
};

const root = document.getElementById('portal');

async function show() {
  if (!AUTH.token) {
    await import('/static/shared/components/zelk-login.js');
    root.replaceChildren(document.createElement('zelk-login'));
    return;
  }
  if (params.get('page') === 'files') {
    await import('/static/shared/components/zelk-file-browser-portal.js');
    root.replaceChildren(document.createElement('zelk-file-browser-portal'));
  } else {
    await import('/static/shared/components/zelk-keys-page.js');
    const page = document.createElement('zelk-keys');
    page.currentKeyId = claims().key_id || null;
    root.replaceChildren(page);
  }
}

window.addEventListener('zelkon:authenticated', show);
window.addEventListener('zelkon:unauthorized', show);
window.portalReady = show();
