// How names that come from outside (file names, user and group names) are shown: the
// characters that reorder text are made visible, and listing entries that would act on
// another path than the one they show are left out.

// Text-direction controls: embeddings, overrides, isolates and the marks. In a name they turn
// "inv\u202Etxt.exe" into what reads as "invexe.txt".
const BIDI_CONTROL = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;
const BIDI_CONTROLS = new RegExp(BIDI_CONTROL.source, 'g');

const codePoint = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

export function hasBidiControls(name) {
  return BIDI_CONTROL.test(String(name ?? ''));
}

// The name with each direction control shown as a marker ("inv[U+202E]txt.exe"), so the
// characters appear in the order they really have.
export function shownName(name) {
  return String(name ?? '').replace(BIDI_CONTROLS, (c) => `[${codePoint(c)}]`);
}

// The tooltip of a shown name: the name itself, or for a marked one what the marker means and
// the name's real characters written as escapes ("inv\u202Etxt.exe").
export function nameTitle(name) {
  const text = String(name ?? '');
  if (!hasBidiControls(text)) return text;
  const escaped = text.replace(BIDI_CONTROLS, (c) => `\\u${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
  return `${escaped} (this name holds characters that reverse how text reads)`;
}

// Writes `name` into `element` as text, marked (class "name-marked", the real name in the
// title) when it holds direction controls.
export function showName(element, name, text = shownName(name)) {
  element.textContent = text;
  const marked = hasBidiControls(name);
  element.classList.toggle('name-marked', marked);
  if (marked) element.title = nameTitle(name);
  return element;
}

// A listing entry whose name holds "/" or is "." or ".." is not one file of this folder: shown,
// every action on it would reach a nested path or the folder itself.
export function isListableName(name) {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !name.includes('/');
}

// The entries that can be shown; those left out are reported in one warning for the lot.
export function listableEntries(entries, where = 'this folder') {
  const kept = entries.filter((entry) => isListableName(entry?.name));
  const dropped = entries.length - kept.length;
  if (dropped > 0) {
    console.warn(`Left ${dropped} entr${dropped === 1 ? 'y' : 'ies'} out of the listing of ${where}: `
      + 'a name that is empty, "." or "..", or holds "/" names no file of the folder.');
  }
  return kept;
}
