// The sync relationships page of the client; an empty element until its content is built.
export class ZelkSync extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-sync')) customElements.define('zelk-sync', ZelkSync);
