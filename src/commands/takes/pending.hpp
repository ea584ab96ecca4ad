// The pending register: recordings whose audio is safe on disk as a session but whose
// transcription failed for a reason that may pass (no connection, a lapsed sign-in, a busy or
// refusing service). The register lives in memory only; the sessions on disk are what survives
// a restart, and the start-up sweep holds them again at every launch.
//
// Two things come back for a held recording: the back-online pass, which retries what the
// service's return can finish by itself, and the user, who retries or deletes it from the main
// window. A retry never runs twice at once for one session, and an entry is retried
// automatically at most five times.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/app_handle.hpp"
#include "base/clock.hpp"
#include "base/managed_state.hpp"
#include "base/strict_json.hpp"
#include "commands/dispatch.hpp"
#include "domain/transcription/transcribe_ladder.hpp"
#include "records/note.hpp"

namespace quillan {

// The kinds of wait. "empty" is never stored: a recording without speech is dropped.
inline constexpr std::string_view PENDING_AUTH = "auth";
inline constexpr std::string_view PENDING_NETWORK = "network";
inline constexpr std::string_view PENDING_ERROR = "error";
inline constexpr std::string_view PENDING_EMPTY = "empty";

// An entry is retried automatically only while it has had fewer automatic tries than this.
inline constexpr std::uint32_t AUTO_RETRY_LIMIT = 5;

inline constexpr std::string_view PENDING_CHANGED_EVENT = "pending-changed";
inline constexpr std::string_view NOTIFICATION_TITLE = "Quillan Deruz";

// One held recording; also its JSON form, keys in this order.
struct PendingRecording {
    std::string session_id;                    // "sessionId", the map key
    std::string kind;                          // "kind": auth, network or error
    std::string reason;                        // "reason", worded for a notification
    std::string started_at;                    // "startedAt" of the session; empty when unknown
    std::uint64_t duration_ms = 0;             // "durationMs" of the session; 0 when unknown
    bool retrying = false;                     // "retrying"
    std::uint32_t attempts = 0;                // "attempts": automatic retries so far
    std::optional<std::string> fault;          // "fault", a fault code
    std::optional<std::string> last_tried_at;  // "lastTriedAt", the journal timestamp form

    bool operator==(const PendingRecording&) const = default;
};

[[nodiscard]] Json pending_recording_to_json(const PendingRecording& entry);

// Registered at start-up, empty. Two collections, each behind its own lock, each held only for
// one map or set operation and never together.
struct PendingState {
    Mutex<std::map<std::string, PendingRecording, std::less<>>> entries;
    // The sessions whose retry is running: the only guard against two retries of one session.
    Mutex<std::set<std::string, std::less<>>> in_flight;
};

// Whether the text names a failure to reach the service ("dns error", "timed out", "could not
// reach the transcription service", …), compared in lower case.
[[nodiscard]] bool is_network_error_text(std::string_view text);

// The wait a failure means: "auth", "network" or "error"; none for a recording without speech.
// With no fault the text decides ("empty_transcription", a network phrase, "sign in again").
[[nodiscard]] std::optional<std::string_view> classify_pending_fault(std::optional<Fault> fault,
                                                                     std::string_view text);

// The sentence for a held recording of `kind` that failed with `fault`.
[[nodiscard]] std::string pending_fault_message(std::string_view kind, std::optional<Fault> fault);

// The sentence for a recording held for the network: "the service cannot be reached" when a
// probe at most 59 whole seconds ago (by `clock`) found the internet up, else "the connection
// is lost".
[[nodiscard]] std::string offline_message(const Clock& clock = real_clock());

void emit_pending_changed(AppHandle& app);

// Stores (or replaces) the entry of `session_id` with the session's start and length from the
// disk (its folder alone is read), keeping an earlier entry's attempts, and its fault and
// lastTriedAt where this hold brings none; `tried` stamps lastTriedAt now. Logs "[pending]
// holding {} ({}): {}" and emits "pending-changed"; an entry the back-online pass will retry
// brings the network watcher's next probe forward. A register that is not there, or a poisoned
// lock, stores nothing.
void hold_pending_recording(AppHandle& app, std::string_view session_id, std::string_view kind,
                            std::string message, std::optional<Fault> fault, bool tried);

// Removes the entry when there is one; emits "pending-changed" in every case.
void remove_pending_entry(AppHandle& app, std::string_view session_id);

// The recording id of the stored session `session_id`, or none (no such session, none named,
// or the sessions cannot be listed).
[[nodiscard]] std::optional<std::string> find_session(AppHandle& app, std::string_view session_id);

struct DeferRequest {
    std::string session_id;
    std::optional<std::string> kind;  // used only when exactly "auth", "error" or "network"
    std::string reason;
    bool quiet = false;
};

struct DeferAnswer {
    std::string kind;  // "auth", "network", "error" or "empty"
    std::optional<std::string> fault;

