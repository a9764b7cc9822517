// The preview of a file the page has no view for: a card with its name, type and size.
import { formatBytes } from '../../utils.js';
import { fileCard } from './zelk-preview-file-card.js';

export class ZelkPreviewDefault extends HTMLElement {
  connectedCallback() {
    this.replaceChildren(fileCard('', '', ''));
  }

  load() {
    const size = parseInt(this.getAttribute('size') || '0', 10) || 0;
    this.replaceChildren(fileCard(
      this.getAttribute('filename') || 'Unknown',
      this.getAttribute('content-type') || 'application/octet-stream',
      formatBytes(size)));
  }
}

if (!customElements.get('zelk-preview-default')) customElements.define('zelk-preview-default', ZelkPreviewDefault);
