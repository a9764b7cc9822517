// Grid thumbnails: images and video frames painted into small canvases, so that a grid of
// large photos keeps no full-size bitmap. Methods of ZelkFileBrowserBase.
import { h, typeIconSvg } from './support.js';

// How long a video may take to give its metadata, and then to seek to the thumbnail's frame.
const VIDEO_WAIT_MS = 10000;
// Thumbnails fetched at once: below the browser's six connections to one server.
const THUMBNAILS_AT_ONCE = 4;

let scratch = null;

export class ThumbnailMethods {
  // A thumbnail is fetched only once its block of cards comes within a screen of the view, and
  // one not yet started when its block goes out of reach again waits for the next time: a grid
  // of thousands of pictures fetches and decodes those a user can reach, not the whole folder.
  _thumbnailWatcher(tab) {
    const listing = this._container(tab)?.querySelector('.tab-listing') || null;
    return new IntersectionObserver((changes) => {
      const view = tab._view;
      if (!view) return;
      for (const change of changes) {
        const block = change.target;
        if (change.isIntersecting && block.isConnected) {
          view.near.add(block);
          for (const box of block.querySelectorAll('.grid-card-thumbnail')) this._askThumbnail(tab, view, box);
        } else if (view.near.delete(block)) {
          this._thumbnailQueue = this._thumbnailQueue.filter((job) => {
            if (!block.contains(job.box)) return true;
            view.asked.delete(job.box);
            return false;
          });
        }
      }
      this._startThumbnails();
    }, { root: listing, rootMargin: '100% 0px' });
  }

  _askThumbnail(tab, view, box) {
    if (view.asked.has(box)) return;
    view.asked.add(box);
    this._thumbnailQueue.push({ tab, box });
  }

  // Queues the boxes the view built since the last call that are already near the view; the
  // others wait for their block to come near.
  _loadThumbnails(tab) {
    const view = tab._view;
    if (!view) return;
    for (const box of view.unpainted.splice(0)) {
      if (view.near.has(box.parentNode?.parentNode)) this._askThumbnail(tab, view, box);
    }
    this._startThumbnails();
  }

  // A few thumbnails are fetched at a time, so that the listing's own page requests are not
  // queued behind a whole folder of pictures; boxes gone from the page meanwhile are dropped.
  _startThumbnails() {
    while (this._thumbnailsRunning < THUMBNAILS_AT_ONCE && this._thumbnailQueue.length) {
      const { tab, box } = this._thumbnailQueue.shift();
      if (!box.isConnected) continue;
      this._thumbnailsRunning += 1;
      const path = box.dataset.thumbPath;
      const drawn = box.dataset.thumbType === 'video'
        ? this._videoThumbnail(tab, box, path) : this._imageThumbnail(tab, box, path);
      drawn.finally(() => {
        this._thumbnailsRunning -= 1;
        this._startThumbnails();
      });
    }
  }

  // Thumbnails of a tab that has moved to another folder or closed are no longer fetched.
  _releaseThumbnails(tab) {
    this._thumbnailQueue = this._thumbnailQueue.filter((job) => job.tab !== tab);
  }

  // The source is drawn at the box's pixels into the scratch canvas whose bitmap the shown canvas
  // then takes over: no 2D context stays with the thumbnail, nor a recorded draw that still
  // refers to the full-size picture, so a thumbnail costs its small bitmap and no more. The one
  // scratch canvas serves every thumbnail, so that no context per picture is left to the
  // collector.
  _thumbCanvas(box, source, sourceWidth, sourceHeight) {
    const ratio = window.devicePixelRatio || 1;
    const boxWidth = Math.max(1, box.clientWidth || 140);
    const boxHeight = Math.max(1, box.clientHeight || 100);
    const scale = Math.min(1, (boxWidth * ratio) / sourceWidth, (boxHeight * ratio) / sourceHeight);
    const width = Math.max(1, Math.round(sourceWidth * scale));
    const height = Math.max(1, Math.round(sourceHeight * scale));
    scratch ??= new OffscreenCanvas(width, height);
    scratch.width = width;
    scratch.height = height;
    const context = scratch.getContext('2d');
    context.imageSmoothingQuality = 'medium';
    context.drawImage(source, 0, 0, width, height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    canvas.style.width = `${width / ratio}px`;
    canvas.style.height = `${height / ratio}px`;
    canvas.getContext('bitmaprenderer').transferFromImageBitmap(scratch.transferToImageBitmap());
    return canvas;
  }

  // The picture is read from what getPreviewSrc gives (a subclass may fetch the bytes first and
  // hand over an object URL, released here once read) and kept only as the canvas.
  async _imageThumbnail(tab, box, path) {
    let src = null;
    try {
      src = await this.getPreviewSrc(path, 'image/*', true);
      const response = await fetch(src);
      if (!response.ok) return;
      const picture = await response.blob();
      if (src.startsWith('blob:')) URL.revokeObjectURL(src);
      src = null;
      const bitmap = await createImageBitmap(picture);
      const current = this._thumbBox(tab, path);
      if (current) current.replaceChildren(this._thumbCanvas(current, bitmap, bitmap.width, bitmap.height));
      bitmap.close();
    } catch {
      // the placeholder stays
    } finally {
      if (src?.startsWith('blob:')) URL.revokeObjectURL(src);
    }
  }

  // The box of the path in what the tab shows now (the grid may have been rebuilt meanwhile),
  // when it is still unpainted.
  _thumbBox(tab, path) {
    const box = tab._view?.thumbs.get(path);
    return box && box.isConnected && !box.querySelector('canvas') ? box : null;
  }

  async _videoThumbnail(tab, box, path) {
    const video = document.createElement('video');
    const waitFor = (event) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${event} timed out`)), VIDEO_WAIT_MS);
      video.addEventListener(event, () => { clearTimeout(timer); resolve(); }, { once: true });
      video.addEventListener('error', () => { clearTimeout(timer); reject(new Error('video error')); }, { once: true });
    });
    try {
      video.muted = true;
      video.crossOrigin = 'anonymous';
      video.preload = 'metadata';
      let src = this.fileUrl(path);
      if (window.AUTH?.token) src += `?token=${encodeURIComponent(window.AUTH.token)}`;
      const metadata = waitFor('loadedmetadata');
      video.src = src;
      await metadata;
      const d = video.duration;
      const at = d < 2 ? 0 : d < 10 ? 1 : Math.min(90, d * 0.15);
      const seeked = waitFor('seeked');
      video.currentTime = at;
      await seeked;
      const current = this._thumbBox(tab, path);
      if (current) {
        current.replaceChildren(this._thumbCanvas(current, video, video.videoWidth || 1, video.videoHeight || 1),
          h('div', { class: 'grid-card-play-overlay', 'aria-hidden': 'true' }, '\u25B6'));
      }
    } catch {
      const current = this._thumbBox(tab, path);
      if (current) {
        const icon = h('div', { class: 'grid-card-icon', 'aria-hidden': 'true' });
        icon.append(typeIconSvg('video'));
        current.replaceWith(icon);
      }
    } finally {
      video.removeAttribute('src');
      video.load();
    }
  }
}