    bool operator==(const DeferAnswer&) const = default;
};

[[nodiscard]] Json defer_answer_to_json(const DeferAnswer& answer);

// Holds a session for a later try, its kind from the request or from the fault its journal
// record carries and the reason; tells the user (unless quiet, and not again within five minutes
// of the pre-recording check's own offline notice) and marks the service offline for a network
// hold. A recording without speech (its record's fault, or the reason, says so) is dropped
// instead, whatever kind was asked for: its session deleted and its record settled as empty. Never
// fails; `Other` only when the shell registered no application state.
[[nodiscard]] Result<DeferAnswer> defer_recording(AppHandle& app, const DeferRequest& request);

// The entries, newest startedAt first (an unknown start last). `Internal` for a poisoned lock.
[[nodiscard]] Result<std::vector<PendingRecording>> list_pending_recordings(AppHandle& app);

// Forgets the entry, deletes the session and then clears the sessionId of the recording's
// journal record; a failed deletion is the error (the entry is already gone then, the record
// still names the session, so the recording stays listed and the discard can be repeated).
[[nodiscard]] Status discard_pending_recording(AppHandle& app, std::string_view session_id);

// One notification for `count` held recordings (nothing for 0), worded "saved but not
// transcribed" when all of them wait for the user (`needs_you` ≥ `count`).
void notify_pending_summary(AppHandle& app, std::uint32_t count,
                            std::optional<std::uint32_t> needs_you);

// Not being retried, fewer than five automatic tries, and held for the network or for a busy,
// slow or unavailable service.
[[nodiscard]] bool is_auto_retryable(const PendingRecording& entry);

// Held for one of those passing reasons, not being retried, but with its five quick tries used
// up: the watcher still retries it, at its long pause, so that a service away for longer than
// the quick tries last never leaves the take to wait for the user (while it keeps failing, it
// costs one try every two minutes).
[[nodiscard]] bool is_slow_retryable(const PendingRecording& entry);

// Which entries a back-online pass takes.
enum class RetryLane : std::uint8_t {
    Quick,  // `is_auto_retryable`
    Slow,   // `is_slow_retryable`
};

// The entries the back-online pass would retry now in `lane`; 0 without a register or with its
// lock poisoned.
[[nodiscard]] std::uint64_t count_waiting_recordings(AppHandle& app,
                                                     RetryLane lane = RetryLane::Quick);

// Assembles the session into a note (never twice at once for one session: "That recording is
// already being retried."). A note: the session deleted, the entry removed, "note-added" sent.
// No speech: entry and session removed, "No speech detected (empty_transcription)". Session
// gone: entry removed. Any other failure holds it again with the new fault and answers the
// assembly's error.
[[nodiscard]] Result<Note> retry_pending_recording(AppHandle& app, std::string_view session_id,
                                                   const TranscriptionClients& clients);

// The back-online pass: retries every entry of `lane`, one after another, raising its attempts
// first, and stops at the first failure that looks like a lost connection. One notification
// tells how many it finished.
void retry_deferred_recordings(AppHandle& app, const TranscriptionClients& clients,
                               RetryLane lane = RetryLane::Quick);

// defer_recording {sessionId, kind?, reason, quiet?} (Task), list_pending_recordings (Now),
// discard_pending_recording {sessionId} (Task), notify_pending_summary {count, needsYou?}
// (Task), retry_pending_recording {sessionId} (Task).
void add_pending_commands(CommandTable& table);

}  // namespace quillan
