// The about page of the client; an empty element until its content is built.
export class ZelkAbout extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-about')) customElements.define('zelk-about', ZelkAbout);
