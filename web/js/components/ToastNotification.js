// The window's one toast: the store's `toast` drawn as a bubble above the record button. The
// position, stacking and entrance live in css/main.css (classes toast-container, toast,
// toast-error).

import { h } from '../vendor/vue.esm-browser.prod.js';
import { store } from '../store.js';

// The drawing of one toast value ({message, type} or null); nothing at all while there is none.
export function renderToast(toast) {
  if (!toast) return null;
  const isError = toast.type === 'error';
  return h('div', { class: 'toast-container' }, [
    h(
      'div',
      {
        // Keyed by message, so that a replacing toast plays its entrance again.
        key: String(toast.message),
        class: isError ? 'toast toast-error' : 'toast',
        // Errors interrupt a screen reader; information waits its turn.
        role: isError ? 'alert' : 'status',
        'aria-live': isError ? 'assertive' : 'polite',
      },
      String(toast.message ?? ''),
    ),
  ]);
}

export const ToastNotification = {
  name: 'ToastNotification',
  setup() {
    return () => renderToast(store.toast);
  },
};

export default ToastNotification;
