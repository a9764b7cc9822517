// The portal's access to its database server's web API: one base URL per page, the bearer token
// kept in localStorage (read on every use, so every tab of the origin signs in and out at once)
// and a fetch wrapper that adds the token and signs the page out on 401.
const TOKEN_KEY = 'zelkon_token';

let baseUrl = '';

export function getBaseUrl() {
  return baseUrl;
}

export function setBaseUrl(url) {
  baseUrl = String(url ?? '').replace(/\/+$/, '');
}

function storage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export const AUTH = {
  get token() {
    return storage()?.getItem(TOKEN_KEY) ?? null;
  },
  setToken(jwt) {
    storage()?.setItem(TOKEN_KEY, jwt);
  },
  clear() {
    storage()?.removeItem(TOKEN_KEY);
  },
  headers() {
    const token = this.token;
    return token ? { Authorization: `Bearer ${token}` } : {};
  },
};

function plainHeaders(headers) {
  if (!headers) return {};
  if (typeof Headers !== 'undefined' && headers instanceof Headers) return Object.fromEntries(headers.entries());
  if (Array.isArray(headers)) return Object.fromEntries(headers);
  return { ...headers };
}

export async function api(path, options = {}) {
  const callerHeaders = plainHeaders(options.headers);
  // A caller's Authorization wins over the stored token whatever the case of its name.
  const own = Object.keys(callerHeaders).some((name) => name.toLowerCase() === 'authorization');
  const headers = { ...(own ? {} : AUTH.headers()), ...callerHeaders };
  const response = await fetch(baseUrl + path, { ...options, headers });
  if (response.status === 401) {
    AUTH.clear();
    globalThis.dispatchEvent?.(new Event('zelkon:unauthorized'));
    throw new Error('Unauthorized');
  }
  return response;
}
