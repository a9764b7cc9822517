// Grid thumbnails: images and video frames scaled to their box and kept as small encoded
// pictures, so that a grid of large photos keeps no full-size bitmap. Methods of
// ZelkFileBrowserBase.
import { h, iconSvg, typeIconSvg } from './support.js';

// How long a video may take to give its metadata, and then to seek to the thumbnail's frame.
const VIDEO_WAIT_MS = 10000;
// Thumbnails fetched at once: below the browser's six connections to one server.
const THUMBNAILS_AT_ONCE = 4;

// Thumbnails are kept encoded: WebP keeps transparency, and at this quality a 140 x 100
// thumbnail takes a few kilobytes.
const THUMB_TYPE = 'image/webp';
const THUMB_QUALITY = 0.85;

// Painted thumbnails this many screens or more from the view give back their pixels.
const KEEP_SCREENS = 3;

let scratch = null;

function isSvgName(path) {
  return /\.svg$/i.test(path);
}

// A thumbnail box before its picture is painted, and after it is given back.
export function thumbnailPlaceholder() {
  return h('div', { class: 'grid-card-loading', 'aria-hidden': 'true' }, iconSvg('image', 40));
}

export class ThumbnailMethods {
  // A thumbnail is fetched only once its block of cards comes within a screen of the view, and
  // one not yet started when its block goes out of reach again waits for the next time: a grid
  // of thousands of pictures fetches and decodes those a user can reach, not the whole folder.
  // A block further than KEEP_SCREENS screens from the view gives its pictures back to their
  // placeholders; the small encoded pictures stay with the view and are shown again, with no
  // fetch, when the block comes near once more. The two watchers serve as one.
  _thumbnailWatcher(tab) {
    const root = this._container(tab)?.querySelector('.tab-listing') || null;
    const near = new IntersectionObserver((changes) => {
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
    }, { root, rootMargin: '100% 0px' });
    const far = new IntersectionObserver((changes) => {
      const view = tab._view;
      if (!view) return;
      for (const change of changes) {
        if (!change.isIntersecting) this._giveBackThumbnails(view, change.target);
      }
    }, { root, rootMargin: `${KEEP_SCREENS * 100}% 0px` });
    return {
      observe(block) {
        near.observe(block);
        far.observe(block);
      },
      unobserve(block) {
        near.unobserve(block);
        far.unobserve(block);
      },
      disconnect() {
        near.disconnect();
        far.disconnect();
      },
    };
  }

  _giveBackThumbnails(view, block) {
    for (const img of block.querySelectorAll('.grid-card-thumbnail > img')) {
      const box = img.parentNode;
      box.replaceChildren(thumbnailPlaceholder());
      view.asked.delete(box);
    }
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
      if (view.near.has(box.closest('.file-grid-block'))) this._askThumbnail(tab, view, box);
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
      const kept = tab._view?.pictures.get(path);
      const drawn = kept ? this._paintThumbnail(tab, path, kept)
        : box.dataset.thumbType === 'video' ? this._videoThumbnail(tab, box, path) : this._imageThumbnail(tab, box, path);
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

  // The source is drawn at the box's pixels into the one scratch canvas and encoded again as a
  // small WebP: a thumbnail keeps a few kilobytes of encoded picture, shown by an <img> whose
  // pixels the browser decodes while it is painted, in a cache it may empty, rather than held for
  // good by a canvas and again by the compositor's copy of it. Neither a 2D context nor the
  // full-size picture stays with the thumbnail.
  async _encodeThumbnail(box, source, sourceWidth, sourceHeight, video) {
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
    // The encoder takes its copy of the pixels at once: the scratch canvas is free for the next.
    const blob = await scratch.convertToBlob({ type: THUMB_TYPE, quality: THUMB_QUALITY });
    return { blob, width: width / ratio, height: height / ratio, video };
  }

  // Shows an encoded thumbnail in its box, if the box is still there and unpainted, and keeps it
  // with the view for the next time the box comes near.
  async _paintThumbnail(tab, path, picture) {
    const img = document.createElement('img');
    img.alt = '';
    img.width = Math.round(picture.width);
    img.height = Math.round(picture.height);
    const url = URL.createObjectURL(picture.blob);
    try {
      img.src = url;
      await img.decode();
    } finally {
      // The element holds the picture it read; the URL would hold the blob for the page's life.
      URL.revokeObjectURL(url);
    }
    const box = this._thumbBox(tab, path);
    if (!box) return;
    tab._view.pictures.set(path, picture);
    box.replaceChildren(img);
    if (picture.video) box.append(h('div', { class: 'grid-card-play-overlay', 'aria-hidden': 'true' }, '\u25B6'));
  }

  // The picture is read from what getPreviewSrc gives (a subclass may fetch the bytes first and
  // hand over an object URL, released here once read) and kept only as the thumbnail.
  async _imageThumbnail(tab, box, path) {
    let src = null;
    try {
      src = await this.getPreviewSrc(path, 'image/*', true);
      if (isSvgName(path)) {
        await this._svgThumbnail(tab, box, path, src);
        return;
      }
      const response = await fetch(src);
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const picture = await response.blob();
      if (src.startsWith('blob:')) URL.revokeObjectURL(src);
      src = null;
      const bitmap = await createImageBitmap(picture);
      let thumbnail;
      try {
        thumbnail = await this._encodeThumbnail(box, bitmap, bitmap.width, bitmap.height, false);
      } finally {
        bitmap.close();
      }
      await this._paintThumbnail(tab, path, thumbnail);
    } catch {
      this._thumbnailFailed(tab, path, 'file');
    } finally {
      if (src?.startsWith('blob:')) URL.revokeObjectURL(src);
    }
  }

  // An SVG is a document, never put into the page as markup: it is drawn by an <img> from the
  // file's own URL, where it runs no script and reaches nothing, then scaled as a picture is.
  // A drawing the canvas may not read back (one that embeds other content) is shown by that
  // <img> itself.
  async _svgThumbnail(tab, box, path, src) {
    const img = document.createElement('img');
    img.alt = '';
    img.src = src;
    await img.decode();
    const width = img.naturalWidth || box.clientWidth || 140;
    const height = img.naturalHeight || box.clientHeight || 100;
    let thumbnail = null;
    try {
      thumbnail = await this._encodeThumbnail(box, img, width, height, false);
    } catch {
      thumbnail = null;
    }
    if (thumbnail) {
      await this._paintThumbnail(tab, path, thumbnail);
      return;
    }
    const current = this._thumbBox(tab, path);
    if (!current) return;
    img.className = 'grid-card-svg';
    current.replaceChildren(img);
  }

  // A picture that cannot be read or drawn shows its file's icon, not an empty box for good.
  _thumbnailFailed(tab, path, kind) {
    const current = this._thumbBox(tab, path);
    if (!current) return;
    const icon = h('div', { class: 'grid-card-icon', 'aria-hidden': 'true' });
    icon.append(typeIconSvg(kind));
    current.replaceWith(icon);
  }

  // The box of the path in what the tab shows now (the grid may have been rebuilt meanwhile),
  // when it is still unpainted.
  _thumbBox(tab, path) {
    const box = tab._view?.thumbs.get(path);
    return box && box.isConnected && !box.querySelector('img') ? box : null;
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
      await this._paintThumbnail(tab, path,
        await this._encodeThumbnail(box, video, video.videoWidth || 1, video.videoHeight || 1, true));
    } catch {
      this._thumbnailFailed(tab, path, 'video');
    } finally {
      video.removeAttribute('src');
      video.load();
    }
  }
}
