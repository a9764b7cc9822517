// Escaping and formatting helpers of the web interface, the short feedback flash of a button, and
// a task of its own for the next slice of a long list. The same file is served as zelk/utils.js
// and shared/utils.js; the only state it holds, the queue of `nextTask`, works as well twice.

const EM_DASH = '\u2014';

// The browser's own serialisation of a text node. For element content only: an attribute value
// is set with setAttribute or a builder, never written into markup.
export function escapeHtml(text) {
  return String(text ?? '')
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/\u00a0/g, '&nbsp;');
}

export function escapeAttr(text) {
  return String(text ?? '')
      .replace(/&/g, '&amp;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;');
}

// Divides by 1024 step by step rather than taking a logarithm, whose rounding put exact powers
// of 1024 one unit too low.
function scaled(amount, units) {
  let index = 0;
  let value = amount;
  while (value >= 1024 && index < units.length - 1) {
    value /= 1024;
    index++;
  }
  return `${Math.round(value * 10) / 10} ${units[index]}`;
}

export function formatBytes(bytes) {
  const amount = Number(bytes);
  if (amount === 0) return '0 B';
  return scaled(amount, ['B', 'KB', 'MB', 'GB', 'TB']);
}

// One formatter for every number: `toLocaleString` builds a new one on each call, which was most
// of a statistics poll's time. It is made on first use: making it loads the locale's data, which
// held up the start of every page that imports these helpers.
let numberFormat = null;

export function formatNumber(value) {
  numberFormat ??= new Intl.NumberFormat();
  return numberFormat.format(Number(value));
}

export function formatRate(value) {
  if (value == null) return EM_DASH;
  const number = Number(value);
  if (number < 10) return number.toFixed(2);
  return formatNumber(Math.round(number));
}

export function formatBytesRate(bytesPerSecond) {
  if (bytesPerSecond == null || Number(bytesPerSecond) === 0) return '0 B/s';
  return scaled(Number(bytesPerSecond), ['B/s', 'KB/s', 'MB/s', 'GB/s']);
}

export function formatPercent(value) {
  if (value == null) return EM_DASH;
  return `${Number(value).toFixed(1)}%`;
}

export function formatUptime(totalSeconds) {
  if (totalSeconds == null) return EM_DASH;
  // A server's answer may hold anything here: what is no count of seconds shows as unknown
  // rather than "NaNs".
  const s = typeof totalSeconds === 'number' || (typeof totalSeconds === 'string' && totalSeconds.trim() !== '')
    ? Number(totalSeconds) : NaN;
  if (!Number.isFinite(s) || s < 0) return EM_DASH;
  const days = Math.floor(s / 86400);
  const hours = Math.floor((s % 86400) / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = Math.floor(s % 60);
  if (days > 0) return `${days}d ${hours}h ${minutes}m`;
  if (hours > 0) return `${hours}h ${minutes}m ${seconds}s`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

export function formatDate(value) {
  if (!value) return EM_DASH;
  const date = new Date(value);
  // A value that names no date shows the dash rather than "NaN/NaN/NaN".
  if (Number.isNaN(date.getTime())) return EM_DASH;
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}/${pad(date.getMonth() + 1)}/${pad(date.getDate())} ` +
      `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function flashButton(button, success, label, duration = 5000) {
  if (!button) return;
  const text = button.textContent;
  const background = button.style.background;
  const color = button.style.color;
  button.textContent = label || (success ? 'Saved!' : 'Error');
  button.style.background = success ? 'var(--success, #2ea043)' : 'var(--danger, #da3633)';
  // Dark text on the success colour, where white reached only 2.5:1.
  button.style.color = success ? 'var(--text-on-accent, #0d1117)' : '#fff';
  setTimeout(() => {
    button.textContent = text;
    button.style.background = background;
    button.style.color = color;
  }, duration);
}

// Runs a function in a task of its own after the ones already queued (input included), without
// the clamping that nested timers get. The channel is made on first use: in node, where these
// helpers are tested, a listening port would keep the process alive.
let taskChannel = null;
const taskQueue = [];

export function nextTask(fn) {
  if (typeof MessageChannel !== 'function') {
    setTimeout(fn, 0);
    return;
  }
  if (taskChannel === null) {
    taskChannel = new MessageChannel();
    taskChannel.port1.onmessage = () => taskQueue.shift()?.();
  }
  taskQueue.push(fn);
  taskChannel.port2.postMessage(null);
}
