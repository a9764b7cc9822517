// Embeds a PDF in a frame, where the browser's own viewer draws it.
import { elements } from '../../../zelk/elements.js';

export class ZelkPreviewPdf extends HTMLElement {
  constructor() {
    super();
    this._source = undefined;
  }

  connectedCallback() {
    if (this._source === undefined) {
      this.replaceChildren(elements.div.class('loading')('Loading PDF...').build(document));
    }
  }

  load() {
    const src = this.getAttribute('src');
    if (src === this._source) return;
    this._source = src;
    const { div, iframe } = elements;
    if (!src) {
      this.replaceChildren(div.class('preview-binary')('No source URL').build(document));
      return;
    }
    this.replaceChildren(iframe.src(src).title('PDF Preview')
      .style('width:100%;height:100%;border:none;border-radius:4px;background:#fff')().build(document));
  }
}

if (!customElements.get('zelk-preview-pdf')) customElements.define('zelk-preview-pdf', ZelkPreviewPdf);
