// Keyboard rules of the modal panels: focus moves into a panel when it opens, Tab and Shift+Tab
// cycle inside it, and focus returns to the opener when it closes. A panel does:
//   const restore = rememberOpener(); focusFirst(panel);     // on opening
//   onKeydown: (event) => trapTab(event, panel);              // every key press inside
//   restore();                                                // on closing
// This makes every control reachable by keyboard whatever the web view's own Tab order does.
//
// Nothing here touches a browser global at load time; the document is the root's own (or the
// one passed in), so the logic runs against any object with the DOM methods it uses.

// A broad first cut; which of these can really take focus is decided by `isFocusable`, so that
// the rules live in one readable place rather than in a selector.
const CANDIDATES = 'a, button, input, select, textarea, [tabindex]';

function tagOf(el) {
  return String(el.tagName || '').toLowerCase();
}

function tabIndexAttribute(el) {
  const raw = el.getAttribute('tabindex');
  if (raw === null || raw === undefined) return null;
  const value = Number.parseInt(raw, 10);
  return Number.isNaN(value) ? null : value;
}

function isDisabled(el) {
  if (el.disabled === true) return true;
  // Controls inside a disabled fieldset report `disabled` false but match :disabled.
  try {
    return typeof el.matches === 'function' && el.matches(':disabled');
  } catch {
    return false;
  }
}

// The element or one of its ancestors carries the hidden attribute.
function isHiddenByAttribute(el) {
  for (let node = el; node; node = node.parentElement) {
    if (typeof node.hasAttribute === 'function' && node.hasAttribute('hidden')) return true;
  }
  return false;
}

// An element that is not displayed (itself or through an ancestor) has no layout box.
function hasLayoutBox(el) {
  return typeof el.getClientRects === 'function' && el.getClientRects().length > 0;
}

function isHiddenInput(el) {
  return String(el.getAttribute('type') || '').toLowerCase() === 'hidden';
}

function isFocusable(el) {
  if (isDisabled(el)) return false;
  const tag = tagOf(el);
  const tabIndex = tabIndexAttribute(el);
  let control = false;
  if (tag === 'button' || tag === 'select' || tag === 'textarea') control = true;
  else if (tag === 'input') control = !isHiddenInput(el);
  else if (tag === 'a') control = el.hasAttribute('href');
  if (!control && (tabIndex === null || tabIndex === -1)) return false;
  return !isHiddenByAttribute(el) && hasLayoutBox(el);
}

// The controls inside root that Tab can reach, in document order; an empty list when root is
// missing or cannot be searched.
export function focusables(root) {
  if (!root || typeof root.querySelectorAll !== 'function') return [];
  try {
    return Array.from(root.querySelectorAll(CANDIDATES)).filter(isFocusable);
  } catch {
    return [];
  }
}

function focusQuietly(el) {
  try {
    el.focus();
  } catch {
    // A control that refuses focus leaves focus where it was.
  }
}

// Focuses the first control inside root, or root itself when it has none.
export function focusFirst(root) {
  if (!root) return;
  const [first] = focusables(root);
  focusQuietly(first ?? root);
}

function activeElementOf(root) {
  try {
    const doc = root.ownerDocument ?? globalThis.document;
    return doc ? doc.activeElement : null;
  } catch {
    return null;
  }
}

function suppressDefault(event) {
  if (typeof event.preventDefault === 'function') event.preventDefault();
}

// The Tab key, also as WebKitGTK reports it with Shift held: the X keysym ISO_Left_Tab arrives
// with the key "Unidentified" and only the code says "Tab".
export function isTabKey(event) {
  return event.key === 'Tab' || (event.key === 'Unidentified' && event.code === 'Tab');
}

// Keeps Tab and Shift+Tab inside root, wrapping at both ends; focus outside the panel enters
// at the first control (Tab) or the last (Shift+Tab). Answers whether the key was handled.
export function trapTab(event, root) {
  if (!event || !isTabKey(event) || !root) return false;
  const list = focusables(root);
  if (list.length === 0) {
    // Nothing to move to, and the web view must not move focus out of the panel either.
    suppressDefault(event);
    return true;
  }
  const index = list.indexOf(activeElementOf(root));
  const last = list.length - 1;
  let target;
  if (event.shiftKey) target = index <= 0 ? list[last] : list[index - 1];
  else target = index === -1 || index === last ? list[0] : list[index + 1];
  suppressDefault(event);
  focusQuietly(target);
  return true;
}

// Notes the element that has focus now and returns the function that gives focus back to it,
// provided it is still in the document and can take focus.
export function rememberOpener(doc = globalThis.document) {
  let opener = null;
  try {
    opener = doc ? doc.activeElement : null;
  } catch {
    opener = null;
  }
  return function restoreFocus() {
    try {
      if (!opener || opener.isConnected !== true || typeof opener.focus !== 'function') return;
      if (isDisabled(opener) || isHiddenByAttribute(opener)) return;
      opener.focus();
    } catch {
      // Restoring focus is a courtesy; it never fails the panel's closing.
    }
  };
}
