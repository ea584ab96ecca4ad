/*
 * Builds the back end's errors and turns each into a fault code, a display text, a log detail and
 * a user sentence. An AppError is made by a factory or by classified_error; its kind then selects
 * the branch in every switch below. Wrapped platform errors keep their whole chain of causes,
 * which fault_of searches for a time-out and error_chain_redacted joins into one line, cutting URL
 * queries. user_message ties these together at the end: it logs code and detail, then returns the
 * sentence as JSON. The allowed e-mail domains are read from the environment again at each call.
 */
#include "base/app_error.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quillan {

namespace {

// Indexed by the numeric value of Fault, so the order must follow the enum: AuthRejected = 1 is
// entry 1, "auth_rejected". A missing entry would still compile and leave an empty code at the
// end, while a surplus one is a compile error. Internal must stay last, because fault_code falls
// back to the last entry.
constexpr std::array<std::string_view, FAULT_COUNT> FAULT_CODES = {
    "auth_expired",
    "auth_rejected",
    "quota_exceeded",
    "rate_limited",
    "model_unavailable",
    "upstream_unavailable",
    "upstream_timeout",
    "network_offline",
    "empty_transcription",
    "transcription_unreliable",
    "bad_api_key",
    "no_api_key",
    "paste_blocked",
    "target_gone",
    "clipboard_failed",
    "diarization",
    "prompt",
    "storage",
    "internal",
};

// The one signal of a take without speech; compared byte for byte over the whole text.
constexpr std::string_view EMPTY_TRANSCRIPTION = "empty_transcription";

// The kind must match as well as the text: the same words in an Other error are ordinary text.
// fault_of, error_detail and user_sentence all ask here, so they agree on what counts as a take
// without speech.
bool is_empty_transcription(const AppError& error) {
    return error.kind() == AppError::Kind::Gemini && error.text() == EMPTY_TRANSCRIPTION;
}

// Gives WrappedError::text() something to refer to when the chain is empty, since it returns a
// reference and a temporary would be gone on return.
const std::string EMPTY_TEXT;

// The quotes, bracket, comma and angle bracket are what usually encloses or follows a URL in a
// message. The ending character is not part of the URL, so it survives redaction.
bool ends_url(char32_t code) {
    return is_unicode_white_space(code) || code == '"' || code == '\'' || code == ')' ||
           code == ',' || code == '>';
}

// Strips spaces and tabs only; a blank or empty text gives an empty string. Once a first character
// is found, a last one exists too, so the second search needs no check.
std::string trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string_view fault_code(Fault fault) {
    const auto index = static_cast<std::size_t>(fault);
    // A value outside the enum, for instance from a cast, reads as "internal" instead of running
    // past the table.
    return index < FAULT_CODES.size() ? FAULT_CODES[index] : FAULT_CODES.back();
}

std::optional<Fault> fault_from_code(std::string_view code) {
    for (std::size_t index = 0; index < FAULT_CODES.size(); ++index) {
        if (FAULT_CODES[index] == code)
            return static_cast<Fault>(index);
    }
    return std::nullopt;
}

const std::string& WrappedError::text() const {
    return chain.empty() ? EMPTY_TEXT : chain[0].text;
}

// Looks at every link, because the time-out is often a cause further down and not the outermost
// error.
bool WrappedError::any_timed_out() const {
    for (const auto& link : chain) {
        if (link.timed_out)
            return true;
    }
    return false;
}

// Makes a chain of one link. Comparing with std::errc::timed_out tests the portable condition, so
// a code of the system category that maps to it is recognised as well as a generic one.
WrappedError os_error(std::error_code code) {
    return WrappedError{{ErrorLink{fmt::format("{} (os error {})", code.message(), code.value()),
                                   code == std::errc::timed_out}}};
}

// Errno values belong to the generic category: 2 becomes "No such file or directory (os error 2)".
WrappedError os_error(int errno_value) {
    return os_error(std::error_code(errno_value, std::generic_category()));
}

AppError AppError::io(WrappedError error) {
    return AppError(Kind::Io, std::move(error));
}
AppError AppError::io(std::error_code code) {
    return io(os_error(code));
}
AppError AppError::json(WrappedError error) {
    return AppError(Kind::Json, std::move(error));
}
// Wraps the message as a chain of one link, so display() and error_chain_redacted() treat it like
// any other JSON error.
AppError AppError::json(std::string message) {
    return json(WrappedError{{ErrorLink{std::move(message)}}});
}
AppError AppError::http(WrappedError error) {
    return AppError(Kind::Http, std::move(error));
}
AppError AppError::gemini(std::string text) {
    return AppError(Kind::Gemini, std::move(text));
}
AppError AppError::other(std::string text) {
    return AppError(Kind::Other, std::move(text));
}
// Carries no payload; the wording for this kind, as for the other factories without a parameter,
// is fixed in display().
AppError AppError::processing_timed_out() {
    return AppError(Kind::ProcessingTimedOut, std::string{});
}
AppError AppError::invalid_api_key() {
    return AppError(Kind::InvalidApiKey, std::string{});
}
AppError AppError::no_api_key() {
    return AppError(Kind::NoApiKey, std::string{});
}
AppError AppError::window(std::string text) {
    return AppError(Kind::Window, std::move(text));
}
AppError AppError::invalid_email_domain() {
    return AppError(Kind::InvalidEmailDomain, std::string{});
}
AppError AppError::oauth(std::string text) {
    return AppError(Kind::OAuthError, std::move(text));
}
AppError AppError::reauth_required() {
    return AppError(Kind::ReAuthRequired, std::string{});
}
AppError AppError::session_rejected(std::string reason) {
    return AppError(Kind::SessionRejected, std::move(reason));
}
AppError AppError::unreliable_transcript(std::string text) {
    return AppError(Kind::UnreliableTranscript, std::move(text));
}
AppError AppError::prompt(std::string text) {
    return AppError(Kind::Prompt, std::move(text));
}
AppError AppError::diarization(std::string text) {
    return AppError(Kind::Diarization, std::move(text));
}
AppError AppError::internal(std::string text) {
    return AppError(Kind::Internal, std::move(text));
}

// The pointer leads into this error and is valid only as long as the error itself.
const WrappedError* AppError::source() const {
    switch (kind_) {
        case Kind::Io:
        case Kind::Json:
        case Kind::Http:
            return &wrapped_;
        default:
            return nullptr;
    }
}

// Uses only the head of a wrapped chain; the causes are added by error_chain_redacted. The switch
// has no default, which lets the compiler warn when a new Kind lacks a case.
std::string AppError::display() const {
    switch (kind_) {
        case Kind::Io:
            return "IO error: " + wrapped_.text();
        case Kind::Json:
            return "JSON error: " + wrapped_.text();
        case Kind::Http:
            return "HTTP error: " + wrapped_.text();
        case Kind::Gemini:
            return "Gemini API error: " + text_;
        case Kind::Other:
        case Kind::Classified:
        case Kind::UnreliableTranscript:
        case Kind::Prompt:
        case Kind::Diarization:
            return text_;
        case Kind::ProcessingTimedOut:
            return "Processing timed out — your recording is saved, you can try again.";
        case Kind::InvalidApiKey:
            return "Invalid API key — check Settings";
        case Kind::NoApiKey:
            return "No API key configured — open Settings";
        case Kind::Window:
            return "Window error: " + text_;
        // The domains are looked up when the text is made, not stored in the error, so the
        // sentence names those in force at that moment.
        case Kind::InvalidEmailDomain: {
            const auto domains = allowed_email_domains();
            return fmt::format("Only @{} and @{} emails are allowed", domains.first,
                               domains.second);
        }
        case Kind::OAuthError:
            return "OAuth error: " + text_;
        case Kind::ReAuthRequired:
            return "Your session has expired — please sign in again.";
        case Kind::SessionRejected:
            return "Your session has expired — please sign in again. Because: " + text_;
        case Kind::Internal:
            return "Internal error: " + text_;
    }
    return text_;
}

Fault fault_of(const AppError& error) {
    using Kind = AppError::Kind;
    switch (error.kind()) {
        case Kind::Io:
            return Fault::Storage;
        case Kind::Json:
        case Kind::Other:
            return Fault::UpstreamUnavailable;
        case Kind::Http:
            // source() is never null for Http, hence no check. A time-out anywhere in the chain
            // gives UpstreamTimeout; every other HTTP failure counts as NetworkOffline.
            return error.source()->any_timed_out() ? Fault::UpstreamTimeout : Fault::NetworkOffline;
        case Kind::Gemini:
            return is_empty_transcription(error) ? Fault::EmptyTranscription
                                                 : Fault::UpstreamUnavailable;
        case Kind::Classified:
            return error.classified_fault();
        case Kind::ProcessingTimedOut:
            return Fault::UpstreamTimeout;
        case Kind::InvalidApiKey:
            return Fault::BadApiKey;
        case Kind::NoApiKey:
            return Fault::NoApiKey;
        case Kind::Window:
        case Kind::Internal:
            return Fault::Internal;
        case Kind::InvalidEmailDomain:
        // Shares its opening sentence with ReAuthRequired but not its fault: a rejected session is
        // AuthRejected, one that needs a new sign-in AuthExpired.
        case Kind::SessionRejected:
            return Fault::AuthRejected;
        case Kind::OAuthError:
        case Kind::ReAuthRequired:
            return Fault::AuthExpired;
        case Kind::UnreliableTranscript:
            return Fault::TranscriptionUnreliable;
        case Kind::Prompt:
            return Fault::Prompt;
        case Kind::Diarization:
            return Fault::Diarization;
    }
    return Fault::Internal;
}

std::optional<std::string> error_detail(const AppError& error) {
    using Kind = AppError::Kind;
    switch (error.kind()) {
        case Kind::Io:
        case Kind::Json:
        case Kind::Http:
            return error_chain_redacted(error);
        case Kind::Gemini:
            // Silence in a recording is an expected outcome, so without a detail user_message
            // writes no log line for it.
            if (is_empty_transcription(error))
                return std::nullopt;
            return error.display();
        case Kind::Classified:
            // Returned even when empty, so a Classified error always has a detail and is always
            // logged.
            return error.classified_detail();
        case Kind::SessionRejected:
        case Kind::Internal:
            return error.text();
        default:
            return std::nullopt;
    }
}

// Wrapped and Gemini errors get fixed wording, which keeps their technical text out of the user's
// sight; it reaches the log through error_detail. The remaining kinds already display a sentence
// or their own text.
std::string user_sentence(const AppError& error) {
    using Kind = AppError::Kind;
    switch (error.kind()) {
        case Kind::Io:
            return "Quillan could not read or write a file on this machine.";
        case Kind::Json:
            return "Quillan received a reply it could not read. Please try again.";
        case Kind::Http:
            return "Quillan could not reach the transcription service. Please try again in a "
                   "moment.";
        case Kind::Gemini:
            if (is_empty_transcription(error))
                return "No speech detected (empty_transcription)";
            return "The transcription service could not process this recording. Please try "
                   "again.";
        default:
            return error.display();
    }
}

// For SessionRejected with the reason "x", logs "[error] auth_rejected → x" and returns the quoted
// sentence.
std::string user_message(AppError error) {
    if (auto detail = error_detail(error)) {
        log_fmt("[error] {} → {}", fault_code(fault_of(error)), *detail);
    }
    // A payload that is not valid UTF-8 must not make the answer itself fail.
    return nlohmann::json(user_sentence(error))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_chain_redacted(const AppError& error) {
    std::string line = error.display();
    if (const WrappedError* source = error.source()) {
        for (const auto& link : source->chain) {
            // display() already ends with the head's text, so this skips the head, and also a
            // cause that merely repeats the end of the line or is empty. A chain of "request
            // failed" and "timed out" gives "HTTP error: request failed: timed out".
            if (line.ends_with(link.text))
                continue;
            line += ": ";
            line += link.text;
        }
    }
    // Redaction comes last, over the joined line, so it covers the URLs of every link.
    return redact_url_queries(line);
}

std::string redact_url_queries(std::string_view text) {
    std::string redacted;
    redacted.reserve(text.size());
    std::size_t position = 0;
    while (true) {
        const auto scheme_end = text.find("://", position);
        if (scheme_end == std::string_view::npos) {
            redacted.append(text.substr(position));
            return redacted;
        }
        const std::size_t body_start = scheme_end + 3;
        std::size_t body_end = body_start;
        while (body_end < text.size()) {
            std::size_t length = 1;
            // Decodes whole code points, so white space of several bytes can end a URL too.
            if (ends_url(decode_utf8(text, body_end, length)))
                break;
            body_end += length;
        }
        const auto body = text.substr(body_start, body_end - body_start);
        const auto question = body.find('?');
        if (question == std::string_view::npos) {
            redacted.append(text.substr(position, body_end - position));
        } else {
            redacted.append(text.substr(position, body_start + question - position));
            redacted.append("?<redacted>");
        }
        // Continues after the whole URL, so another URL inside its query is dropped with it and
        // not matched separately.
        position = body_end;
    }
}

// The only place that sets detail_ and fault_. Without the assignment the fault would stay at its
// default, Internal.
AppError classified_error(Fault fault, std::string_view message, std::string detail) {
    AppError error(AppError::Kind::Classified, std::string(message));
    error.detail_ = std::move(detail);
    error.fault_ = fault;
    return error;
}

AppError classified_error_str(Fault fault, std::string_view message, std::string_view detail) {
    return classified_error(fault, message, std::string(detail));
}

AllowedEmailDomains allowed_email_domains() {
    const char* configured = std::getenv("QUILLAN_ALLOWED_EMAIL_DOMAINS");
    // An empty variable counts as unset. The view is used only within this call: trim_ascii copies
    // the parts, so the result does not depend on the environment's memory.
    std::string_view list = (configured != nullptr && *configured != '\0')
                                ? std::string_view(configured)
                                : std::string_view(QUILLAN_ALLOWED_EMAIL_DOMAINS_DEFAULT);
    AllowedEmailDomains domains;
    const auto comma = list.find(',');
    // Without a comma, substr takes the whole list and the second domain stays empty. Only the
    // first comma splits.
    domains.first = trim_ascii(list.substr(0, comma));
    if (comma != std::string_view::npos) {
        domains.second = trim_ascii(list.substr(comma + 1));
    }
    // Lower-cases ASCII letters alone, independent of the locale: " A.com, B.org" yields "a.com"
    // and "b.org".
    for (auto* domain : {&domains.first, &domains.second}) {
        for (char& character : *domain) {
            if (character >= 'A' && character <= 'Z')
                character = static_cast<char>(character + 32);
        }
    }
    return domains;
}

}  // namespace quillan
