// The card that stands for a file the page cannot show: icon, name, type and size.
import { elements } from '../../../zelk/elements.js';
import { showName } from '../../names.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

function documentIcon() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  for (const [name, value] of Object.entries({
    width: '64', height: '64', viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
    'stroke-width': '1.5', 'stroke-linecap': 'round', 'stroke-linejoin': 'round', 'aria-hidden': 'true',
  })) {
    svg.setAttribute(name, value);
  }
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('d', 'M14 2H6a2 2 0 00-2 2v16a2 2 0 002 2h12a2 2 0 002-2V8z');
  const line = document.createElementNS(SVG_NS, 'polyline');
  line.setAttribute('points', '14 2 14 8 20 8');
  svg.append(path, line);
  return svg;
}

export function fileCard(name, type, size) {
  const { div } = elements;
  const card = div.class('preview-binary-info')(
    div.class('preview-binary-icon')(documentIcon()),
    div.class('preview-binary-details')(
      div.class('preview-binary-name')(' '),
      div.class('preview-binary-meta preview-binary-type')(type),
      div.class('preview-binary-meta preview-binary-size')(size),
    ),
  ).build(document);
  // A name with direction controls shows them, as the listing and the title do.
  showName(card.querySelector('.preview-binary-name'), name);
  return card;
}
