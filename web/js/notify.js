// The notification calls both windows share: operating-system notifications, holding a failed
// take for a later retry, the pre-recording check, the pending summary, the network state and
// the held recordings. Each call goes straight to its back-end command; apart from the retry and
// the discard of a held recording, nothing here rejects: a notification that cannot be shown, or
// a back end that has no such command yet, resolves quietly with the fallback said below.

import { MISSING_BRIDGE, invoke as pageInvoke } from './bridge.js';

export const ACTION_OPEN = 'open';
export const ACTION_SETTINGS = 'settings';
export const ACTION_SIGN_IN = 'sign-in';
export const ACTION_RETRY = 'retry';

export const DEFAULT_DEFER_REASON = 'Transcription failed';

const ONLINE = () => ({ online: true, internet: true });

// The whole module over one command call `invoke(cmd, args)`; the page's own is built below.
export function createNotify(invoke) {
  async function quietly(cmd, args, fallback = null) {
    try {
      return await invoke(cmd, args);
    } catch {
      return fallback;
    }
  }

  async function unlessNoBridge(call) {
    try {
      return await call();
    } catch (error) {
      if (error === MISSING_BRIDGE) return null;
      throw error;
    }
  }

  return Object.freeze({
    // `action` names where a click lands ("settings", "open", "sign-in"), or none.
    async notify(title, body, action = null) {
      await quietly('notify_user', { title, body, action });
    },

    // Holds the recording of a session in the pending register; the back end notifies unless
    // `quiet`. Nothing for an empty session id. Resolves with the held entry, or null.
    async deferRecording(sessionId, reason, { quiet = false, kind = null } = {}) {
      if (typeof sessionId !== 'string' || sessionId === '') return null;
      const text =
        reason === undefined || reason === null || reason === '' ? DEFAULT_DEFER_REASON : reason;
      const held = await quietly('defer_recording', {
        sessionId,
        kind,
        reason: String(text),
        quiet: quiet === true,
      });
      return held ?? null;
    },

    // Network and sign-in warnings while the user speaks; the takes never wait for it.
    async preflightRecording() {
      await quietly('preflight_recording');
    },

    async notifyPendingSummary(count, needsYou = 0) {
      if (!count) return;
      await quietly('notify_pending_summary', { count, needsYou });
    },

    async networkStatus() {
      const status = await quietly('network_status');
      return status !== null && typeof status === 'object' ? status : ONLINE();
    },

    async recheckNetwork() {
      let answer;
      try {
        answer = await invoke('recheck_network');
      } catch {
        return { online: false, internet: true, waiting: 0 };
      }
      if (answer !== null && typeof answer === 'object') return answer;
      return { online: Boolean(answer), internet: true, waiting: 0 };
    },

    async listPendingRecordings() {
      const list = await quietly('list_pending_recordings');
      return Array.isArray(list) ? list : [];
    },

    // The two calls whose failure the caller shows: they reject with the command's sentence,
    // and resolve null where the page has no bridge at all.
    retryPendingRecording: async (sessionId) =>
      unlessNoBridge(() => invoke('retry_pending_recording', { sessionId })),
    discardPendingRecording: async (sessionId) =>
      unlessNoBridge(() => invoke('discard_pending_recording', { sessionId })),
  });
}

const PAGE_NOTIFY = createNotify(pageInvoke);

export const {
  notify,
  deferRecording,
  preflightRecording,
  notifyPendingSummary,
  networkStatus,
  recheckNetwork,
  listPendingRecordings,
  retryPendingRecording,
  discardPendingRecording,
} = PAGE_NOTIFY;
