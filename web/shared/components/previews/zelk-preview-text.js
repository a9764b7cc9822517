// Shows a text file, at most its first 50,000 characters, and Markdown as a small rendering made
// of a fixed set of plain elements.
import { elements } from '../../../zelk/elements.js';
import { isMarkdown, renderMarkdown } from './markdown.js';

export const TEXT_PREVIEW_LIMIT = 50000;

export class ZelkPreviewText extends HTMLElement {
  constructor() {
    super();
    this._source = undefined;
  }

  connectedCallback() {
    if (this._source === undefined) this._show(elements.div.class('loading')('Loading preview...'));
  }

  _show(definition) {
    this.replaceChildren(definition.build(document));
  }

  async load() {
    const src = this.getAttribute('src');
    if (src === this._source) return;
    this._source = src;
    const { div, pre, code } = elements;
    if (!src) {
      this._show(div.class('preview-binary')('No source URL'));
      return;
    }
    this._show(div.class('loading')('Loading preview...'));
    let text;
    try {
      const response = await fetch(src);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      text = await response.text();
    } catch (error) {
      if (this._source === src) this._show(div.class('preview-binary')(`Failed to load preview: ${error.message}`));
      return;
    }
    // An answer to an earlier source that arrives late is dropped.
    if (this._source !== src) return;
    const kept = text.slice(0, TEXT_PREVIEW_LIMIT);
    const filename = this.getAttribute('filename') || '';
    const contentType = this.getAttribute('content-type') || 'text/plain';
    if (isMarkdown(filename, contentType)) {
      const box = div.class('preview-markdown')().build(document);
      // Markup of our own: the text was escaped before any element was added.
      box.innerHTML = renderMarkdown(kept);
      this.replaceChildren(box);
    } else {
      this._show(pre.class('preview-text')(code(kept)));
    }
  }
}

if (!customElements.get('zelk-preview-text')) customElements.define('zelk-preview-text', ZelkPreviewText);
