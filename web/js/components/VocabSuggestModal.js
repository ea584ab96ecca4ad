// The vocabulary review: the dialog that shows the terms learned from the user's corrections and
// lets the user edit the list, add to it, and then add the terms to the custom vocabulary or
// dismiss them for good. It never opens by itself: the top bar's badge (and the Settings link)
// set `store.vocabModalOpen`. Closing it without a decision sends nothing.

import { h, nextTick, reactive, watch } from '../vendor/vue.esm-browser.prod.js';
import * as pageApi from '../api.js';
import { errorText } from '../bridge.js';
import { iconClose, iconWandSparkles } from '../icons.js';
import { focusFirst, rememberOpener, trapTab } from '../modalFocus.js';
import { splitTerms, vocabEditorText, vocabResolvedToast } from '../noteView.js';
import { showToast as storeShowToast, store as pageStore } from '../store.js';

export const PLACEHOLDER = 'Grafana, Kubernetes, Quillan';

/** The dialog's behaviour over a store-shaped object; `state` holds {editorText, saving}. */
export function createVocabReview({
  store = pageStore,
  state = { editorText: '', saving: false },
  api = pageApi,
  showToast = storeShowToast,
}) {
  function opened() {
    state.editorText = vocabEditorText(store.vocabSuggestions);
    state.saving = false;
  }

  function close() {
    store.vocabModalOpen = false;
  }

  async function resolve(accepted) {
    if (state.saving) return;
    state.saving = true;
    try {
      const vocabulary = await api.resolveVocabSuggestions(accepted);
      store.settings = {
        ...store.settings,
        customVocabulary: typeof vocabulary === 'string' ? vocabulary : '',
      };
      store.vocabSuggestions = [];
      store.vocabModalOpen = false;
      showToast(vocabResolvedToast(accepted.length), 'info');
    } catch (error) {
      showToast(`Could not save vocabulary: ${errorText(error)}`, 'error');
    } finally {
      state.saving = false;
    }
  }

  return {
    state,
    opened,
    close,
    confirm: () => resolve(splitTerms(state.editorText)),
    dismiss: () => resolve([]),
  };
}

function render(review, store, refs) {
  if (!store.vocabModalOpen) return null;
  const { state } = review;
  const suggestions = Array.isArray(store.vocabSuggestions) ? store.vocabSuggestions : [];
  return h(
    'div',
    {
      class: 'vocab-backdrop',
      onClick: (event) => {
        if (event.target === event.currentTarget) review.close();
      },
    },
    [
      h(
        'div',
        {
          class: 'vocab-panel',
          role: 'dialog',
          'aria-modal': 'true',
          'aria-labelledby': 'vocab-title',
          tabindex: -1,
          ref: (el) => (refs.panel = el),
          onKeydown: (event) => {
            if (trapTab(event, refs.panel)) return;
            if (event.key === 'Escape') {
              event.preventDefault();
              review.close();
            }
          },
        },
        [
          h('div', { class: 'modal-header' }, [
            h('h2', { class: 'modal-title vocab-title', id: 'vocab-title' }, [
              iconWandSparkles(16),
              'Suggested vocabulary terms',
            ]),
            h(
              'button',
              {
                type: 'button',
                class: 'modal-close',
                title: 'Close',
                'aria-label': 'Close',
                onClick: () => review.close(),
              },
              [iconClose(18)],
            ),
          ]),
          h('div', { class: 'modal-body vocab-body' }, [
            h(
              'p',
              { class: 'vocab-note' },
              'You corrected these words more than once, so they look like terms Quillan ' +
                'keeps mis-hearing. Edit the list, add anything else you want remembered, then ' +
                'save — the terms will be applied to future transcriptions.',
            ),
            suggestions.length
              ? h(
                  'ul',
                  { class: 'vocab-evidence' },
                  suggestions.map((suggestion, index) =>
                    h('li', { class: 'vocab-evidence-row', key: index }, [
                      h('s', { class: 'vocab-from' }, String(suggestion.from ?? '')),
                      h('span', { class: 'vocab-arrow', 'aria-hidden': 'true' }, '→'),
                      h('strong', { class: 'vocab-to' }, String(suggestion.to ?? '')),
                      h('span', { class: 'vocab-count' }, `seen ${suggestion.count ?? 0}×`),
                    ]),
                  ),
                )
              : null,
            h('label', { class: 'vocab-label', for: 'vocab-terms' }, 'Terms to add'),
            h('textarea', {
              id: 'vocab-terms',
              class: 'vocab-editor',
              rows: 4,
              spellcheck: false,
              placeholder: PLACEHOLDER,
              value: state.editorText,
              onInput: (event) => (state.editorText = event.target.value),
            }),
            h(
              'p',
              { class: 'vocab-hint' },
              'Separate terms with commas. Clearing the box and saving is the same as dismissing.',
            ),
          ]),
          h('div', { class: 'modal-footer vocab-footer' }, [
            h(
              'button',
              {
                type: 'button',
                class: 'btn',
                title: 'Reject these suggestions — they will not be proposed again',
                disabled: state.saving,
                onClick: () => review.dismiss(),
              },
              'Not terms',
            ),
            h(
              'button',
              {
                type: 'button',
                class: 'btn btn-primary',
                disabled: state.saving,
                onClick: () => review.confirm(),
              },
              state.saving ? 'Saving…' : 'Add to vocabulary',
            ),
          ]),
        ],
      ),
    ],
  );
}

export const VocabSuggestModal = {
  name: 'VocabSuggestModal',
  setup() {
    const review = createVocabReview({ state: reactive({ editorText: '', saving: false }) });
    const refs = { panel: null, restore: null };
    watch(
      () => pageStore.vocabModalOpen,
      (open) => {
        if (open) {
          refs.restore = rememberOpener();
          review.opened();
          nextTick(() => {
            const editor = refs.panel?.querySelector('.vocab-editor');
            if (editor) editor.focus();
            else focusFirst(refs.panel);
          });
        } else if (refs.restore) {
          const restore = refs.restore;
          refs.restore = null;
          nextTick(restore);
        }
      },
      { immediate: true },
    );
    return () => render(review, pageStore, refs);
  },
};

export default VocabSuggestModal;
