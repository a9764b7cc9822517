// What a page tells the user of an outcome: a toast through the page's toast service, and the
// text a failure shows. Pages and the portal's components call these rather than the service.

// A toast of `type` ('info', 'success', 'warning', 'error'). The service is whatever the host
// page installed as window.zelkToast (the app's zelk-toasts, or the portal's own); a page
// without one shows nothing rather than failing the action that reported. Without `duration`
// the service keeps its own default.
export function toast(message, type = 'info', duration) {
  if (typeof window.zelkToast !== 'function') return;
  if (duration === undefined) window.zelkToast(message, type);
  else window.zelkToast(message, type, duration);
}

// The text of a failure: an Error's message, or the thrown value itself as text.
export function messageOf(error) {
  return error && error.message ? error.message : String(error);
}
