// The file browser page of the client; an empty element until its content is built.
export class ZelkFileBrowser extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-file-browser')) customElements.define('zelk-file-browser', ZelkFileBrowser);
