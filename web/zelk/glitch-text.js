// glitchTextTransform: turns an element's text into another, each position flickering through
// random characters before it settles.

const STYLE_ID = 'zelk-glitch-text-styles';
const NO_BREAK_SPACE = '\u00a0';
const POP_MS = 180;

const DEFAULTS = {
  staggerMaxMs: 800,
  minDurationMs: 250,
  maxDurationMs: 1200,
  flickerCount: 4,
  flickerIntervalMs: 60,
  chars: 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%&*+=<>?',
  onComplete: null,
};

const STYLES = `
.zelk-glitch-char {
  display: inline-block;
  white-space: pre;
  transition: opacity 0.15s;
}
.zelk-glitch-char[data-empty="1"] {
  opacity: 0;
}
.zelk-glitch-char--popping {
  color: var(--accent, #f97316);
  animation: zelk-glitch-char-pop 240ms ease-out;
}
@keyframes zelk-glitch-char-pop {
  35% {
    transform: translateY(-3px) scale(1.2);
  }
  100% {
    transform: none;
  }
}
@media (prefers-reduced-motion: reduce) {
  .zelk-glitch-char,
  .zelk-glitch-char--popping {
    color: inherit;
    animation: none;
    transition: none;
  }
}
`;

function injectStyles(doc) {
  if (doc.getElementById(STYLE_ID)) return;
  const style = doc.createElement('style');
  style.id = STYLE_ID;
  style.textContent = STYLES;
  (doc.head ?? doc.documentElement).appendChild(style);
}

function settledController() {
  return {promise: Promise.resolve(), cancel() {}, finish() {}};
}

const between = (low, high) => low + Math.random() * (high - low);
const pick = (chars) => chars[Math.floor(Math.random() * chars.length)];

export function glitchTextTransform(element, target, options = {}) {
  const settings = {...DEFAULTS, ...options};
  const onComplete = typeof settings.onComplete === 'function' ? settings.onComplete : null;
  if (!element || typeof target !== 'string') {
    onComplete?.();
    return settledController();
  }
  const doc = element.ownerDocument;
  injectStyles(doc);
  const source = element.textContent ?? '';
  const view = doc.defaultView;
  const reduced = view?.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  if (source === target || reduced) {
    element.__zelkGlitchController?.cancel();
    element.textContent = target;
    onComplete?.();
    return settledController();
  }
  element.__zelkGlitchController?.cancel();

  const timers = new Set();
  const later = (ms, step) => {
    const id = setTimeout(() => {
      timers.delete(id);
      step();
    }, ms);
    timers.add(id);
  };
  let done = false;
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  const stopTimers = () => {
    for (const id of timers) clearTimeout(id);
    timers.clear();
  };

  element.textContent = '';
  const length = Math.max(source.length, target.length);
  const records = [];
  for (let i = 0; i < length; i++) {
    const span = doc.createElement('span');
    span.className = 'zelk-glitch-char';
    if (i < source.length) {
      span.textContent = source[i];
    } else {
      span.textContent = NO_BREAK_SPACE;
      span.dataset.empty = '1';
    }
    element.appendChild(span);
    records.push({
      span,
      target: i < target.length ? target[i] : '',
      delay: between(0, settings.staggerMaxMs),
      flickers: Math.max(1, settings.flickerCount + Math.floor(Math.random() * 3) - 1),
      duration: between(settings.minDurationMs, settings.maxDurationMs),
    });
  }

  let unsettled = records.length;
  const complete = () => {
    if (done) return;
    done = true;
    stopTimers();
    element.textContent = target;
    if (element.__zelkGlitchController === controller) delete element.__zelkGlitchController;
    onComplete?.();
    resolve();
  };

  for (const record of records) {
    later(record.delay, () => {
      const {span} = record;
      span.classList.add('zelk-glitch-char--popping');
      if (record.target !== '') span.dataset.empty = '';
      const interval = Math.max(20, record.duration / (record.flickers + 1));
      const pause = Math.max(settings.flickerIntervalMs, interval);
      let ticks = 0;
      const tick = () => {
        ticks++;
        if (ticks <= record.flickers) {
          span.textContent = pick(settings.chars);
          later(pause, tick);
          return;
        }
        if (record.target === '') {
          span.textContent = NO_BREAK_SPACE;
          span.dataset.empty = '1';
        } else {
          span.textContent = record.target;
        }
        later(POP_MS, () => span.classList.remove('zelk-glitch-char--popping'));
        unsettled--;
        if (unsettled === 0) complete();
      };
      later(pause, tick);
    });
  }

  const controller = {
    promise,
    cancel() {
      if (done) return;
      done = true;
      stopTimers();
      if (element.__zelkGlitchController === controller) delete element.__zelkGlitchController;
      resolve();
    },
    finish() {
      complete();
    },
  };
  element.__zelkGlitchController = controller;
  if (records.length === 0) complete();
  return controller;
}
