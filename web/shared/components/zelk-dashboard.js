// A live statistics view of one remote Zelkon database: identity, counts, sizes, throughput,
// health, two line charts of recent activity and a bar chart of stored objects. The portal
// uses it on its own origin with an event stream; the client points it at its local proxy.
import {elements} from '../../zelk/elements.js';
import {formatBytes, formatBytesRate, formatNumber, formatPercent, formatRate, formatUptime,} from '../utils.js';

const {div, span, h1} = elements;
const SVG_NS = 'http://www.w3.org/2000/svg';

const POLL_MS = 15000;
const HISTORY_LIMIT = 60;
const ORANGE = '#f0883e';
const GREEN = '#3fb950';
const AXIS = '#8b949e';
const GRID = '#30363d';
const BAR_COLOURS = ['#f0883e', '#3fb950', '#d2a8ff', '#58a6ff'];

const COUNT_CARDS = [
  ['files', 'Files'],
  ['directories', 'Directories'],
  ['symlinks', 'Symlinks'],
  ['chunks', 'Chunks'],
  ['snapshots', 'Snapshots'],
  ['forks', 'Forks'],
];
const SIZE_CARDS = [
  ['disk_total', 'Disk Total'],
  ['logical_data', 'Logical Data'],
  ['chunk_data', 'Chunk Data'],
  ['dedup_savings', 'Dedup Savings'],
  ['void_space', 'Void Space'],
];
const THROUGHPUT_CARDS = [
  ['writes_per_sec', 'Writes / sec (1m)', 'stat-writes-per-sec', formatRate],
  ['reads_per_sec', 'Reads / sec (1m)', 'stat-reads-per-sec', formatRate],
  ['bytes_written_per_sec', 'Write rate (1m)', 'stat-bytes-written-per-sec', formatBytesRate],
  ['bytes_read_per_sec', 'Read rate (1m)', 'stat-bytes-read-per-sec', formatBytesRate],
];

function emptyText(value) {
  return value === undefined || value === null || value === '' ? '—' : String(value);
}

function oneMinute(rates) {
  const value = rates && typeof rates === 'object' ? rates['1m'] : undefined;
  return typeof value === 'number' ? value : undefined;
}

