// The element builder: chains per tag that describe DOM, built into a document or serialised,
// with live bindings to the owner's reactive state. It never parses HTML.
import {QueryEngine} from './query.js';

const SVG_NAMESPACE = 'http://www.w3.org/2000/svg';

// clang-format off
const SVG_TAGS = new Set(
    [
      'altglyph', 'altglyphdef', 'altglyphitem', 'animate', 'animateColor', 'animateMotion',
      'animateTransform', 'animation', 'circle', 'clipPath', 'colorProfile', 'cursor', 'defs',
      'desc', 'discard', 'ellipse', 'feblend', 'fecolormatrix', 'fecomponenttransfer',
      'fecomposite', 'feconvolvematrix', 'fediffuselighting', 'fedisplacementmap',
      'fedistantlight', 'fedropshadow', 'feflood', 'fefunca', 'fefuncb', 'fefuncg', 'fefuncr',
      'fegaussianblur', 'feimage', 'femerge', 'femergenode', 'femorphology', 'feoffset',
      'fepointlight', 'fespecularlighting', 'fespotlight', 'fetile', 'feturbulence', 'filter',
      'font', 'fontFace', 'fontFaceFormat', 'fontFaceName', 'fontFaceSrc', 'fontFaceUri',
      'foreignObject', 'g', 'glyph', 'glyphRef', 'handler', 'hKern', 'image', 'line',
      'lineargradient', 'listener', 'marker', 'mask', 'metadata', 'missingGlyph', 'mPath', 'path',
      'pattern', 'polygon', 'polyline', 'prefetch', 'radialgradient', 'rect', 'set',
      'solidColor', 'stop', 'svg', 'switch', 'symbol', 'tbreak', 'text', 'textpath', 'tref',
      'tspan', 'unknown', 'use', 'view', 'vKern',
    ].map((name) => name.toLowerCase()));

const CAMEL_CASE_ATTRIBUTES = new Set([
  'viewBox', 'preserveAspectRatio', 'baseFrequency', 'baseProfile', 'clipPathUnits',
  'contentScriptType', 'contentStyleType', 'diffuseConstant', 'edgeMode', 'filterUnits',
  'glyphRef', 'gradientTransform', 'gradientUnits', 'kernelMatrix', 'kernelUnitLength',
  'keyPoints', 'keySplines', 'keyTimes', 'lengthAdjust', 'limitingConeAngle', 'markerHeight',
  'markerUnits', 'markerWidth', 'maskContentUnits', 'maskUnits', 'numOctaves', 'pathLength',
  'patternContentUnits', 'patternTransform', 'patternUnits', 'pointsAtX', 'pointsAtY',
  'pointsAtZ', 'repeatCount', 'repeatDur', 'requiredExtensions', 'requiredFeatures',
  'specularConstant', 'specularExponent', 'spreadMethod', 'startOffset', 'stdDeviation',
  'stitchTiles', 'surfaceScale', 'systemLanguage', 'tableValues', 'targetX', 'targetY',
  'textLength', 'xChannelSelector', 'yChannelSelector', 'zoomAndPan', 'refX', 'refY',
  'attributeName', 'attributeType', 'calcMode',
]);

const VOID_TAGS = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'param', 'source',
  'track', 'wbr',
]);

// clang-format on

const PRESENCE_ATTRIBUTES = new Set(['disabled', 'checked', 'hidden']);
const EVENT_STEP = /^on[A-Z]\w+$/;
const BINDING_ERROR = 'bind() requires a context with _state — call .context(owner) first';

export function isSVGElement(tagName) {
  return SVG_TAGS.has(String(tagName).toLowerCase());
}

export function isVoidTag(tagName) {
  const name = String(tagName);
  return VOID_TAGS.has(name.slice(name.lastIndexOf(':') + 1).toLowerCase());
}

