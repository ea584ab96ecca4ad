// Modal focus rules against a tiny fake DOM, run with `node --test web/tests/`.

import test from 'node:test';
import assert from 'node:assert/strict';

import { focusFirst, focusables, rememberOpener, trapTab } from '../js/modalFocus.js';

const CONTROL_TAGS = new Set(['button', 'input', 'select', 'textarea']);

// Just enough of an element for the module: attributes, a parent chain, document-order search by
// tag names and "[tabindex]", layout boxes that vanish under display: none, and focus.
class FakeElement {
  constructor(doc, tag, attrs = {}) {
    this.doc = doc;
    this.tagName = tag.toUpperCase();
    this.attrs = new Map(Object.entries(attrs).map(([k, v]) => [k, String(v)]));
    this.children = [];
    this.parentElement = null;
    this.displayed = true;
  }

  get ownerDocument() {
    return this.doc;
  }

  get disabled() {
    return CONTROL_TAGS.has(this.tagName.toLowerCase()) ? this.attrs.has('disabled') : undefined;
  }

  get isConnected() {
    let node = this;
    while (node.parentElement) node = node.parentElement;
    return node === this.doc.documentElement;
  }

  getAttribute(name) {
    return this.attrs.has(name) ? this.attrs.get(name) : null;
  }

  hasAttribute(name) {
    return this.attrs.has(name);
  }

  setAttribute(name, value) {
    this.attrs.set(name, String(value));
  }

  append(...children) {
    for (const child of children) {
      child.parentElement = this;
      this.children.push(child);
    }
    return this;
  }

  remove() {
    if (!this.parentElement) return;
    const siblings = this.parentElement.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentElement = null;
  }

  getClientRects() {
    for (let node = this; node; node = node.parentElement) {
      if (!node.displayed) return [];
    }
    return [{ width: 10, height: 10 }];
  }

