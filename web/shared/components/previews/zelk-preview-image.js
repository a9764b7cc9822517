// Shows an image by its URL; one the browser cannot draw becomes the file card.
import { elements } from '../../../zelk/elements.js';
import { formatBytes } from '../../utils.js';
import { fileCard } from './zelk-preview-file-card.js';

export class ZelkPreviewImage extends HTMLElement {
  connectedCallback() {
    this._image = this._buildImage();
    this.replaceChildren(this._image);
  }

  _buildImage() {
    return elements.img.class('preview-image').loading('lazy')().build(document);
  }

  load() {
    if (!this._image || !this.contains(this._image)) {
      this._image = this._buildImage();
      this.replaceChildren(this._image);
    }
    const image = this._image;
    image.onerror = () => {
      if (this._image !== image) return;
      const size = parseInt(this.getAttribute('size') || '0', 10) || 0;
      this._image = null;
      this.replaceChildren(fileCard(
        this.getAttribute('filename') || 'Unknown',
        this.getAttribute('content-type') || 'image/*',
        size > 0 ? formatBytes(size) : ''));
    };
    image.alt = this.getAttribute('filename') || '';
    image.src = this.getAttribute('src') || '';
  }
}

if (!customElements.get('zelk-preview-image')) customElements.define('zelk-preview-image', ZelkPreviewImage);
