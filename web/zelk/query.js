// A chained helper over a list of DOM nodes; widgets use it to move their callers' children
// without losing the listeners on them.

const ELEMENT = 1;
const TEXT = 3;
const DOCUMENT = 9;
const FRAGMENT = 11;

const isNode = (value) => value != null && typeof value.nodeType === 'number';
const isContainer = (value) => isNode(value) &&
    (value.nodeType === ELEMENT || value.nodeType === DOCUMENT || value.nodeType === FRAGMENT);
const isNodeList = (value) => (typeof NodeList !== 'undefined' && value instanceof NodeList) ||
    (typeof HTMLCollection !== 'undefined' && value instanceof HTMLCollection);

const unique = (nodes) => [...new Set(nodes)];
const flat = (args) => args.flat(Infinity);
const classNames = (args) =>
    flat(args).flatMap((name) => String(name).split(/\s+/)).filter((name) => name !== '');

function resolveTarget(target) {
  if (typeof target === 'string') return document.querySelector(target);
  return isNode(target) ? target : null;
}

export class QueryEngine {
  #nodes;
  #root;

  constructor(nodes, root = null) {
    this.#nodes = nodes;
    this.#root = root;
    return new Proxy(this, {
      get(engine, key, receiver) {
        if (typeof key === 'string') {
          if (/^\d+$/.test(key)) return engine.#nodes[Number(key)];
          if (!(key in engine) && typeof Array.prototype[key] === 'function') {
            return (...args) => {
              const result = Array.prototype[key].apply(engine.#nodes, args);
              if (Array.isArray(result) && result.every(isContainer)) {
                return new QueryEngine(result, engine.#root);
              }
              return result;
            };
          }
        }
        const value = Reflect.get(engine, key, engine);
        return typeof value === 'function' && key !== 'constructor' ? value.bind(engine) : value;
      },
    });
  }

  get length() {
    return this.#nodes.length;
  }

  get root() {
    return this.#root;
  }

  [Symbol.iterator]() {
    return this.#nodes[Symbol.iterator]();
  }

  #derive(nodes) {
    return new QueryEngine(nodes, this.#root);
  }

  toArray() {
    return [...this.#nodes];
  }

  first() {
    return this.#derive(this.#nodes.slice(0, 1));
  }

  last() {
    return this.#derive(this.#nodes.slice(-1));
  }

  add(...nodes) {
    return this.#derive([...this.#nodes, ...flat(nodes).filter(isContainer)]);
  }

  subtract(...nodes) {
    const drop = new Set(flat(nodes));
    return this.#derive(this.#nodes.filter((node) => !drop.has(node)));
  }

  find(selector) {
    const found = [];
    for (const node of this.#nodes) {
      if (typeof node.querySelectorAll === 'function')
        found.push(...node.querySelectorAll(selector));
    }
    return this.#derive(unique(found));
  }

  closest(selector) {
    const found = [];
    for (const node of this.#nodes) {
      const match = typeof node.closest === 'function' ? node.closest(selector) : null;
      if (match) found.push(match);
    }
    return this.#derive(unique(found));
  }

  parent() {
    return this.#derive(unique(this.#nodes.map((node) => node.parentNode).filter(Boolean)));
  }

  on(eventName, handler, options) {
    for (const node of this.#nodes) {
      if (isContainer(node)) node.addEventListener(eventName, handler, options);
    }
    return this;
  }

  off(eventName, handler, options) {
    for (const node of this.#nodes) {
      if (isContainer(node)) node.removeEventListener(eventName, handler, options);
    }
    return this;
  }

  #eachClassList(apply) {
    for (const node of this.#nodes)
      if (node.classList) apply(node.classList);
    return this;
  }

  addClass(...names) {
    const list = classNames(names);
    return this.#eachClassList((classes) => classes.add(...list));
  }

  removeClass(...names) {
    const list = classNames(names);
    return this.#eachClassList((classes) => classes.remove(...list));
  }

  toggleClass(...names) {
    const list = classNames(names);
    return this.#eachClassList((classes) => list.forEach((name) => classes.toggle(name)));
  }

  attr(...args) {
    const [name, value] = args;
    if (args.length < 2) return this.#nodes[0]?.getAttribute?.(name) ?? undefined;
    for (const node of this.#nodes) node.setAttribute?.(name, String(value));
    return this;
  }

  data(...args) {
    const [key, ...rest] = args;
    return this.attr(`data-${key}`, ...rest);
  }

  text(...args) {
    if (args.length === 0) return this.#nodes[0]?.textContent;
    for (const node of this.#nodes) node.textContent = String(args[0]);
    return this;
  }

  // Takes only the page's own constant markup; text from outside goes through `text`.
  html(...args) {
    if (args.length === 0) return this.#nodes[0]?.innerHTML;
    for (const node of this.#nodes) node.innerHTML = args[0];
    return this;
  }

  css(...args) {
    const [property, value] = args;
    if (args.length < 2) {
      const node = this.#nodes[0];
      if (!node) return undefined;
      return node.ownerDocument.defaultView.getComputedStyle(node).getPropertyValue(property);
    }
    for (const node of this.#nodes) node.style?.setProperty(property, value);
    return this;
  }

  appendTo(target) {
    const parent = resolveTarget(target);
    if (parent)
      for (const node of this.#nodes) parent.appendChild(node);
    return this;
  }

  prependTo(target) {
    const parent = resolveTarget(target);
    if (!parent) return this;
    const before = parent.firstChild;
    for (const node of this.#nodes) parent.insertBefore(node, before);
    return this;
  }

  replaceChildrenOf(target) {
    const parent = resolveTarget(target);
    if (!parent) return this;
    while (parent.firstChild) parent.removeChild(parent.firstChild);
    for (const node of this.#nodes) parent.appendChild(node);
    return this;
  }

  remove() {
    for (const node of this.#nodes) node.parentNode?.removeChild(node);
    return this;
  }

  empty() {
    for (const node of this.#nodes) {
      while (node.firstChild) node.removeChild(node.firstChild);
    }
    return this;
  }
}

export function $(input, root) {
  const base = root ?? null;
  if (typeof input === 'string') {
    const scope = root ?? document;
    return new QueryEngine([...scope.querySelectorAll(input)], base);
  }
  if (input instanceof QueryEngine) return new QueryEngine(input.toArray(), base);
  if (Array.isArray(input)) return new QueryEngine(input.filter(isNode), base);
  if (isNodeList(input)) return new QueryEngine([...input], base);
  if (isNode(input) && (isContainer(input) || input.nodeType === TEXT)) {
    return new QueryEngine([input], base);
  }
  return new QueryEngine([], base);
}