  querySelectorAll(selector) {
    const tokens = selector.split(',').map((s) => s.trim());
    const matches = (el) =>
      tokens.some((token) =>
        token === '[tabindex]' ? el.hasAttribute('tabindex') : el.tagName.toLowerCase() === token,
      );
    const found = [];
    const walk = (el) => {
      for (const child of el.children) {
        if (matches(child)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }

  focus() {
    this.doc.activeElement = this;
  }
}

function fakeDocument() {
  const doc = { activeElement: null };
  doc.make = (tag, attrs) => new FakeElement(doc, tag, attrs);
  doc.documentElement = doc.make('html');
  doc.body = doc.make('body');
  doc.documentElement.append(doc.body);
  doc.activeElement = doc.body;
  return doc;
}

function keyEvent(key, shiftKey = false) {
  return {
    key,
    shiftKey,
    defaultPrevented: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
  };
}

// A panel with three buttons and an opener outside it.
function panelFixture() {
  const doc = fakeDocument();
  const opener = doc.make('button', { id: 'opener' });
  const panel = doc.make('div', { tabindex: '-1' });
  const buttons = ['first', 'middle', 'last'].map((id) => doc.make('button', { id }));
  panel.append(...buttons);
  doc.body.append(opener, panel);
  return { doc, opener, panel, buttons };
}

const ids = (list) => list.map((el) => el.getAttribute('id'));

test('focusables lists the reachable controls in document order', () => {
  const doc = fakeDocument();
  const root = doc.make('div');
  const hiddenGroup = doc.make('div', { hidden: '' });
  hiddenGroup.append(doc.make('button', { id: 'in-hidden-group' }));
  const undisplayed = doc.make('div');
  undisplayed.displayed = false;
  undisplayed.append(doc.make('input', { id: 'in-undisplayed' }));
  const wrapper = doc.make('section');
  wrapper.append(doc.make('textarea', { id: 'nested-textarea' }));
  root.append(
    doc.make('button', { id: 'button' }),
    doc.make('button', { id: 'disabled-button', disabled: '' }),
    doc.make('a', { id: 'link', href: '#x' }),
    doc.make('a', { id: 'anchor-without-href' }),
    doc.make('input', { id: 'hidden-input', type: 'hidden' }),
    doc.make('input', { id: 'text-input', type: 'TEXT' }),
    doc.make('input', { id: 'untyped-input' }),
    doc.make('input', { id: 'disabled-input', disabled: '' }),
    doc.make('select', { id: 'select' }),
    wrapper,
    doc.make('div', { id: 'tab-stop', tabindex: '0' }),
    doc.make('span', { id: 'positive-tab-stop', tabindex: '3' }),
    doc.make('div', { id: 'programmatic-only', tabindex: '-1' }),
    doc.make('div', { id: 'hidden-tab-stop', tabindex: '0', hidden: '' }),
    hiddenGroup,
    undisplayed,
  );
  doc.body.append(root);
  assert.deepEqual(ids(focusables(root)), [
    'button',
    'link',
    'text-input',
    'untyped-input',
    'select',
    'nested-textarea',
    'tab-stop',
    'positive-tab-stop',
  ]);
});

test('focusables of a missing or unsearchable root is an empty list', () => {
  const throwing = {
    querySelectorAll() {
      throw new Error('detached');
    },
  };
  for (const root of [null, undefined, {}, throwing]) {
    assert.deepEqual(focusables(root), []);
  }
});

test('focusFirst focuses the first control, or the panel itself when it has none', () => {
  const { doc, panel, buttons } = panelFixture();
  focusFirst(panel);
  assert.equal(doc.activeElement, buttons[0]);

  const empty = doc.make('div', { tabindex: '-1' });
  doc.body.append(empty);
  focusFirst(empty);
  assert.equal(doc.activeElement, empty);
});

test('focusFirst ignores a control that refuses focus', () => {
  const { panel, buttons } = panelFixture();
  buttons[0].focus = () => {
    throw new Error('not focusable');
  };
  assert.doesNotThrow(() => focusFirst(panel));
});

test('Tab and Shift+Tab cycle inside the panel and enter it from outside', () => {
  const cases = [
    { from: 'opener', shift: false, to: 'first' },
    { from: 'opener', shift: true, to: 'last' },
    { from: 'body', shift: false, to: 'first' },
    { from: 'first', shift: false, to: 'middle' },
    { from: 'middle', shift: false, to: 'last' },
    { from: 'last', shift: false, to: 'first' },
    { from: 'last', shift: true, to: 'middle' },
    { from: 'middle', shift: true, to: 'first' },
    { from: 'first', shift: true, to: 'last' },
  ];
  for (const { from, shift, to } of cases) {
    const { doc, opener, buttons } = panelFixture();
    const panel = buttons[0].parentElement;
    const start = { opener, body: doc.body, first: buttons[0], middle: buttons[1], last: buttons[2] }[from];
    start.focus();
    const event = keyEvent('Tab', shift);
    const label = `${shift ? 'Shift+Tab' : 'Tab'} from ${from}`;
    assert.equal(trapTab(event, panel), true, label);
    assert.equal(event.defaultPrevented, true, label);
    assert.equal(doc.activeElement.getAttribute('id'), to, label);
  }
});

// WebKitGTK reports Shift+Tab (the X keysym ISO_Left_Tab) with the key "Unidentified" and the
// code "Tab"; read by its key alone, focus would leave the panel backwards.
test('Shift+Tab as WebKitGTK reports it stays inside the panel', () => {
  const { doc, panel, buttons } = panelFixture();
  buttons[0].focus();
  const event = { ...keyEvent('Unidentified', true), code: 'Tab' };
  assert.equal(trapTab(event, panel), true);
  assert.equal(event.defaultPrevented, true);
  assert.equal(doc.activeElement.getAttribute('id'), 'last');
});

test('keys other than Tab, and a missing panel, are left alone', () => {
  const { doc, panel, buttons } = panelFixture();
  buttons[1].focus();
  for (const [event, root] of [
    [keyEvent('Enter'), panel],
    [keyEvent('Escape', true), panel],
    [keyEvent('Tab'), null],
  ]) {
    assert.equal(trapTab(event, root), false, event.key);
    assert.equal(event.defaultPrevented, false, event.key);
    assert.equal(doc.activeElement, buttons[1]);
  }
  assert.equal(trapTab(undefined, panel), false);
});

test('Tab in a panel without controls is swallowed and focus stays put', () => {
  const doc = fakeDocument();
  const panel = doc.make('div', { tabindex: '-1' });
  panel.append(doc.make('p'), doc.make('button', { disabled: '' }));
  doc.body.append(panel);
  panel.focus();
  for (const shift of [false, true]) {
    const event = keyEvent('Tab', shift);
    assert.equal(trapTab(event, panel), true);
    assert.equal(event.defaultPrevented, true);
    assert.equal(doc.activeElement, panel);
  }
});

test('a control that becomes disabled or hidden is skipped by Tab', () => {
  const { doc, panel, buttons } = panelFixture();
  const [first, middle, last] = buttons;
  first.focus();
  middle.setAttribute('disabled', '');
  trapTab(keyEvent('Tab'), panel);
  assert.equal(doc.activeElement, last);

  last.setAttribute('hidden', '');
  trapTab(keyEvent('Tab', true), panel);
  assert.equal(doc.activeElement, first, 'only the first control is left, so Shift+Tab wraps onto it');
});

test('closing gives focus back to the opener', () => {
  const { doc, opener, panel } = panelFixture();
  opener.focus();
  const restore = rememberOpener(doc);
  focusFirst(panel);
  assert.notEqual(doc.activeElement, opener);
  restore();
  assert.equal(doc.activeElement, opener);
});

test('an opener that left the document or cannot take focus is not refocused', () => {
  const cases = [
    ['removed', (opener) => opener.remove()],
    ['disabled', (opener) => opener.setAttribute('disabled', '')],
    [
      'throwing on focus',
      (opener) => {
        opener.focus = () => {
          throw new Error('gone');
        };
      },
    ],
  ];
  for (const [label, change] of cases) {
    const { doc, opener, panel, buttons } = panelFixture();
    opener.focus();
    const restore = rememberOpener(doc);
    focusFirst(panel);
    change(opener);
    assert.doesNotThrow(restore, label);
    assert.equal(doc.activeElement, buttons[0], label);
  }
});

test('rememberOpener without a document restores nothing and does not throw', () => {
  assert.doesNotThrow(() => rememberOpener(undefined)());
  assert.doesNotThrow(() => rememberOpener({ activeElement: null })());
});
