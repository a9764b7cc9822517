// zelk-info-box: a hint box with an information icon, or a warning icon with `warning`.
//
// Attributes, read once at connection: `warning` (the warning icon), `compact` (a smaller icon).
// Its content is the page's own markup, moved inside the box. Fires no events.
import {elements} from '../elements.js';

const {div, svg, circle, line, path} = elements;

const ICONS = {
  information: {
    stroke: '#58a6ff',
    size: [20, 16],
    shapes: () =>
        [circle.cx(12).cy(12).r(10)(), line.x1(12).y1(16).x2(12).y2(12)(),
         line.x1(12).y1(8).x2(12.01).y2(8)()],
  },
  warning: {
    stroke: '#d29922',
    size: [24, 20],
    shapes: () =>
        [path.d('M12 3 L22 20 L2 20 Z')(), line.x1(12).y1(10).x2(12).y2(14)(),
         line.x1(12).y1(17).x2(12.01).y2(17)()],
  },
};

export class ZelkInfoBox extends HTMLElement {
  connectedCallback() {
    if (this._built) return;
    this._built = true;
    const compact = this.hasAttribute('compact');
    const icon = ICONS[this.hasAttribute('warning') ? 'warning' : 'information'];
    const size = icon.size[compact ? 1 : 0];
    // The content is the page's own constant markup (paragraphs, code); text from outside is
    // set on the box's children with textContent before or after it is built.
    const markup = this.innerHTML;
    this.replaceChildren();
    const doc = this.ownerDocument;
    const box = div.class('zelk-info-box__container')(
                       svg.class('zelk-info-box__icon')
                           .viewBox('0 0 24 24')
                           .fill('none')
                           .stroke(icon.stroke)
                           .strokeWidth('2')
                           .strokeLinecap('round')
                           .strokeLinejoin('round')
                           .width(size)
                           .height(size)
                           .ariaHidden('true')(icon.shapes()),
                       div.class('zelk-info-box__content')())
                    .build(doc);
    box.querySelector('.zelk-info-box__content').innerHTML = markup;
    this.appendChild(box);
  }
}

if (!customElements.get('zelk-info-box')) customElements.define('zelk-info-box', ZelkInfoBox);
