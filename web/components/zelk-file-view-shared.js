// The one module the client's pages import their helpers from.
// clang-format off
export {
  escapeAttr,
  escapeHtml,
  flashButton,
  formatBytes,
  formatBytes as formatSize,
  formatDate,
  formatUptime,
  nextTask,
} from '../zelk/utils.js';
export {showConfirm} from '../zelk/confirm.js';
export {
  bindResizeHandle,
  directionArrow,
  directionLabel,
  ENTRY_TYPE_DIR,
  ENTRY_TYPE_FILE,
  ENTRY_TYPE_SYMLINK,
  fileExtension,
  fileIcon,
  formatRelativeTime,
  isAudioFile,
  isImageFile,
  isTextFile,
  isVideoFile,
  openFolder,
} from '/static/shared/components/zelk-file-view-shared.js';
// clang-format on
