// The configuration folder's editors: Add Index, Add Parser and CORS Config, each a dialog that
// reads the folder's JSON file, adds to it and writes it back. Methods of ZelkFileBrowserBase.
import { dirOf, h, messageOf, toast } from './support.js';

const INDEX_TYPES = ['string', 'u64', 'i64', 'f64', 'bool', 'timestamp', 'trigram', 'phonetic'];

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function splitList(text) {
  return text.split(',').map((part) => part.trim()).filter(Boolean);
}

export class ConfigEditorMethods {
  _configButtons(tab) {
    const bar = h('div', { class: 'config-actions-bar' });
    for (const [action, label] of [['add-index', 'Add Index'], ['add-parser', 'Add Parser'], ['cors-config', 'CORS Config']]) {
      const button = h('button', { type: 'button', class: 'secondary small config-action-btn', 'data-action': action }, label);
      button.addEventListener('click', () => this._openConfigEditor(tab, action));
      bar.append(button);
    }
    return bar;
  }

  // The file's text, or null when it does not exist; any other failure throws, so that an
  // unreadable file is never replaced by an empty one.
  async _readConfig(path) {
    return this.readFile(path);
  }

  _openConfigEditor(tab, action) {
    const dir = dirOf(tab);
    const field = (label, control) => h('div', { class: 'modal-field-group' },
      h('label', { class: 'modal-field-label', for: control.id }, label), control);
    const input = (id, attrs = {}) => h('input', { type: 'text', class: 'modal-field-input', id, ...attrs });
    let title;
    let saveLabel;
    let fields;
    let save;
    let first;
    let enterSaves = true;
    if (action === 'add-index') {
      title = 'Add Index';
      saveLabel = 'Add Index';
      const name = first = input('config-index-name', { placeholder: 'e.g. email' });
      const type = h('select', { class: 'modal-field-input', id: 'config-index-type' },
        ...INDEX_TYPES.map((t) => h('option', { value: t }, t)));
      const min = input('config-index-min', { type: 'number' });
      const max = input('config-index-max', { type: 'number' });
      fields = [field('Field Name', name), field('Index Type', type),
        field('Min Value (optional, numeric types)', min), field('Max Value (optional, numeric types)', max)];
      save = async () => {
        const fieldName = name.value.trim();
        if (!fieldName) return false;
        const entry = { name: fieldName, type: type.value };
        if (min.value.trim() !== '') entry.min = Number(min.value);
        if (max.value.trim() !== '') entry.max = Number(max.value);
        try {
          const text = await this._readConfig(`${dir}/indexes.json`);
          let doc = text === null ? null : parseJson(text);
          if (!doc || typeof doc !== 'object' || Array.isArray(doc)) doc = { indexes: [] };
          if (!Array.isArray(doc.indexes)) doc.indexes = [];
          doc.indexes.push(entry);
          await this.upload(`${dir}/indexes.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast(`Index "${fieldName}" added`, 'success');
          return true;
        } catch (error) {
          toast(`Failed to save index: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    } else if (action === 'add-parser') {
      title = 'Add Parser';
      saveLabel = 'Add Parser';
      const type = first = input('config-parser-type', { placeholder: 'e.g. application/pdf' });
      const path = input('config-parser-path', { placeholder: 'e.g. /parsers/pdf' });
      fields = [field('Content Type', type), field('Parser Path', path)];
      save = async () => {
        const contentType = type.value.trim();
        const parser = path.value.trim();
        if (!contentType || !parser) return false;
        try {
          const text = await this._readConfig(`${dir}/parsers.json`);
          let doc = text === null ? null : parseJson(text);
          if (!doc || typeof doc !== 'object' || Array.isArray(doc)) doc = {};
          doc[contentType] = parser;
          await this.upload(`${dir}/parsers.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast(`Parser for "${contentType}" added`, 'success');
          return true;
        } catch (error) {
          toast(`Failed to save parser: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    } else {
      title = 'CORS Config';
      saveLabel = 'Save CORS';
      enterSaves = false;
      const origins = first = input('config-cors-origins', { placeholder: 'https://app.example.com, https://admin.example.com' });
      const methods = input('config-cors-methods', { value: 'GET,POST,PUT,DELETE' });
      const headers = input('config-cors-headers', { value: 'Content-Type,Authorization' });
      fields = [field('Origins (comma-separated)', origins), field('Methods (comma-separated)', methods),
        field('Headers (comma-separated)', headers)];
      this._readConfig(`${dir}/cors.json`).then((text) => {
        const doc = text === null ? null : parseJson(text);
        if (!doc) return;
        for (const [key, control] of [['origins', origins], ['methods', methods], ['headers', headers]]) {
          if (Array.isArray(doc[key])) control.value = doc[key].join(', ');
          else if (typeof doc[key] === 'string') control.value = doc[key];
        }
      }).catch(() => {});
      save = async () => {
        if (!origins.value.trim()) return false;
        const doc = { origins: splitList(origins.value), methods: splitList(methods.value), headers: splitList(headers.value) };
        try {
          await this.upload(`${dir}/cors.json`, JSON.stringify(doc, null, 2), 'application/json');
          toast('CORS config saved', 'success');
          return true;
        } catch (error) {
          toast(`Failed to save CORS config: ${messageOf(error)}`, 'error');
          return null;
        }
      };
    }
    const modal = this._modal(title);
    const cancel = h('button', { type: 'button', class: 'secondary small modal-cancel' }, 'Cancel');
    const saveButton = h('button', { type: 'button', class: 'primary small modal-save' }, saveLabel);
    modal.append(...fields, h('div', { class: 'modal-footer-actions' }, cancel, saveButton));
    let removed = false;
    const remove = () => {
      if (removed) return;
      removed = true;
      modal.remove();
    };
    const submit = async () => {
      if ((await save()) === true) {
        remove();
        this._fetchListing(tab);
      }
    };
    return this._showForm(modal, { submitButton: saveButton, cancel, submit, remove, field: first, enterSubmits: enterSaves });
  }
}
