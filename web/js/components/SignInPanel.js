// The sign-in panel (`AuthPanel`): the main window's screen that asks the user to sign in with
// Google. The root view always mounts it with `onAuthenticated`; it draws itself only while the
// store's `authPanelOpen` is set (at launch without a session, after a logout, and whenever a
// fresh sign-in is required). It runs one sign-in at a time through the back end, shows why one
// failed, and on success hands the new session to the store and control back to the root. It
// has no close button: it goes away only after a successful sign-in.
//
// The wording helpers at the top need neither the framework's rendering nor the page bridge, so
// that node's test runner covers them.

import { h, nextTick, reactive, ref, watch } from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { errorText } from '../bridge.js';
import { iconMic } from '../icons.js';
import { focusFirst, trapTab } from '../modalFocus.js';
import { store as pageStore } from '../store.js';

// The organisation's e-mail domains, the same list the back end is built with
// (ALLOWED_EMAIL_DOMAINS); the first is also the hint on Google's page. The list is a courtesy
// to the user, not access control: the relay checks every account it serves.
export const ALLOWED_EMAIL_DOMAINS = Object.freeze(['quillan-deruz.com', 'deruz.com']);

const TIMED_OUT_PHRASE = 'OAuth timed out';
export const TIMED_OUT_SENTENCE = 'Sign-in timed out — please try again';

function atDomains(domains) {
  return domains.map((domain) => `@${domain}`).join(' and ');
}

// The back end's sentence for an account of another domain.
export function domainSentence(domains = ALLOWED_EMAIL_DOMAINS) {
  return `Only ${atDomains(domains)} emails are allowed`;
}

// The line under the button.
export function domainNotice(domains = ALLOWED_EMAIL_DOMAINS) {
  return `Only ${atDomains(domains)} corporate emails are allowed.`;
}

// What the panel shows for a failed sign-in: the domain sentence for a refused domain, the short
// time-out sentence for the back end's own browser wait, and otherwise the whole text, whose
// cause chain is the one record of what went wrong that the user can report.
export function signInFailureText(error, domains = ALLOWED_EMAIL_DOMAINS) {
  const text = errorText(error);
  const firstLabel = String(domains[0] ?? '').split('.')[0];
  if (text.includes('InvalidEmailDomain') || (firstLabel !== '' && text.includes(`@${firstLabel}`)))
    return domainSentence(domains);
  if (text.includes(TIMED_OUT_PHRASE)) return TIMED_OUT_SENTENCE;
  return text;
}

// Google's "G" in its four brand colours.
function googleLogo() {
  const path = (fill, d) => h('path', { fill, d });
  return h(
    'svg',
    {
      xmlns: 'http://www.w3.org/2000/svg',
      width: 20,
      height: 20,
      viewBox: '0 0 48 48',
      'aria-hidden': 'true',
      focusable: 'false',
    },
    [
      path(
        '#EA4335',
        'M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0 14.62 0 6.51 5.38 ' +
          '2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z',
      ),
      path(
        '#4285F4',
        'M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96-2.26 5.48-4.78 7.18l7.73 6' +
          'c4.51-4.18 7.09-10.36 7.09-17.65z',
      ),
      path(
        '#FBBC05',
        'M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98-6.19C.92 16.46 0 20.12 0 24' +
          'c0 3.88.92 7.54 2.56 10.78l7.97-6.19z',
      ),
      path(
        '#34A853',
        'M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3-8.16 2.3-6.26 0-11.57-4.22' +
          '-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z',
      ),
    ],
  );
}

// Builds the panel over a command client and a store (the page's own by default; tests give
// their own).
export function createAuthPanel({
  api = pageApi,
  store = pageStore,
  domains = ALLOWED_EMAIL_DOMAINS,
} = {}) {
  return {
    name: 'AuthPanel',
    props: {
      onAuthenticated: { type: Function, required: true },
    },
    setup(props) {
      // Kept while the page lives, not reset when the panel hides and shows again.
      const panel = reactive({ loading: false, rememberMe: true, error: '' });
      const panelRef = ref(null);

      async function signIn() {
        // The button is disabled while a sign-in runs; this also covers a second press that
        // arrives before the re-render.
        if (panel.loading) return;
        panel.error = '';
        panel.loading = true;
        try {
          const session = await api.googleOAuthStart(panel.rememberMe);
          store.authSession = session;
          store.authPanelOpen = false;
          // Neither awaited nor caught: its failures are the root's to report.
          props.onAuthenticated();
        } catch (error) {
          panel.error = signInFailureText(error, domains);
        } finally {
          panel.loading = false;
        }
      }

      watch(
        () => store.authPanelOpen,
        (open) => {
          if (open) nextTick(() => focusFirst(panelRef.value));
        },
        { immediate: true, flush: 'post' },
      );

      function button() {
        return h(
          'button',
          {
            type: 'button',
            class: 'google-signin-btn',
            disabled: panel.loading,
            onClick: signIn,
          },
          panel.loading ? ['Waiting for browser...'] : [googleLogo(), 'Sign in with Google'],
        );
      }

      function rememberRow() {
        return h('label', { class: 'auth-remember' }, [
          h('input', {
            type: 'checkbox',
            checked: panel.rememberMe,
            onChange: (event) => {
              panel.rememberMe = event.target.checked;
            },
          }),
          'Remember me',
        ]);
      }

      return () => {
        if (!store.authPanelOpen) return null;
        return h('div', { class: 'auth-backdrop' }, [
          h(
            'div',
            {
              ref: panelRef,
              class: 'auth-panel',
              role: 'dialog',
              'aria-modal': 'true',
              'aria-labelledby': 'auth-title',
              tabindex: '-1',
              onKeydown: (event) => trapTab(event, panelRef.value),
            },
            [
              h('div', { class: 'auth-header' }, [
                iconMic(36),
                h('h2', { id: 'auth-title', class: 'auth-title' }, 'Quillan-Deruz'),
                h('p', { class: 'auth-subtitle' }, 'Deruz notes for your team'),
              ]),
              h('div', { class: 'auth-body' }, [
                panel.error ? h('div', { class: 'auth-error', role: 'alert' }, panel.error) : null,
                button(),
                rememberRow(),
                h('p', { class: 'auth-notice' }, domainNotice(domains)),
              ]),
            ],
          ),
        ]);
      };
    },
  };
}

export const AuthPanel = createAuthPanel();