export function encodeAttributeValue(value) {
  return String(value).replace(/&/g, '&#38;').replace(/"/g, '&#34;');
}

function domAttributeName(name) {
  if (CAMEL_CASE_ATTRIBUTES.has(name)) return name;
  return name.replace(/[A-Z]/g, (letter) => `-${letter}`).toLowerCase();
}

function setAttributeValue(element, name, value) {
  const domName = domAttributeName(name);
  if (PRESENCE_ATTRIBUTES.has(domName)) {
    if (value == null || value === false)
      element.removeAttribute(domName);
    else
      element.setAttribute(domName, '');
    return;
  }
  if (value == null || value === false)
    element.removeAttribute(domName);
  else
    element.setAttribute(domName, String(value));
}

// Rewrites the one text node an element holds in place, rather than replacing it, which is what
// makes a flush over thousands of bound elements cheap.
function setText(element, text, property = 'textContent') {
  const node = element.firstChild;
  if (property === 'textContent' && node !== null && node === element.lastChild &&
      node.nodeType === 3) {
    if (node.data !== text) node.data = text;
    return;
  }
  element[property] = text;
}

function applyBoundName(element, name, value) {
  if (name === 'textContent' || name === 'innerText') {
    setText(element, value == null ? '' : String(value), name);
  } else if (name === 'class' || name === 'className') {
    element.setAttribute('class', value == null ? '' : String(value));
  } else {
    setAttributeValue(element, name, value);
  }
}

function applyBoundValue(element, attributeName, value) {
  if (attributeName != null) {
    applyBoundName(element, attributeName, value);
    return;
  }
  if (value == null) return;
  if (typeof value === 'object' && !Array.isArray(value)) {
    for (const [name, member] of Object.entries(value)) applyBoundName(element, name, member);
    return;
  }
  setText(element, String(value));
}

function filterMatches(filter, changed) {
  if (filter == null) return true;
  if (Array.isArray(filter)) {
    for (let i = 0; i < filter.length; i++) {
      if (changed.has(filter[i])) return true;
    }
    return false;
  }
  if (filter instanceof RegExp) {
    for (const key of changed) {
      filter.lastIndex = 0;
      if (filter.test(key)) return true;
    }
    return false;
  }
  if (typeof filter === 'function') return Boolean(filter(changed));
  return true;
}

// The listener holds the element only weakly, so that a dropped element can be collected with
// no teardown by its owner; the state sweeps the dead listener at its next notification.
function attachBinding(element, binding, state) {
  applyBoundValue(element, binding.attributeName, binding.callback(state));
  const ref = new WeakRef(element);
  const {attributeName, callback, filters} = binding;
  const listener = (changed, current) => {
    const target = ref.deref();
    if (target === undefined) {
      listener._dead = true;
      return;
    }
    if (!filterMatches(filters, changed)) return;
    applyBoundValue(target, attributeName, callback(current));
  };
  state.on('*', listener);
  element.__bindings.push(() => state.off('*', listener));
}

function isNodeLike(value) {
  return value != null && typeof value === 'object' && typeof value.nodeType === 'number';
}

function toChild(value) {
  if (value == null || typeof value === 'symbol') return null;
  if (typeof value === 'number' && Number.isNaN(value)) return null;
  if (value instanceof ElementDefinition) return value;
  if (isNodeLike(value)) return new ElementDefinition('#raw', {node: value});
  return Term(value);
}

function flattenChildren(values, into = []) {
  for (const value of values) {
    if (Array.isArray(value))
      flattenChildren(value, into);
    else if (value instanceof QueryEngine)
      flattenChildren(value.toArray(), into);
    else {
      const child = toChild(value);
      if (child) into.push(child);
    }
  }
  return into;
}

function adoptOwner(definition, owner) {
  for (const child of definition.children) {
    if (child._context != null) continue;
    child._context = owner;
    adoptOwner(child, owner);
  }
}

export class ElementDefinition {
  constructor(tagName, attributes = {}, children = [], events = [], bindings = [], context = null) {
    this.tagName = tagName;
    this.attributes = attributes;
    this.children = children;
    this.events = events;
    this.bindings = bindings;
    this._context = context;
  }

  build(doc = globalThis.document) {
    const {tagName, attributes} = this;
    if (tagName === '#text') return doc.createTextNode(attributes.value ?? '');
    if (tagName === '#raw') return attributes.node;
    if (tagName === '#fragment') return this.children.flatMap((child) => [child.build(doc)].flat());

    const owner = this._context;
    if (this.bindings.length > 0 && (owner == null || owner._state == null)) {
      throw new Error(BINDING_ERROR);
    }
    const namespace = attributes.namespaceURI ?? (isSVGElement(tagName) ? SVG_NAMESPACE : null);
    const options = attributes.is != null ? {is: String(attributes.is)} : undefined;
    const element = namespace ? doc.createElementNS(namespace, tagName, options) :
                                doc.createElement(tagName, options);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'namespaceURI' || name === 'is') continue;
      setAttributeValue(element, name, value);
    }
    for (const {eventName, handler} of this.events) {
      element.addEventListener(eventName, owner ? (event) => handler.call(owner, event) : handler);
    }
    if (this.bindings.length > 0) {
      element.__bindings = [];
      for (const binding of this.bindings) attachBinding(element, binding, owner._state);
    }
    for (const child of this.children) {
      const built = child.build(doc);
      if (Array.isArray(built))
        element.append(...built);
      else
        element.appendChild(built);
    }
    return element;
  }

  toString() {
    const {tagName, attributes} = this;
    if (tagName === '#text')
      return String(attributes.value).replace(/</g, '&lt;').replace(/>/g, '&gt;');
    if (tagName === '#fragment') return this.children.map(String).join('');
    if (tagName === '#raw') {
      const node = attributes.node;
      return node?.outerHTML ?? node?.textContent ?? '';
    }
    let text = `<${tagName.toLowerCase()}`;
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'namespaceURI' || name === 'is') continue;
      const domName = domAttributeName(name);
      text += value == null ? ` ${domName}` : ` ${domName}="${encodeAttributeValue(value)}"`;
    }
    text += '>';
    if (isVoidTag(tagName)) return text;
    return `${text}${this.children.map(String).join('')}</${tagName.toLowerCase()}>`;
  }
}

