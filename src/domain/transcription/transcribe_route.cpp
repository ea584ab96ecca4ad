/*
 * Decides how one transcription reaches a service and what follows a failure, without sending
 * anything itself. The model name picks the route. A non-Gemini run walks the list from
 * ladder_rungs and asks after_rung_failure whether to go on. A Gemini run starts with
 * plan_gemini_request and hands its first failure to note_gemini_failure, which may mark the model
 * in the quota memory, so that later plans skip it for a while. That memory is the state shared
 * between runs, and its mutex guards the single record.
 */
#include "domain/transcription/transcribe_route.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/service_settings.hpp"
#include "base/text.hpp"

// The builder fixes the real address with -D; this keeps a plain build working. The relay's
// address lives with the other outside addresses (lib/service_settings).
#ifndef QUILLAN_OPENROUTER_URL_DEFAULT
#define QUILLAN_OPENROUTER_URL_DEFAULT "https://openrouter.ai/api/v1"
#endif
// The shared key is never compiled in: it comes from the environment (or ".env") only.

namespace quillan {

namespace {

// `bits` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for
// a 64-bit value.
constexpr std::uint64_t rotl(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }

    // One compression round per block: the "1" of SipHash-1-3.
    void absorb(std::uint64_t block) {
        // The block goes into v3 before the round and into v0 after it; the hash depends on this
        // order.
        v3 ^= block;
        round();
        v0 ^= block;
    }
};

// SipHash-1-3 with both keys zero (the keys only XOR into the constants above).
std::uint64_t siphash13_zero_key(std::string_view bytes) {
    SipState state;
    // Length rounded down to whole blocks: 19 bytes give 16 here, leaving a tail of 3.
    const std::size_t full = bytes.size() / 8 * 8;
    for (std::size_t offset = 0; offset < full; offset += 8) {
        std::uint64_t block = 0;
        for (int byte = 0; byte < 8; ++byte) {
            // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the
            // higher bits. Shifting byte by byte reads the block as little-endian on any host.
            block |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + byte]))
                     << (8 * byte);
        }
        state.absorb(block);
    }
    // The final block carries the length modulo 256 in its top byte. The tail has at most 7 bytes,
    // so it fills bits 0 to 55 and never overlaps it. This block is absorbed even when the tail is
    // empty.
    std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
    for (std::size_t index = full; index < bytes.size(); ++index) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[index]))
                << (8 * (index - full));
    }
    state.absorb(last);
    state.v2 ^= 0xff;
    for (int finishing = 0; finishing < 3; ++finishing)
        state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace

std::string_view route_name(TranscriptionRoute route) {
    switch (route) {
        case TranscriptionRoute::GeminiDirect:
            return "gemini-direct";
        case TranscriptionRoute::OpenRouterDirect:
            return "openrouter-direct";
        case TranscriptionRoute::Relay:
            return "relay";
    }
    // Reached only by a value outside the enumerators.
    return "relay";
}

std::string openrouter_shared_key() {
    return std::string(trim_unicode(secret_setting(OPENROUTER_SHARED_KEY_VARIABLE)));
}

bool has_openrouter_shared_key() {
    // A key of nothing but whitespace trims to empty and so counts as unset.
    return !openrouter_shared_key().empty();
}

std::string openrouter_base_url() {
    return service_address("QUILLAN_OPENROUTER_URL", QUILLAN_OPENROUTER_URL_DEFAULT);
}

bool is_gemini_model(std::string_view model_name) {
    return model_name.size() > 6 && model_name.starts_with("gemini-");
}

TranscriptionRoute choose_route(std::string_view model_name) {
    // Tested before the shared key, so setting that key never moves a Gemini model to another
    // route.
    if (is_gemini_model(model_name))
        return TranscriptionRoute::GeminiDirect;
    if (has_openrouter_shared_key())
        return TranscriptionRoute::OpenRouterDirect;
    return TranscriptionRoute::Relay;
}

TranscriptionRoute current_provider_mode(AppState& state) {
    std::string model_name;
    {
        // The inner scope releases the lock before choose_route runs, which may read the
        // environment. A poisoned lock leaves the name empty, and an empty name is not a Gemini
        // model.
        auto settings = state.settings.lock_unchecked();
        if (!state.settings.is_poisoned())
            model_name = settings->model_name;
    }
    return choose_route(model_name);
}

bool is_audio_too_short(std::string_view audio_b64) {
    // The limit itself is too short: 1364 characters are 341 groups of 4, at most 1,023 bytes. The
    // next padded length, 1368, passes.
    return audio_b64.size() <= EMPTY_AUDIO_B64_MAX;
}

std::vector<std::string> ladder_rungs(std::string_view selected_model) {
    std::vector<std::string> rungs;
    rungs.reserve(TRANSCRIBE_FALLBACK_ORDER.size() + 1);
    rungs.emplace_back(selected_model);
    for (std::string_view fallback : TRANSCRIBE_FALLBACK_ORDER) {
        // Skipping the selected model keeps it from being tried twice. "whisper-1" gives four
        // rungs with itself first; a name outside the list gives five.
        if (fallback != selected_model)
            rungs.emplace_back(fallback);
    }
    return rungs;
}

int rung_attempts(std::size_t rung_index) {
    return rung_index == 0 ? FIRST_RUNG_ATTEMPTS : LATER_RUNG_ATTEMPTS;
}

bool is_rung_fallback_fault(Fault fault) {
    return fault == Fault::ModelUnavailable || fault == Fault::UpstreamUnavailable;
}

