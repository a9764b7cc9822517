// The settings page of the client; an empty element until its content is built.
export class ZelkSettings extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-settings')) customElements.define('zelk-settings', ZelkSettings);