export function Term(value) {
  return new ElementDefinition('#text', {value: String(value)});
}

// One chain of steps for one tag. A read property name waits to see whether a value follows
// (`.title('x')`) or another step does, which makes it a bare `true` attribute (`.required`).
function startChain(tagName, defaults) {
  const chain = {attributes: {}, events: [], bindings: [], owner: null, pending: null};

  const settlePending = () => {
    if (chain.pending !== null) {
      chain.attributes[chain.pending] = true;
      chain.pending = null;
    }
  };

  const end = (children) => {
    chain.pending = null;
    const definition = new ElementDefinition(
        tagName, {...defaults, ...chain.attributes}, flattenChildren(children), [...chain.events],
        [...chain.bindings], chain.owner);
    if (chain.owner != null) adoptOwner(definition, chain.owner);
    return definition;
  };

  const steps = {
    bindState(callback, filters) {
      const attributeName = chain.pending;
      chain.pending = null;
      chain.bindings.push({attributeName, callback, filters});
      return proxy;
    },
    context(owner) {
      settlePending();
      chain.owner = owner;
      return proxy;
    },
    build(doc) {
      settlePending();
      return end([]).build(doc);
    },
  };

  const callable = function() {};
  const proxy = new Proxy(callable, {
    get(target, key) {
      if (typeof key === 'symbol' || key === 'prototype' || key === 'constructor') {
        return Reflect.get(target, key);
      }
      if (key === 'bindState') return steps.bindState;
      settlePending();
      if (key === 'context' || key === 'build') return steps[key];
      if (EVENT_STEP.test(key)) {
        const eventName = key[2].toLowerCase() + key.slice(3);
        return (handler) => {
          chain.events.push({eventName, handler});
          return proxy;
        };
      }
      chain.pending = key;
      return proxy;
    },
    apply(target, self, args) {
      if (chain.pending !== null) {
        chain.attributes[chain.pending] = args[0];
        chain.pending = null;
        return proxy;
      }
      return end(args);
    },
  });
  return proxy;
}

function tagFactory(tagName) {
  const defaults = isSVGElement(tagName) ? {namespaceURI: SVG_NAMESPACE} : {};
  const callable = function() {};
  return new Proxy(callable, {
    get(target, key) {
      if (typeof key === 'symbol' || key === 'prototype' || key === 'constructor') {
        return Reflect.get(target, key);
      }
      return startChain(tagName, defaults)[key];
    },
    apply(target, self, args) {
      return startChain(tagName, defaults)(...args);
    },
  });
}

export const elements = new Proxy({}, {
  get(target, key) {
    if (key === 'Term' || key === '$TEXT') return Term;
    if (typeof key === 'symbol' || key in Object.prototype) return Reflect.get(target, key);
    return tagFactory(key);
  },
  set() {
    return true;
  },
  defineProperty() {
    return true;
  },
});
