// The conflicts page of the client; an empty element until its content is built.
export class ZelkConflicts extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-conflicts')) customElements.define('zelk-conflicts', ZelkConflicts);
