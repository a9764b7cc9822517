// Plays a video file by its URL with the browser's own controls; nothing starts by itself.
import { elements } from '../../../zelk/elements.js';

export class ZelkMediaPreview extends HTMLElement {
  static mediaTag = 'video';

  connectedCallback() {
    this._media = this._buildMedia();
    this.replaceChildren(this._media);
  }

  _buildMedia() {
    const tag = this.constructor.mediaTag;
    return elements[tag].controls('').class('preview-media')().build(document);
  }

  load() {
    if (!this._media || !this.contains(this._media)) {
      this._media = this._buildMedia();
      this.replaceChildren(this._media);
    }
    this._media.src = this.getAttribute('src') || '';
    this._media.load();
  }
}

export class ZelkPreviewVideo extends ZelkMediaPreview {
  static mediaTag = 'video';
}

if (!customElements.get('zelk-preview-video')) customElements.define('zelk-preview-video', ZelkPreviewVideo);
