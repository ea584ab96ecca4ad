// The one error type of the back end, the closed set of failure kinds, and the four operations
// the rest of the program applies to an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillan {

// Failure kinds. The numeric values are fixed: sets of faults are kept as bit masks elsewhere.
enum class Fault : std::uint8_t {
    AuthExpired = 0,
    AuthRejected = 1,
    QuotaExceeded = 2,
    RateLimited = 3,
    ModelUnavailable = 4,
    UpstreamUnavailable = 5,
    UpstreamTimeout = 6,
    NetworkOffline = 7,
    EmptyTranscription = 8,
    TranscriptionUnreliable = 9,
    BadApiKey = 10,
    NoApiKey = 11,
    PasteBlocked = 12,
    TargetGone = 13,
    ClipboardFailed = 14,
    Diarization = 15,
    Prompt = 16,
    Storage = 17,
    Internal = 18,
};

inline constexpr int FAULT_COUNT = 19;

// The snake_case code of a fault ("auth_expired", ...): what files, events and alerts carry.
[[nodiscard]] std::string_view fault_code(Fault fault);

// The fault whose code is `code`, or none for an unknown code.
[[nodiscard]] std::optional<Fault> fault_from_code(std::string_view code);

// One link of a wrapped platform error's chain: its display text, and whether this link is a
// time-out (the HTTP client's own deadline, or an operating-system "timed out" error).
struct ErrorLink {
    std::string text;
    bool timed_out = false;
    // The HTTP client could not reach the server at all (refused, unreachable, unresolvable).
    bool connect_failed = false;
};

// An error of a platform component (file system, JSON reader, HTTP client) kept whole:
// `chain[0]` is the error itself, each later entry the cause of the one before.
struct WrappedError {
    std::vector<ErrorLink> chain;

    [[nodiscard]] const std::string& text() const;
    [[nodiscard]] bool any_timed_out() const;
};

// A file-system error of the operating system, worded as "{strerror} (os error {n})".
[[nodiscard]] WrappedError os_error(std::error_code code);
[[nodiscard]] WrappedError os_error(int errno_value);

class AppError {
  public:
    // In this fixed order. A refusal because another operation holds what was asked for (an
    // update already running) is `Internal` with its own sentence, and a missing monitor is no
    // error at all (the overlay falls back to a fixed position): neither has a variant.
    enum class Kind : std::uint8_t {
        Io,
        Json,
        Http,
        Gemini,
        Other,
        Classified,
        ProcessingTimedOut,
        InvalidApiKey,
        NoApiKey,
        Window,
        InvalidEmailDomain,
        OAuthError,
        ReAuthRequired,
        SessionRejected,
        UnreliableTranscript,
        Prompt,
        Diarization,
        Internal,
    };

    static AppError io(WrappedError error);
    static AppError io(std::error_code code);
    static AppError json(WrappedError error);
    static AppError json(std::string message);  // a reader or writer message without a cause
    static AppError http(WrappedError error);
    static AppError gemini(std::string text);
    static AppError other(std::string text);
    static AppError processing_timed_out();
    static AppError invalid_api_key();
    static AppError no_api_key();
    static AppError window(std::string text);
    static AppError invalid_email_domain();
    static AppError oauth(std::string text);
    static AppError reauth_required();
    static AppError session_rejected(std::string reason);
    static AppError unreliable_transcript(std::string text);
    static AppError prompt(std::string text);
    static AppError diarization(std::string text);
    static AppError internal(std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The payload text of the text-carrying variants (for `Classified`, the message).
    [[nodiscard]] const std::string& text() const { return text_; }
    // The detail of a `Classified` error.
    [[nodiscard]] const std::string& classified_detail() const { return detail_; }
    // The fault a `Classified` error was built with.
    [[nodiscard]] Fault classified_fault() const { return fault_; }
    // The wrapped platform error of `Io`, `Json` and `Http`; null for every other variant.
    [[nodiscard]] const WrappedError* source() const;

    // The display text of the variant table (not redacted).
    [[nodiscard]] std::string display() const;

  private:
    friend AppError classified_error(Fault, std::string_view, std::string);
    friend AppError classified_error_str(Fault, std::string_view, std::string_view);

    AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    AppError(Kind kind, WrappedError wrapped) : kind_(kind), wrapped_(std::move(wrapped)) {}

    Kind kind_;
    std::string text_;
    std::string detail_;
    Fault fault_ = Fault::Internal;
    WrappedError wrapped_;
};

template <typename T>
using Result = std::expected<T, AppError>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<AppError> fail(AppError error) {
    return std::unexpected<AppError>(std::move(error));
}

// Propagates the error of a `Result` expression, otherwise yields its value (void for a
// `Status`). A GNU statement expression, as g++ and clang offer.
#define TRY(expression)                                             \
    ({                                                              \
        auto try_result_ = (expression);                            \
        if (!try_result_)                                           \
            return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                             \
    })

// The failure kind of an error.
[[nodiscard]] Fault fault_of(const AppError& error);

// The technical half of an error, for the log and for alerts; none for the variants that carry
// nothing beyond their sentence.
[[nodiscard]] std::optional<std::string> error_detail(const AppError& error);

// The sentence a user sees when a command fails. Logs "[error] {code} → {detail}" first when
// the error has a detail. Returns the sentence as a JSON string value (quoted, escaped).
[[nodiscard]] std::string user_message(AppError error);

// The user sentence alone, unquoted; logs nothing.
[[nodiscard]] std::string user_sentence(const AppError& error);

// The error and its chain of causes as one line, with the query of every URL replaced by
// "?<redacted>".
[[nodiscard]] std::string error_chain_redacted(const AppError& error);

// Replaces, in every URL of `text`, the part from the first "?" to the URL's end by
// "?<redacted>". Text outside URLs is unchanged.
[[nodiscard]] std::string redact_url_queries(std::string_view text);

// A pre-classified failure: the transport and service code knows the user sentence and the
// fault where the failure happens.
[[nodiscard]] AppError classified_error(Fault fault, std::string_view message, std::string detail);
[[nodiscard]] AppError classified_error_str(Fault fault, std::string_view message,
                                            std::string_view detail);

// The two e-mail domains accepted at sign-in, in order. The sign-in's own domain test reads the
// same values. Build-time defaults, overridden by QUILLAN_ALLOWED_EMAIL_DOMAINS ("a.com,b.com").
struct AllowedEmailDomains {
    std::string first;
    std::string second;
};
[[nodiscard]] AllowedEmailDomains allowed_email_domains();

}  // namespace quillan