function svg(tag, attributes, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

function clockTime(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export class ZelkDashboard extends HTMLElement {
  static get observedAttributes() {
    return ['base-url'];
  }

  constructor() {
    super();
    this._interval = null;
    this._eventSource = null;
    this._history = [];
    this._stats = null;
    this._attached = false;
    // The view's nodes by id and the text each was last given, so that a poll writes only what
    // changed; the charts drawn, kept to be updated in place; and the chart containers' widths
    // as the last layout left them, so that a poll never forces a layout to read them.
    this._nodes = new Map();
    this._texts = new Map();
    this._charts = new Map();
    this._widths = new Map();
    this._resizes = null;
  }

  get baseUrl() {
    return this.getAttribute('base-url') ?? '';
  }

  connectedCallback() {
    this._attached = true;
    this.render();
    this.fetchStats();
    this.connectSSE();
  }

  disconnectedCallback() {
    this._attached = false;
    this._stopLive();
    this._resizes?.disconnect();
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (name !== 'base-url' || oldValue === newValue || !this._attached) return;
    this._history = [];
    this._stats = null;
    this._stopLive();
    this.render();
    this.fetchStats();
    this.connectSSE();
  }

  _stopLive() {
    if (this._eventSource) {
      this._eventSource.close();
      this._eventSource = null;
    }
    if (this._interval !== null) {
      clearInterval(this._interval);
      this._interval = null;
    }
  }

  _startPolling() {
    if (this._interval !== null) return;
    this._interval = setInterval(() => this.fetchStats(), POLL_MS);
  }

  connectSSE() {
    if (typeof EventSource !== 'function') {
      this._startPolling();
      return;
    }
    let url = `${this.baseUrl}/system/events?events=metrics`;
    const token = window.AUTH && window.AUTH.token;
    if (token) url += `${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
    const source = new EventSource(url);
    this._eventSource = source;
    source.addEventListener('metrics', (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch {
        return;
      }
      const stats = data && typeof data === 'object' && 'payload' in data ? data.payload : data;
      this._stats = {...(this._stats ?? {}), ...(stats ?? {})};
      this._apply(this._stats);
    });
    source.onerror = () => {
      source.close();
      if (this._eventSource === source) this._eventSource = null;
      this._startPolling();
    };
  }

  async fetchStats() {
    const base = this.baseUrl;
    try {
      const response = await fetch(`${base}/system/stats`);
      if (!response.ok) throw new Error(`Stats request failed (${response.status})`);
      const stats = await response.json();
      // An answer for a base that was replaced meanwhile belongs to the old view.
      if (base !== this.baseUrl) return;
      this._stats = stats;
      this._apply(stats);
    } catch (error) {
      if (base !== this.baseUrl) return;
      const slot = this.querySelector('#dashboard-error');
      if (slot) {
        slot.replaceChildren(
            div.class('alert alert-error')
                .role('alert')(`Failed to load stats: ${error.message}`)
                .build(document),
        );
      }
    }
  }

  render() {
    const identityCell = (label, id) => div.class('identity-cell')(
        span.class('identity-label')(label),
        ' ',
        span.class('identity-value').id(id)('—'),
    );
    const statCard = (label, id) =>
        div.class('stat-card')(div.class('stat-label')(label), div.class('stat-value').id(id)('—'));
    const section = (title, id, cards) =>
        [div.class('section-heading')(title),
         div.class('stats-grid').id(id)(cards),
    ];
    const chartCard = (title, id) => div.class('chart-card')(
        div.class('chart-title')(title), div.class('chart-container').id(id)());
    const content = [
      div.class('page-header')(h1.class('page-title')('Dashboard')),
      div.id('identity-bar')
          .class('identity-bar')(
              identityCell('Version', 'identity-version'),
              identityCell('Database', 'identity-database-path'),
              identityCell('Uptime', 'identity-uptime'),
              identityCell('Hash', 'identity-hash-algorithm'),
              ),
      div.id('dashboard-error')(),
      section(
          'Counts',
          'stats-counts',
          COUNT_CARDS.map(([key, label]) => statCard(label, `stat-count-${key}`)),
          ),
      section(
          'Sizes',
          'stats-sizes',
          SIZE_CARDS.map(([key, label]) => statCard(label, `stat-size-${key}`)),
          ),
      section(
          'Throughput',
          'stats-throughput',
          THROUGHPUT_CARDS.map(([, label, id]) => statCard(label, id)),
          ),
      section(
          'Health', 'stats-health',
          [
            div.class('stat-card')(
                div.class('stat-label')('Disk Usage'),
                div.class('health-row')(
                    span.class('health-row-label')('Usage'),
                    span.class('stat-value').id('health-disk-usage-value')('—'),
                    ),
                div.class('progress-track')(
                    div.class('progress-fill').id('health-disk-usage-bar')()),
                ),
            statCard('Dedup Hit Rate', 'health-dedup-hit-rate'),
            statCard('Write Buffer Depth', 'health-write-buffer-depth'),
          ]),
      div.class('charts-row')(
          chartCard('Activity (ops/sec)', 'chart-activity'),
          chartCard('Throughput (bytes/sec)', 'chart-throughput'),
          ),
      div.class('charts-row')(
          chartCard('Storage Overview', 'chart-storage'),
          div.class('chart-card chart-card-placeholder')('Additional charts coming soon'),
          ),
    ];
    this.replaceChildren(...content.flat().map((definition) => definition.build(document)));
    this._nodes.clear();
    this._texts.clear();
    this._charts.clear();
    this._widths.clear();
    for (const node of this.querySelectorAll('[id]')) this._nodes.set(node.id, node);
    this._watchWidths();
    this._drawLineCharts();
  }

  _watchWidths() {
    if (typeof ResizeObserver !== 'function') return;
    this._resizes ??= new ResizeObserver((entries) => {
      for (const entry of entries) this._widths.set(entry.target, entry.target.clientWidth);
    });
    this._resizes.disconnect();
    for (const id of ['chart-activity', 'chart-throughput']) {
      const container = this._byId(id);
      if (container) this._resizes.observe(container);
    }
  }

  _byId(id) {
    return this._nodes.get(id) ?? null;
  }

  _setText(id, text) {
    if (this._texts.get(id) === text) return;
    const node = this._byId(id);
    if (!node) return;
    node.textContent = text;
    this._texts.set(id, text);
  }

  _apply(stats) {
    const {identity, counts, sizes, throughput, health} = stats ?? {};
    if (identity && typeof identity === 'object') {
      this._setText('identity-version', emptyText(identity.version));
      this._setText('identity-database-path', emptyText(identity.database_path));
      this._setText('identity-hash-algorithm', emptyText(identity.hash_algorithm));
      this._setText(
          'identity-uptime',
          identity.uptime_seconds === undefined || identity.uptime_seconds === null ?
              '—' :
              formatUptime(identity.uptime_seconds),
      );
    }
    if (counts && typeof counts === 'object') {
      for (const [key] of COUNT_CARDS) {
        const value = counts[key];
        this._setText(`stat-count-${key}`, typeof value === 'number' ? formatNumber(value) : '—');
      }
    }
    if (sizes && typeof sizes === 'object') {
      for (const [key] of SIZE_CARDS) {
        const value = sizes[key];
        this._setText(`stat-size-${key}`, typeof value === 'number' ? formatBytes(value) : '—');
      }
    }
    if (throughput && typeof throughput === 'object') {
      for (const [key, , id, format] of THROUGHPUT_CARDS) {
        this._setText(id, format(oneMinute(throughput[key])));
      }
    }
    if (health && typeof health === 'object') this._applyHealth(health);
    if (counts && typeof counts === 'object') this._drawStorage(counts);
    this._record(throughput);
    this._drawLineCharts();
    const slot = this._byId('dashboard-error');
    if (slot?.firstChild) slot.replaceChildren();
  }

  _applyHealth(health) {
    const usage = typeof health.disk_usage_percent === 'number' ? health.disk_usage_percent : null;
    this._setText('health-disk-usage-value', formatPercent(usage));
    const bar = this._byId('health-disk-usage-bar');
    if (bar && usage !== null) {
      bar.style.width = `${Math.max(0, Math.min(usage, 100))}%`;
      if (usage >= 90)
        bar.dataset.level = 'danger';
      else if (usage >= 75)
        bar.dataset.level = 'warning';
      else
        delete bar.dataset.level;
    }
    const hit = typeof health.dedup_hit_rate === 'number' ? health.dedup_hit_rate : null;
    this._setText('health-dedup-hit-rate', formatPercent(hit));
    const depth = health.write_buffer_depth;
    this._setText(
        'health-write-buffer-depth', typeof depth === 'number' ? formatNumber(depth) : '—');
  }

  // The four bars are built on the first counts and then only resized and relabelled.
  _drawStorage(counts) {
    const container = this._byId('chart-storage');
    if (!container) return;
    const bars = [
      ['Chunks', counts.chunks],
      ['Files', counts.files],
      ['Directories', counts.directories],
      ['Snapshots', counts.snapshots],
    ].map(([label, value]) => [label, typeof value === 'number' ? value : 0]);
    const max = Math.max(...bars.map(([, value]) => value), 1);
    if (container.childElementCount !== bars.length) {
      container.replaceChildren(...bars.map(([label], i) => {
        const fill = div.class('bar-fill')().build(document);
        fill.style.background = BAR_COLOURS[i];
        return div
            .class('bar-chart-row')(
                div.class('bar-chart-header')(
                    span.class('bar-chart-label')(label),
                    span.class('bar-chart-value')(''),
                    ),
                div.class('bar-track')(fill),
                )
            .build(document);
      }));
    }
    bars.forEach(([, value], i) => {
      const row = container.children[i];
      const text = formatNumber(value);
      const shown = row.querySelector('.bar-chart-value');
      if (shown.textContent !== text) shown.textContent = text;
      row.querySelector('.bar-fill').style.width = `${Math.max((value / max) * 100, 1)}%`;
    });
  }

  _record(throughput) {
    const t = throughput && typeof throughput === 'object' ? throughput : {};
    this._history.push({
      timestamp: Date.now(),
      writesPerSecond: oneMinute(t.writes_per_sec) ?? 0,
      readsPerSecond: oneMinute(t.reads_per_sec) ?? 0,
      bytesWrittenPerSecond: oneMinute(t.bytes_written_per_sec) ?? 0,
      bytesReadPerSecond: oneMinute(t.bytes_read_per_sec) ?? 0,
    });
    while (this._history.length > HISTORY_LIMIT) this._history.shift();
  }

  _drawLineCharts() {
    this._drawLineChart(
        this._byId('chart-activity'),
        [
          ['writes', ORANGE, 'writesPerSecond'],
          ['reads', GREEN, 'readsPerSecond'],
        ],
        formatRate);
    this._drawLineChart(
        this._byId('chart-throughput'),
        [
          ['written', ORANGE, 'bytesWrittenPerSecond'],
          ['read', GREEN, 'bytesReadPerSecond'],
        ],
        formatBytesRate);
  }

  // A chart is built once for its container's width and its number of time labels; each poll
  // then rewrites its labels and moves its lines. Re-creating the SVG on every poll cost more
  // than the rest of the poll.
  _drawLineChart(container, series, format) {
    if (!container) return;
    const points = this._history;
    const n = points.length;
    if (n < 2) {
      this._charts.delete(container);
      container.replaceChildren(div.class('chart-waiting')('Collecting data...').build(document));
      return;
    }
    container.classList.add('chart-container-relative');
    // The width the last layout gave; read from the container only before the observer's first
    // report, which replaces it.
    if (!this._widths.has(container)) this._widths.set(container, container.clientWidth);
    const width = this._widths.get(container) || 400;
    const labels = Math.min(5, n);
    let chart = this._charts.get(container);
    if (!chart || chart.width !== width || chart.timeLabels.length !== labels) {
      chart = buildLineChart(series, format, width, labels);
      this._charts.set(container, chart);
      container.replaceChildren(chart.svg, chart.tooltip);
    }
    const values = series.flatMap(([, , key]) => points.map((p) => p[key]));
    const min = Math.min(...values);
    const range = Math.max(...values) - min || 1;
    chart.points = points;
    chart.min = min;
    chart.range = range;
    const {x, y} = chart;
    chart.valueLabels.forEach((text, k) => setData(text, format(min + (range * k) / 4)));
    chart.timeLabels.forEach((text, j) => {
      const i = Math.floor((j * (n - 1)) / (labels - 1));
      text.setAttribute('x', x(i));
      // The last time ends at the plot's right edge: centred there, it ran past the chart's.
      text.setAttribute('text-anchor', j === labels - 1 && labels > 1 ? 'end' : 'middle');
      setData(text, clockTime(points[i].timestamp));
    });
    series.forEach(([, , key], k) => {
      chart.lines[k].setAttribute('points', points.map((p, i) => `${x(i)},${y(p[key])}`).join(' '));
    });
    chart.svg.setAttribute(
        'aria-label', `${series[0][0]} and ${series[1][0]} over the last ${n} samples`);
  }
}

// Sets the text of an SVG text element when it changed.
function setData(element, text) {
  const node = element.firstChild;
  if (!node)
    element.textContent = text;
  else if (node.data !== text)
    node.data = text;
}

// The frame of a line chart: value and time labels, grid, legend, one line per series and the
// hover marks; `x` and `y` map a sample and a value to the plot with the scale of the last poll.
function buildLineChart(series, format, width, labels) {
  const height = 220;
  const pad = {left: 70, right: 16, top: 24, bottom: 30};
  const plotWidth = width - pad.left - pad.right;
  const plotHeight = height - pad.top - pad.bottom;
  const font = {'font-family': 'var(--font-mono, monospace)', 'font-size': 10};
  const chart = {
    width,
    points: [],
    min: 0,
    range: 1,
    x: (i) => pad.left + (i / (chart.points.length - 1)) * plotWidth,
    y: (v) => pad.top + plotHeight - ((v - chart.min) / chart.range) * plotHeight,
  };
  const root = svg('svg', {class: 'chart-svg', width, height, viewBox: `0 0 ${width} ${height}`});
  root.setAttribute('role', 'img');
  chart.svg = root;
  // The value lines sit at fixed heights; only their labels change with the scale.
  chart.valueLabels = [];
  for (let k = 0; k <= 4; k++) {
    const lineY = pad.top + plotHeight - (k / 4) * plotHeight;
    const text = svg('text', {x: 62, y: lineY + 4, 'text-anchor': 'end', fill: AXIS, ...font}, '');
    chart.valueLabels.push(text);
    root.append(
        text,
        svg('line', {
          x1: pad.left,
          y1: lineY,
          x2: width - pad.right,
          y2: lineY,
          stroke: GRID,
          'stroke-width': 1
        }),
    );
  }
  chart.timeLabels = [];
  for (let j = 0; j < labels; j++) {
    const text =
        svg('text', {x: 0, y: height - 4, 'text-anchor': 'middle', fill: AXIS, ...font}, '');
    chart.timeLabels.push(text);
    root.append(text);
  }
  const [first, second] = series;
  root.append(
      svg('circle', {cx: 74, cy: 12, r: 4, fill: first[1]}),
      svg('text', {x: 82, y: 16, fill: first[1], ...font}, first[0]),
      svg('circle', {cx: 84 + 6 * first[0].length, cy: 12, r: 4, fill: second[1]}),
      svg('text', {x: 92 + 6 * first[0].length, y: 16, fill: second[1], ...font}, second[0]),
  );
  chart.lines = series.map(([, colour]) => svg('polyline', {
                             points: '',
                             fill: 'none',
                             stroke: colour,
                             'stroke-width': 2,
                             'stroke-linejoin': 'round',
                             'stroke-linecap': 'round',
                           }));
  root.append(...chart.lines);

  const hoverLine = svg('line', {
    y1: pad.top,
    y2: pad.top + plotHeight,
    stroke: AXIS,
    'stroke-dasharray': '3,3',
    visibility: 'hidden'
  });
  const dots = series.map(
      ([, colour]) =>
          svg('circle',
              {r: 4, fill: colour, stroke: '#0f1117', 'stroke-width': 2, visibility: 'hidden'}));
  root.append(hoverLine, ...dots);
  const tooltip = div.class('chart-tooltip')().build(document);
  tooltip.hidden = true;
  chart.tooltip = tooltip;

  root.addEventListener('mousemove', (event) => {
    const {points, x, y} = chart;
    const n = points.length;
    const box = root.getBoundingClientRect();
    const px = ((event.clientX - box.left) / (box.width || width)) * width;
    const i = Math.max(0, Math.min(n - 1, Math.round(((px - pad.left) / plotWidth) * (n - 1))));
    const point = points[i];
    const at = x(i);
    hoverLine.setAttribute('x1', at);
    hoverLine.setAttribute('x2', at);
    hoverLine.setAttribute('visibility', 'visible');
    series.forEach(([, , key], k) => {
      dots[k].setAttribute('cx', at);
      dots[k].setAttribute('cy', y(point[key]));
      dots[k].setAttribute('visibility', 'visible');
    });
    tooltip.replaceChildren(
        div.class('tooltip-time')(clockTime(point.timestamp)).build(document),
        ...series.map(
            ([label, , key], k) =>
                div(
                    span.class(k === 0 ? 'tooltip-dot-orange' : 'tooltip-dot-green')('●'),
                    ` ${label}: `,
                    elements.strong(format(point[key])),
                    )
                    .build(document),
            ),
    );
    tooltip.style.left = `${at + 16 + 140 > width ? at - 150 : at + 16}px`;
    tooltip.style.top = `${pad.top}px`;
    tooltip.hidden = false;
  });
  root.addEventListener('mouseleave', () => {
    hoverLine.setAttribute('visibility', 'hidden');
    for (const dot of dots) dot.setAttribute('visibility', 'hidden');
    tooltip.hidden = true;
  });
  return chart;
}

// The client's own dashboard page owns this tag there; the portal has no other.
if (!customElements.get('zelk-dashboard')) customElements.define('zelk-dashboard', ZelkDashboard);
