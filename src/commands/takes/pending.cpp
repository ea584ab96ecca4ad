/*
 * Keeps the register of recordings that could not be transcribed and retries them by hand or in
 * passes. A failure enters through `defer_recording`, which sorts it into sign-in, network or
 * error, or drops the recording when it holds no speech; a held one gets an entry, a change event
 * and, unless muted, a notification. Both kinds of retry run through `retry_pending_recording`,
 * which removes the entry on success and otherwise usually holds it again with its attempt count
 * kept. `PendingState` is shared by all of this: `entries` and `in_flight` have separate locks,
 * and the entries lock is released before events, disk work or transcription.
 */
#include "commands/takes/pending.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/network_state.hpp"
#include "base/text.hpp"
#include "commands/account/network.hpp"
#include "commands/takes/recording_lock.hpp"
#include "commands/takes/segments.hpp"
#include "commands/transcription/transcribe.hpp"
#include "domain/notices/notices.hpp"
#include "domain/notices/notifications.hpp"
#include "records/pipeline_stages.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"

namespace quillan {

namespace {

// Compared with text already lowered by `lower_ascii`, so a phrase with a capital letter in it
// would never match. One match anywhere in the text is enough, and the order of the phrases has no
// effect.
constexpr std::array<std::string_view, 16> NETWORK_PHRASES = {
    "dns error",
    "connection refused",
    "connection reset",
    "connection closed",
    "operation timed out",
    "timed out",
    "network is unreachable",
    "no route to host",
    "error sending request",
    "failed to lookup address",
    "certificate",
    "tcp connect error",
    "os error 50",
    "os error 51",
    "os error 65",
    "could not reach the transcription service",
};

// Stored in the entry as its reason. The notification for the same failure uses `EXPIRED_BODY` or
// the server's own words instead.
constexpr std::string_view AUTH_SENTENCE =
    "Your session has expired. Sign in again and Quillan will finish it.";
constexpr std::string_view BAD_KEY_SENTENCE =
    "The API key was rejected. Your recording is saved — fix the key in Settings, then retry it.";
constexpr std::string_view NO_KEY_SENTENCE =
    "An API key is needed to transcribe. Your recording is saved until one is set.";
constexpr std::string_view GENERIC_SENTENCE =
    "Quillan could not transcribe this recording. It is saved — open Quillan to retry it.";
constexpr std::string_view SERVICE_UNREACHABLE_SENTENCE =
    "Quillan couldn't reach the transcription service. Your recording is saved — it will finish "
    "automatically once the service responds.";
constexpr std::string_view CONNECTION_LOST_SENTENCE =
    "Connection lost. Your recording is saved — Quillan will finish it as soon as you're back "
    "online.";
constexpr std::string_view EXPIRED_BODY =
    "Your session has expired. Your recording is saved — sign in again and Quillan will finish "
    "it.";
constexpr std::string_view ALREADY_RETRYING_SENTENCE = "That recording is already being retried.";
constexpr std::string_view SESSION_GONE_SENTENCE =
    "That recording is no longer here — it was already removed or finished.";
// Searched for in the error of a failed retry, so this wording steers the code and is not shown to
// the user as it stands. If it stopped matching the assembler's error, a vanished session would be
// held again instead of leaving the register.
constexpr std::string_view UNKNOWN_SESSION_TEXT = "unknown recording session";

// A probe at most this many whole seconds ago tells whether the internet is up.
constexpr std::int64_t FRESH_PROBE_SECS = 59;
// The pre-recording check's own offline notice stands for this many whole seconds.
constexpr std::int64_t OFFLINE_NOTICE_SECS = 300;

// Changes only A to Z. Bytes of multi-byte UTF-8 characters pass through untouched, and the locale
// plays no part.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lowered;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Null when the state is not registered. Functions that return nothing then do nothing, while the
// commands that must report it go through `require_pending_state`.
PendingState* pending_state(AppHandle& app) {
    return app.states().try_get<PendingState>();
}

// The state the pending commands need, registered at start-up.
Result<PendingState*> require_pending_state(AppHandle& app, std::string_view command) {
    PendingState* pending = pending_state(app);
    if (pending == nullptr) {
        return fail(AppError::other(
            fmt::format("state not managed for field `pending` on command `{}`. You must call "
                        "`.manage()` before using this command",
                        command)));
    }
    return pending;
}

// What the session on disk adds to an entry. The defaults stand when the session cannot be read:
// an empty start time, a length of 0 and no recording id.
struct SessionFacts {
    std::string started_at;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> recording_id;
    bool found = false;
};

SessionFacts session_facts(AppHandle& app, std::string_view session_id) {
    SessionFacts facts;
    AppState* state = try_app_state(app.states());
    if (state == nullptr || session_id.empty())
        return facts;
    // The session's own folder only: holding every session of a sweep stays linear.
    const auto session = read_session(state->data_dir, session_id);
    // Two separate cases end here: the read failed, or it succeeded and found no such session.
    // Both leave the defaults.
    if (!session || !*session)
        return facts;
    facts.started_at = (*session)->meta.started_at;
    facts.duration_ms = (*session)->total_duration_ms;
    facts.recording_id = (*session)->meta.recording_id;
    facts.found = true;
    return facts;
}

// The fault the journal record of the session's recording carries, when it is a known code.
std::optional<Fault> recorded_fault(AppHandle& app, std::string_view session_id) {
    // Follows a chain: session id to recording id, recording id to journal record, record to its
    // last fault code. A missing link or an unknown code gives none, and `defer_recording` then
    // has to judge by the reason text.
    AppState* state = try_app_state(app.states());
    if (state == nullptr)
        return std::nullopt;
    const auto recording_id = find_session(app, session_id);
    if (!recording_id)
        return std::nullopt;
    const auto record = read_pipeline_record(state->data_dir, *recording_id);
    if (!record || !record->last_fault)
        return std::nullopt;
    return fault_from_code(*record->last_fault);
}

// The server's words in an "auth" reason: after "Because:", else inside "(Server said: …)".
std::optional<std::string> server_words(std::string_view reason) {
    // "Because:" is 8 characters long, hence the offset. "Refused. Because: token revoked" gives
    // "token revoked". When nothing but blanks follows the marker the answer is none, and the
    // "(Server said:" form is not tried.
    if (const auto because = reason.find("Because:"); because != std::string_view::npos) {
        const std::string_view words = trim_unicode(reason.substr(because + 8));
        if (words.empty())
            return std::nullopt;
        return std::string(words);
    }
    constexpr std::string_view SAID = "(Server said:";
    const auto said = reason.find(SAID);
    if (said == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = reason.substr(said + SAID.size());
    const auto close = rest.find(')');
    // Without a closing parenthesis the end of the server's words is unknown, so nothing is quoted
    // and the general expiry text is used.
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view words = trim_unicode(rest.substr(0, close));
    if (words.empty())
        return std::nullopt;
    return std::string(words);
}

// Only error entries show the same `message` that is stored. Sign-in failures get a longer text
// that quotes the server where it can, and network failures ask `offline_message` afresh.
std::string notification_body(std::string_view kind, std::string_view reason,
                              std::string_view message) {
    if (kind == PENDING_AUTH) {
        if (const auto words = server_words(reason)) {
            return fmt::format(
                "Sign-in was refused: {}. Your recording is saved — sign in again and Quillan "
                "will finish it.",
                *words);
        }
        return std::string(EXPIRED_BODY);
    }
    if (kind == PENDING_NETWORK)
        return offline_message();
    return std::string(message);
}

// The kind is looked at before the fault, so a sign-in failure leads to "sign-in" whatever fault
// was recorded. A missing or rejected key leads to the settings, since retrying cannot help until
// the key changes. Everything else carries the session, as in "retry:abc" for session "abc".
std::string notification_action(std::string_view kind, std::optional<Fault> fault,
                                std::string_view session_id) {
    if (kind == PENDING_AUTH)
        return "sign-in";
    if (fault == Fault::BadApiKey || fault == Fault::NoApiKey)
        return "settings";
    return fmt::format("retry:{}", session_id);
}

bool offline_notice_is_recent() {
    // No earlier notice means not recent. A notice 299 whole seconds old still counts, one 300
    // seconds old does not.
    const auto since = whole_seconds_since(network_state().offline_notice_at);
    return since && *since < OFFLINE_NOTICE_SECS;
}

// Clears a recording without speech from the register and the disk, and marks its journal record
// as empty. Failures of the disk steps are not passed on: the caller gets the "empty" answer
// either way.
DeferAnswer drop_empty_recording(AppHandle& app, std::string_view session_id) {
    log_fmt("[pending] {} holds no speech — dropping it rather than holding it", session_id);
    remove_pending_entry(app, session_id);
    // The recording id is stored in the session itself, so it has to be read before the session is
    // discarded; afterwards the journal record could no longer be found from the session id.
    const auto recording_id = find_session(app, session_id);
    AppState* state = try_app_state(app.states());
    SegmentState* seg = app.states().try_get<SegmentState>();
    if (state != nullptr && seg != nullptr)
        (void)discard_session(*state, *seg, session_id);
    if (state != nullptr && recording_id)
        mark_pipeline_empty(app, *state, *recording_id);
    // The fault is named even when no journal record carried it and the reason text alone showed
    // that the recording was empty.
    return DeferAnswer{.kind = std::string(PENDING_EMPTY),
                       .fault = std::string(fault_code(Fault::EmptyTranscription))};
}

// Sets the entry's retrying flag when it has one; a poisoned lock changes nothing.
void set_retrying(PendingState& pending, std::string_view session_id, bool retrying) {
    auto entries = lock_mutex(pending.entries);
    if (!entries)
        return;
    if (const auto found = (*entries)->find(session_id); found != (*entries)->end())
        found->second.retrying = retrying;
}

// Takes the session out of the in-flight set when it goes out of scope, whatever happened.
class InFlight {
  public:
    // The caller has already inserted the id; the guard only takes it out again. Building one for
    // an id whose insertion was refused would release another retry's claim. `pending` is held by
    // reference and must outlive the guard.
    InFlight(PendingState& pending, std::string session_id)
        : pending_(pending), session_id_(std::move(session_id)) {}
    ~InFlight() {
        // A destructor has no way to return a lock error, so this uses the call that yields no
        // result to check. An id left in the set would have every later retry of that session
        // refused.
        auto in_flight = pending_.in_flight.lock_unchecked();
        in_flight->erase(session_id_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    PendingState& pending_;
    std::string session_id_;
};

}  // namespace

// The shape the page receives. `fault` and `lastTriedAt` are present in every object, as null when
// unknown, so the page need not tell a missing key from an empty one.
Json pending_recording_to_json(const PendingRecording& entry) {
    Json value = Json::object();
    value["sessionId"] = entry.session_id;
    value["kind"] = entry.kind;
    value["reason"] = entry.reason;
    value["startedAt"] = entry.started_at;
    value["durationMs"] = entry.duration_ms;
    value["retrying"] = entry.retrying;
    value["attempts"] = entry.attempts;
    value["fault"] = entry.fault ? Json(*entry.fault) : Json(nullptr);
    value["lastTriedAt"] = entry.last_tried_at ? Json(*entry.last_tried_at) : Json(nullptr);
    return value;
}

// "Operation Timed Out after 30 s" is lowered and then matches "operation timed out". Besides
// sorting failures, this decides whether a retry pass goes on after one.
bool is_network_error_text(std::string_view text) {
    const std::string lowered = lower_ascii(text);
    return std::any_of(NETWORK_PHRASES.begin(), NETWORK_PHRASES.end(),
                       [&](std::string_view phrase) { return contains(lowered, phrase); });
}

// A known fault decides alone, and the text is read only without one. No kind means that the
// recording holds no speech and is not worth keeping, which is different from an unknown failure:
// that is `PENDING_ERROR`.
std::optional<std::string_view> classify_pending_fault(std::optional<Fault> fault,
                                                       std::string_view text) {
    if (fault) {
        switch (*fault) {
            case Fault::AuthExpired:
            case Fault::AuthRejected:
                return PENDING_AUTH;
            case Fault::NetworkOffline:
                return PENDING_NETWORK;
            case Fault::EmptyTranscription:
                return std::nullopt;
            // Rate limits and service timeouts land here as well. They remain retryable because
            // the entry keeps its fault code, which `waits_for_a_passing_reason` checks later.
            default:
                return PENDING_ERROR;
        }
    }
    // The order of the text checks matters. Emptiness comes first because it drops the recording;
    // network comes before sign-in, so a text with both "timed out" and "sign in again" waits for
    // the network. The first and last checks are case-sensitive, the network one is not.
    if (contains(text, "empty_transcription"))
        return std::nullopt;
    if (is_network_error_text(text))
        return PENDING_NETWORK;
    if (contains(text, "sign in again"))
        return PENDING_AUTH;
    return PENDING_ERROR;
}

// The sentence stored as the entry's reason. The kind wins over the fault, then the two key faults
// have their own wording, then the fault's general notice is used, and the generic sentence covers
// a fault without a notice or no fault at all.
std::string pending_fault_message(std::string_view kind, std::optional<Fault> fault) {
    if (kind == PENDING_AUTH)
        return std::string(AUTH_SENTENCE);
    if (kind == PENDING_NETWORK)
        return offline_message();
    if (fault == Fault::BadApiKey)
        return std::string(BAD_KEY_SENTENCE);
    if (fault == Fault::NoApiKey)
        return std::string(NO_KEY_SENTENCE);
    if (fault) {
        if (const auto notice = notices::for_fault(*fault))
            return std::string(notice->body);
    }
    return std::string(GENERIC_SENTENCE);
}

// Tells a service that does not answer from a lost connection by the last probe. A successful
// probe 59 whole seconds ago blames the service; at 60 seconds, after a failed probe, or with no
// probe yet, the connection is blamed.
std::string offline_message(const Clock& clock) {
    NetworkState& network = network_state();
    const auto since = whole_seconds_since(network.last_probe_at, clock);
    if (since && *since <= FRESH_PROBE_SECS && network.internet.load())
        return std::string(SERVICE_UNREACHABLE_SENTENCE);
    return std::string(CONNECTION_LOST_SENTENCE);
}

// The event carries no data, so a listener has to fetch the list again. A failed emit is ignored:
// the register has already changed and stays right without it.
void emit_pending_changed(AppHandle& app) {
    (void)app.emit(PENDING_CHANGED_EVENT, Json::object());
}

// Adds the session's entry or replaces the one it has. `tried` says that a transcription was just
// attempted and stamps the time; it does not raise the attempt count, which only the retry pass
// does.
void hold_pending_recording(AppHandle& app, std::string_view session_id, std::string_view kind,
                            std::string message, std::optional<Fault> fault, bool tried) {
    PendingState* pending = pending_state(app);
    if (pending == nullptr)
        return;
    // The disk is read before the register is locked.
    const SessionFacts facts = session_facts(app, session_id);
    // Stored as the code's text, the form that goes to the page and that the retry checks compare
    // with.
    const std::optional<std::string> code =
        fault ? std::optional<std::string>(std::string(fault_code(*fault))) : std::nullopt;
    const std::optional<std::string> now =
        tried ? std::optional<std::string>(format_rfc3339(
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(real_clock().utc_now())))
              : std::nullopt;
    bool retried_by_the_pass = false;
    {
        auto entries = lock_mutex(pending->entries);
        if (!entries)
            return;
        // `reason` receives the sentence meant for the user. The raw error text is not kept in the
        // entry.
        PendingRecording entry{.session_id = std::string(session_id),
                               .kind = std::string(kind),
                               .reason = message,
                               .started_at = facts.started_at,
                               .duration_ms = facts.duration_ms,
                               .retrying = false,
                               .attempts = 0,
                               .fault = code,
                               .last_tried_at = now};
        // A session held again keeps its history. An entry with 3 attempts that is deferred
        // without a fault or a new try keeps the 3, its last try time and its old fault, while its
        // kind and reason are replaced. Starting again from 0 attempts would put a recording that
        // keeps failing back into the quick lane.
        if (const auto earlier = (*entries)->find(session_id); earlier != (*entries)->end()) {
            entry.attempts = earlier->second.attempts;
            if (!entry.last_tried_at)
                entry.last_tried_at = earlier->second.last_tried_at;
            if (!entry.fault)
                entry.fault = earlier->second.fault;
        }
        // Worked out before the entry is moved into the map, and kept in a local so that the probe
        // is brought forward only after the lock is released.
        retried_by_the_pass = is_auto_retryable(entry);
        (**entries)[std::string(session_id)] = std::move(entry);
    }
    log_fmt("[pending] holding {} ({}): {}", session_id, kind, message);
    // Sent outside the lock, so a listener that asks for the list at once does not have to wait
    // for this function.
    emit_pending_changed(app);
    // Else the watcher may not look again for two minutes, long after the service is back.
    if (retried_by_the_pass)
        bring_network_probe_forward(app);
}

// Removing a session that has no entry is harmless. The change event goes out regardless, even
// when nothing was erased.
void remove_pending_entry(AppHandle& app, std::string_view session_id) {
    if (PendingState* pending = pending_state(app)) {
        if (auto entries = lock_mutex(pending->entries)) {
            if (const auto found = (*entries)->find(session_id); found != (*entries)->end())
                (*entries)->erase(found);
        }
    }
    emit_pending_changed(app);
}

// Gives the recording id, not the session. None can mean that the session is gone or unreadable,
// or that it names no recording.
std::optional<std::string> find_session(AppHandle& app, std::string_view session_id) {
    return session_facts(app, session_id).recording_id;
}

Json defer_answer_to_json(const DeferAnswer& answer) {
    Json value = Json::object();
    value["kind"] = answer.kind;
    value["fault"] = answer.fault ? Json(*answer.fault) : Json(nullptr);
    return value;
}

// Decides what becomes of a recording whose transcription failed, and answers with the kind and
// fault the caller should show. The journal's fault is read first because it outranks both the
// caller's kind and the reason text when it says that there was no speech.
Result<DeferAnswer> defer_recording(AppHandle& app, const DeferRequest& request) {
    if (try_app_state(app.states()) == nullptr)
        return fail(missing_app_state_error("defer_recording"));
    const std::string& session_id = request.session_id;
    const std::optional<Fault> fault = recorded_fault(app, session_id);

    std::optional<std::string_view> kind;
    // A recording known to hold no speech is never held, whatever kind the caller asks for.
    if (fault == Fault::EmptyTranscription)
        return drop_empty_recording(app, session_id);
    // One of the three known kinds is taken as given. Any other value is treated like a missing
    // one, and the kind is worked out from the fault or the reason.
    if (request.kind && (*request.kind == PENDING_AUTH || *request.kind == PENDING_ERROR ||
                         *request.kind == PENDING_NETWORK)) {
        kind = *request.kind;
    } else {
        kind = classify_pending_fault(fault, request.reason);
    }
    // No kind comes only from the classification, when the reason text speaks of an empty
    // transcription and the journal recorded no fault.
    if (!kind)
        return drop_empty_recording(app, session_id);

    log_fmt("[pending] deferring {} ({}): {}", session_id, *kind, request.reason);
    std::string message = pending_fault_message(*kind, fault);
    // Built before the next line moves `message` away; swapping the two would leave error
    // notifications without their text.
    const std::string body = notification_body(*kind, request.reason, message);
    // `tried` is false: deferring is not a retry, so an earlier try time stays in place.
    hold_pending_recording(app, session_id, *kind, std::move(message), fault, false);

    // `quiet` mutes every kind. A recent offline notice mutes only network holds, since the user
    // has just been told; a sign-in or key problem is still announced.
    const bool skip = request.quiet || (*kind == PENDING_NETWORK && offline_notice_is_recent());
    if (!skip) {
        post_notification(app, notice_with_action(new_notice(NOTIFICATION_TITLE, body),
                                                  notification_action(*kind, fault, session_id)));
    }
    if (*kind == PENDING_NETWORK)
        (void)set_online(app, false);
    // The fault here is the journal's alone. A kind derived from the reason text comes back with a
    // null fault.
    return DeferAnswer{.kind = std::string(*kind),
                       .fault = fault ? std::optional<std::string>(std::string(fault_code(*fault)))
                                      : std::nullopt};
}

// Copies the entries under the lock and sorts the copy after releasing it. Unlike the helpers that
// quietly do nothing, this reports a missing state or a poisoned lock as an error, so the page
// cannot mistake either for an empty list.
Result<std::vector<PendingRecording>> list_pending_recordings(AppHandle& app) {
    PendingState* pending = TRY(require_pending_state(app, "list_pending_recordings"));
    std::vector<PendingRecording> listed;
    {
        auto entries = TRY(lock_mutex(pending->entries));
        listed.reserve(entries->size());
        for (const auto& [id, entry] : *entries)
            listed.push_back(entry);
    }
    // Newest first by the stored text; a prefix sorts after the longer text, so the empty text
    // comes last.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const PendingRecording& a, const PendingRecording& b) {
                         return a.started_at > b.started_at;
                     });
    return listed;
}

// Removes a held recording for good, at the user's request. The entry leaves the register first,
// so it is no longer listed even when deleting the session fails and that error is returned.
Status discard_pending_recording(AppHandle& app, std::string_view session_id) {
    AppState* state = TRY(require_app_state(app, "discard_pending_recording"));
    SegmentState* seg = TRY(require_segment_state(app, "discard_pending_recording"));
    remove_pending_entry(app, session_id);
    // Read while the session still exists, because the id comes from the session's own data.
    const auto recording_id = find_session(app, session_id);
    // The session goes first: when it cannot be deleted, the record keeps naming it, so the
    // Recovery Center still lists the recording and its discard can be repeated.
    TRY(discard_session(*state, *seg, session_id));
    if (recording_id) {
        // Held across load, change and save, so that another update made under this lock cannot
        // fall between them and be overwritten.
        auto lock = take_pipeline_lock();
        const auto path = pipeline_record_path(state->data_dir, *recording_id);
        if (path) {
            if (auto record = load_pipeline_record(*path)) {
                record->session_id.reset();
                // A record that cannot be saved is only logged: the session is already deleted, so
                // the discard itself still succeeds.
                if (auto saved = save_pipeline_record(state->data_dir, *record); !saved)
                    log_pipeline_update_failure(*recording_id, saved.error());
            }
        }
    }
    return {};
}

// Posts one notification for all held recordings. `needs_you` is how many of `count` will not
// finish without the user, and it decides whether the text promises that Quillan will finish them.
void notify_pending_summary(AppHandle& app, std::uint32_t count,
                            std::optional<std::uint32_t> needs_you) {
    if (count == 0)
        return;
    const std::uint32_t waiting_for_you = needs_you.value_or(0);
    std::string body;
    // True when `needs_you` is at least `count`. Of 3 recordings, 3 or more needing the user gives
    // the "not transcribed yet" text, while 2 gives the "waiting to be processed" one. A count of
    // 0 has returned above; it would pass this test.
    if (std::min(count, waiting_for_you) == count) {
        body = count == 1 ? std::string(
                                "1 recording is saved but not transcribed yet. Open Quillan to "
                                "retry it.")
                          : fmt::format(
                                "{} recordings are saved but not transcribed yet. Open Quillan "
                                "to retry them.",
                                count);
    } else {
        body = count == 1 ? std::string(
                                "1 recording is waiting to be processed. It is saved — Quillan "
                                "will finish it when it can, or open Quillan to retry it now.")
                          : fmt::format(
                                "{} recordings are waiting to be processed. They are saved — "
                                "Quillan will finish them when it can, or open Quillan to retry "
                                "them now.",
                                count);
    }
    post_notification(app, notice_with_action(new_notice(NOTIFICATION_TITLE, body), "open"));
}

namespace {

// Held for the network, or for a busy, slow or unavailable service: a wait that passes.
bool waits_for_a_passing_reason(const PendingRecording& entry) {
    if (entry.kind == PENDING_NETWORK)
        return true;
    // An error entry without a fault code gives no sign that waiting will help, so the passes
    // leave it for a retry by hand. Sign-in entries stop here as well.
    if (entry.kind != PENDING_ERROR || !entry.fault)
        return false;
    return *entry.fault == fault_code(Fault::RateLimited) ||
           *entry.fault == fault_code(Fault::UpstreamTimeout) ||
           *entry.fault == fault_code(Fault::UpstreamUnavailable);
}

// The lanes do not overlap: an entry below the attempt limit can only be quick, one at or above it
// only slow. A pass over one lane therefore never picks up the other's entries.
bool in_lane(const PendingRecording& entry, RetryLane lane) {
    return lane == RetryLane::Quick ? is_auto_retryable(entry) : is_slow_retryable(entry);
}

}  // namespace

// An entry marked as retrying is in neither lane, so a pass does not collect a recording that is
// being transcribed at that moment.
bool is_auto_retryable(const PendingRecording& entry) {
    return !entry.retrying && entry.attempts < AUTO_RETRY_LIMIT &&
           waits_for_a_passing_reason(entry);
}

// The attempt that brings the count up to `AUTO_RETRY_LIMIT` moves the entry here from the quick
// lane. No upper limit applies, so it stays eligible for as long as its reason is a passing one.
bool is_slow_retryable(const PendingRecording& entry) {
    return !entry.retrying && entry.attempts >= AUTO_RETRY_LIMIT &&
           waits_for_a_passing_reason(entry);
}

// Uses the same test as the retry pass, so it counts what a pass over that lane would collect now.
// A missing state or a poisoned lock counts as 0.
std::uint64_t count_waiting_recordings(AppHandle& app, RetryLane lane) {
    PendingState* pending = pending_state(app);
    if (pending == nullptr)
        return 0;
    auto entries = lock_mutex(pending->entries);
    if (!entries)
        return 0;
    return static_cast<std::uint64_t>(
        std::count_if((*entries)->begin(), (*entries)->end(),
                      [lane](const auto& item) { return in_lane(item.second, lane); }));
}

// Transcribes one held session and settles its entry whatever comes out: a note removes it, an
// empty or vanished recording removes it with an error, and other failures hold it again under a
// fresh kind and message. It does not check the attempt limit or the kind, so any session can be
// retried by hand.
Result<Note> retry_pending_recording(AppHandle& app, std::string_view session_id,
                                     const TranscriptionClients& clients) {
    PendingState* pending = TRY(require_pending_state(app, "retry_pending_recording"));
    AppState* state = TRY(require_app_state(app, "retry_pending_recording"));
    SegmentState* seg = TRY(require_segment_state(app, "retry_pending_recording"));
    {
        auto in_flight = TRY(lock_mutex(pending->in_flight));
        // The insertion is both the test and the claim, made under one lock, so of two callers
        // with the same session exactly one goes on. The entry's `retrying` flag could not serve
        // for this, as a session may have no entry.
        if (!in_flight->insert(std::string(session_id)).second) {
            return fail(classified_error(
                Fault::Internal, ALREADY_RETRYING_SENTENCE,
                fmt::format("retry of {} while another is in flight", session_id)));
        }
    }
    // Gives the variable a value before the inner scope; it is overwritten there before anything
    // reads it.
    Result<Note> assembled = fail(AppError::internal("not assembled"));
    {
        // The claim lasts through the transcription and the removal of the audio, and ends with
        // this scope, also when an exception leaves it.
        const InFlight guard(*pending, std::string(session_id));
        set_retrying(*pending, session_id, true);
        emit_pending_changed(app);
        assembled = session_assemble(app, *state, *seg, session_id, true, clients);
        // The note exists now; only then does its audio go.
        if (assembled)
            (void)discard_session(*state, *seg, session_id);
    }
    // Cleared for success and failure alike before the outcome is examined. An entry left marked
    // would be passed over by both retry lanes.
    set_retrying(*pending, session_id, false);

    if (assembled) {
        log_fmt("[pending] {} transcribed into note {}", session_id, assembled->id);
        // The entry goes before the note is announced, so a page that reacts to the new note no
        // longer finds the recording listed as pending.
        remove_pending_entry(app, session_id);
        emit_note_added(app, *assembled);
        return assembled;
    }
    const AppError& error = assembled.error();
    const std::string text = error_chain_redacted(error);
    // Checked before the error is classified: with no speech in it, the recording would fail the
    // same way each time, so its entry and its audio are given up instead of being held again.
    if (contains(text, EMPTY_TRANSCRIPTION)) {
        remove_pending_entry(app, session_id);
        (void)discard_session(*state, *seg, session_id);
        return fail(AppError::gemini(std::string(EMPTY_TRANSCRIPTION)));
    }
    // There is no session left to discard, so only the entry goes. The user gets a plain sentence,
    // and the original text is passed along as the detail.
    if (contains(text, UNKNOWN_SESSION_TEXT)) {
        remove_pending_entry(app, session_id);
        return fail(classified_error(Fault::Internal, SESSION_GONE_SENTENCE, text));
    }
    const Fault fault = fault_of(error);
    // `fault_of` gives a definite fault, so the classification goes by that and does not read the
    // text. A fault that means "empty" has no kind; since the text check above did not confirm it,
    // the recording is kept as an error and not dropped.
    const std::string_view kind = classify_pending_fault(fault, text).value_or(PENDING_ERROR);
    log_fmt("[pending] {} failed again ({}): {}", session_id, kind, text);
    // `tried` is true here, so the entry records when this attempt failed. Its attempt count
    // carries over from the entry being replaced.
    hold_pending_recording(app, session_id, kind, pending_fault_message(kind, fault), fault, true);
    return assembled;
}

// Makes one pass over a lane, one recording at a time, and posts a single notification for all
// that succeeded. Individual failures are logged and held again without a notification of their
// own.
void retry_deferred_recordings(AppHandle& app, const TranscriptionClients& clients,
                               RetryLane lane) {
    PendingState* pending = pending_state(app);
    if (pending == nullptr)
        return;
    // Only the ids are copied, and the lock is released before any retry starts, because each
    // retry takes the same lock to update its entry. Entries added during the pass wait for the
    // next one.
    std::vector<std::string> waiting;
    {
        auto entries = lock_mutex(pending->entries);
        if (!entries)
            return;
        for (const auto& [id, entry] : **entries) {
            if (in_lane(entry, lane))
                waiting.push_back(id);
        }
    }
    if (lane == RetryLane::Slow && !waiting.empty())
        log_fmt("[pending] retrying {} held recording(s) that kept failing", waiting.size());
    std::uint32_t successes = 0;
    for (const std::string& session_id : waiting) {
        {
            auto entries = lock_mutex(pending->entries);
            if (!entries)
                return;
            // Counted before the try, and only in this pass, so a retry by hand does not use up
            // quick attempts. The entry is looked up again because it may have been removed since
            // the ids were collected.
            if (const auto found = (*entries)->find(session_id); found != (*entries)->end())
                found->second.attempts += 1;
        }
        auto retried = retry_pending_recording(app, session_id, clients);
        if (retried) {
            ++successes;
            continue;
        }
        const std::string text = error_chain_redacted(retried.error());
        log_fmt("[pending] {} still failing: {}", session_id, text);
        // With the network down the remaining recordings would most likely fail too, and each
        // would lose an attempt for nothing. Leaving the loop still reaches the summary, so
        // earlier successes are announced.
        if (is_network_error_text(text))
            break;
    }
    // A pass without a success stays silent; the user already knows that these recordings are
    // held.
    if (successes == 0)
        return;
    const std::string body =
        successes == 1
            ? std::string("Back online — your saved recording has been transcribed.")
            : fmt::format("Back online — {} saved recordings have been transcribed.", successes);
    post_notification(app, notice_with_action(new_notice(NOTIFICATION_TITLE, body), "open"));
}

void add_pending_commands(CommandTable& table) {
    table.add({
        .name = "defer_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            // The arguments are all read before anything happens, so a missing or mistyped one
            // fails the command without touching the register. A missing `quiet` means that the
            // notification is posted.
            DeferRequest request;
            request.session_id = TRY(args.string("sessionId"));
            request.kind = TRY(args.optional_string("kind"));
            request.reason = TRY(args.string("reason"));
            request.quiet = TRY(args.optional_boolean("quiet")).value_or(false);
            return defer_answer_to_json(TRY(defer_recording(context.app, request)));
        },
    });
    table.add({
        .name = "list_pending_recordings",
        .mode = CommandMode::Now,
        .body = [](const ArgReader& /*args*/, CommandContext& context) -> Result<Json> {
            Json list = Json::array();
            for (const PendingRecording& entry : TRY(list_pending_recordings(context.app)))
                list.push_back(pending_recording_to_json(entry));
            return list;
        },
    });
    table.add({
        .name = "discard_pending_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            TRY(discard_pending_recording(context.app, session_id));
            return Json(nullptr);
        },
    });
    table.add({
        .name = "notify_pending_summary",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::uint32_t count = TRY(args.u32("count"));
            // Optional: when it is left out, none of the recordings is taken to need the user.
            const auto needs_you = TRY(args.optional_u32("needsYou"));
            notify_pending_summary(context.app, count, needs_you);
            return Json(nullptr);
        },
    });
    table.add({
        .name = "retry_pending_recording",
        .mode = CommandMode::Task,
        .body = [](const ArgReader& args, CommandContext& context) -> Result<Json> {
            const std::string session_id = TRY(args.string("sessionId"));
            // The page gets the finished note as the answer, in addition to the note event sent
            // during the retry.
            return note_to_json_value(TRY(
                retry_pending_recording(context.app, session_id, TranscriptionClients::real())));
        },
    });
}

}  // namespace quillan
