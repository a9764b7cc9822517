// Plays an audio file by its URL with the browser's own controls; nothing starts by itself.
import { ZelkMediaPreview } from './zelk-preview-video.js';

export class ZelkPreviewAudio extends ZelkMediaPreview {
  static mediaTag = 'audio';
}

if (!customElements.get('zelk-preview-audio')) customElements.define('zelk-preview-audio', ZelkPreviewAudio);
