// The dashboard page of the client; an empty element until its content is built.
export class ZelkDashboard extends HTMLElement {
  // The shell calls this each time the page is shown.
  refresh() {}
}

if (!customElements.get('zelk-dashboard')) customElements.define('zelk-dashboard', ZelkDashboard);
