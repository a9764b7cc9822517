// The connections page of the client; an empty element until its content is built.
export class ZelkConnections extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-connections')) customElements.define('zelk-connections', ZelkConnections);
