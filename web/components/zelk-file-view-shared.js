// The one module the client's pages import their helpers from.
export {bindResizeHandle, directionArrow, directionLabel, ENTRY_TYPE_DIR, ENTRY_TYPE_FILE, ENTRY_TYPE_SYMLINK, fileExtension, fileIcon, formatRelativeTime, isAudioFile, isImageFile, isTextFile, isVideoFile, openFolder,} from '../shared/components/zelk-file-view-shared.js';
export {showConfirm} from '../zelk/confirm.js';
export {escapeAttr, escapeHtml, flashButton, formatBytes, formatBytes as formatSize, formatDate, formatUptime,} from '../zelk/utils.js';