RungFailureAction after_rung_failure(Fault fault, std::size_t rung_index, std::size_t rung_count) {
    // With five rungs, index 4 gives 5 < 5, so the last rung's error ends the run whatever its
    // fault.
    const bool has_successor = rung_index + 1 < rung_count;
    return (has_successor && is_rung_fallback_fault(fault)) ? RungFailureAction::NextRung
                                                            : RungFailureAction::Stop;
}

std::string fallback_log_line(std::string_view model, Fault fault, std::string_view next_model) {
    return fmt::format("[transcribe] {} failed ({}), trying {}", model, fault_code(fault),
                       next_model);
}

std::string ladder_fallback_alert(std::string_view selected_model,
                                  const std::optional<std::string>& reported_model,
                                  std::size_t rung_index) {
    // Rungs count from 0, so the index of the successful rung equals the number of rungs that
    // failed before it; client retries within a rung are not included.
    return fmt::format("transcription fell back: {} → {} (after {} attempt(s))", selected_model,
                       reported_model ? std::string_view(*reported_model) : "?", rung_index);
}

std::uint64_t model_name_hash(std::string_view model_name) {
    std::string bytes(model_name);
    bytes.push_back(static_cast<char>(0xff));
    return siphash13_zero_key(bytes);
}

GeminiQuotaMemory::GeminiQuotaMemory(const Clock& clock) : clock_(&clock) {}

void GeminiQuotaMemory::mark_exhausted(std::string_view model_name) {
    // The name copy, hash and clock reading are made before locking, so only a move happens under
    // the mutex.
    Record record{std::string(model_name), model_name_hash(model_name), clock_->steady_now()};
    auto slot = record_.lock_unchecked();
    // A holder that failed inside may have left half a record: leave the slot alone.
    if (record_.is_poisoned())
        return;
    *slot = std::move(record);
}

bool GeminiQuotaMemory::is_exhausted(std::string_view model_name) {
    const std::uint64_t hash = model_name_hash(model_name);
    std::optional<Record> record;
    {
        auto slot = record_.lock_unchecked();
        if (record_.is_poisoned() || !slot->has_value())
            return false;
        // Copied out so that the comparison and the clock reading run without the lock.
        record = **slot;
    }
    // Unequal hashes settle it cheaply; equal ones still need the name to match, since two names
    // can share a hash.
    if (record->hash != hash || record->model != model_name)
        return false;
    // At exactly 3600 seconds the mark no longer counts. An expired record stays in the slot until
    // it is replaced or cleared.
    return clock_->steady_now() - record->marked_at < GEMINI_QUOTA_MEMORY_SPAN;
}

void GeminiQuotaMemory::clear() {
    auto slot = record_.lock_unchecked();
    if (!record_.is_poisoned())
        slot->reset();
}

GeminiQuotaMemory& exhausted_gemini_model() {
    // Built on first call; the language makes this initialisation thread-safe.
    static GeminiQuotaMemory memory;
    return memory;
}

GeminiRequestPlan plan_gemini_request(std::string_view selected_model, GeminiQuotaMemory& memory) {
    if (selected_model == DEFAULT_GEMINI_MODEL && memory.is_exhausted(selected_model)) {
        // The lite model is the run's first request here, so it gets three attempts rather than
        // the single one of a fallback after a failure.
        return {std::string(GEMINI_QUOTA_FALLBACK_MODEL), FIRST_RUNG_ATTEMPTS, true};
    }
    return {std::string(selected_model), FIRST_RUNG_ATTEMPTS, false};
}

std::string quota_memory_log_line(std::string_view model) {
    return fmt::format("[transcribe] {} is out of daily quota today — using {}", model,
                       GEMINI_QUOTA_FALLBACK_MODEL);
}

bool is_daily_quota_fault(const AppError& error) {
    if (fault_of(error) != Fault::QuotaExceeded)
        return false;
    const auto detail = error_detail(error);
    if (!detail)
        return false;
    std::string lowered = *detail;
    // Lowers ASCII letters only, independent of locale, and leaves other bytes alone. "PerDay"
    // becomes "perday" and matches below.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char character) {
        return (character >= 'A' && character <= 'Z') ? static_cast<char>(character + 32)
                                                      : character;
    });
    return lowered.find("perday") != std::string::npos ||
           lowered.find("per day") != std::string::npos;
}

GeminiFailureDecision after_gemini_failure(std::string_view model_name, const AppError& error) {
    // Any other model, the lite one included, gets neither fallback nor mark, so a fallback cannot
    // trigger another.
    if (model_name != DEFAULT_GEMINI_MODEL)
        return {};
    switch (fault_of(error)) {
        case Fault::QuotaExceeded:
        case Fault::RateLimited:
        case Fault::ModelUnavailable:
        case Fault::UpstreamUnavailable:
            // The second flag can be true only for QuotaExceeded, because is_daily_quota_fault
            // rejects the other faults. A quota error without detail falls back but is not
            // remembered.
            return {true, is_daily_quota_fault(error)};
        default:
            return {};
    }
}

GeminiFailureDecision note_gemini_failure(std::string_view model_name, const AppError& error,
                                          GeminiQuotaMemory& memory) {
    const auto decision = after_gemini_failure(model_name, error);
    // Marks only the default model, as the decision is empty for others; this is the one name
    // plan_gemini_request looks up.
    if (decision.remember_daily_quota)
        memory.mark_exhausted(model_name);
    return decision;
}

std::string gemini_fallback_alert(std::string_view model, Fault first_fault) {
    return fmt::format("gemini-direct fell back: {} → {} ({})", model, GEMINI_QUOTA_FALLBACK_MODEL,
                       fault_code(first_fault));
}

}  // namespace quillan
