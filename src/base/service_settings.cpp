/*
 * Resolves service addresses and the client identifier from environment variables with built-in
 * fallbacks, and keeps secrets in one process-wide store behind a mutex. An address is read,
 * checked, replaced by its fallback when refused, and stripped of trailing slashes. Secrets take
 * another path: they are moved out of the environment into the store, and `secret_setting` looks
 * only there, so the move has to come before the first read of a secret that the environment
 * supplies. The stored secrets can be turned back into environment entries.
 */
#include "base/service_settings.hpp"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"

// The builder fixes the real addresses with -D; these keep a plain build working. The relay
// default cannot resolve, so an unconfigured build fails loudly instead of talking to a
// stranger's server; likewise the client identifier, which Google refuses.
#ifndef QUILLAN_PROXY_URL_DEFAULT
#define QUILLAN_PROXY_URL_DEFAULT "https://relay.quillan.invalid"
#endif
#ifndef QUILLAN_GOOGLE_AUTH_URL_DEFAULT
#define QUILLAN_GOOGLE_AUTH_URL_DEFAULT "https://accounts.google.com"
#endif
#ifndef QUILLAN_GOOGLE_USERINFO_URL_DEFAULT
#define QUILLAN_GOOGLE_USERINFO_URL_DEFAULT "https://www.googleapis.com"
#endif
#ifndef QUILLAN_OAUTH_CLIENT_ID_DEFAULT
#define QUILLAN_OAUTH_CLIENT_ID_DEFAULT "unconfigured.apps.googleusercontent.com"
#endif

namespace quillan {

namespace {

// Taking secrets from the environment, recognising their names and writing them out again all walk
// this list, so a name added here is covered by all three. Offering, reading and replacing accept
// any name.
constexpr std::array<std::string_view, 1> SECRET_SETTINGS{OPENROUTER_SHARED_KEY_VARIABLE};

// The hosts to which plain http stays on this computer; anything else could be read on the way.
constexpr std::array<std::string_view, 3> LOOPBACK_HOSTS{"127.0.0.1", "[::1]", "localhost"};

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
}

// Empty text does not count as digits, so an authority that ends in a bare colon, such as
// "localhost:", is refused.
bool is_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (const char character : text) {
        if (character < '0' || character > '9')
            return false;
    }
    return true;
}

// The host of an authority ("host", "host:port", "[v6]:port"), or none when it is malformed.
std::optional<std::string_view> authority_host(std::string_view authority) {
    std::string_view host;
    std::string_view rest;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080". The brackets stay in the host, as the loopback
    // list spells it.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (host.empty() || host == "[]")
        return std::nullopt;
    if (!rest.empty() && !(rest.front() == ':' && is_digits(rest.substr(1))))
        return std::nullopt;
    return host;
}

struct SecretStore {
    std::mutex mutex;
    // The transparent comparator lets `find` take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> values;
};

// Built on first use, which the language makes thread-safe. Callers lock `mutex` themselves before
// touching `values`.
SecretStore& secret_store() {
    static SecretStore store;
    return store;
}

// Remembers the refused value of each variable, so that an address read at every request is
// reported once and not at every request.
void report_refused_address(const char* variable, std::string_view address) {
    static std::mutex mutex;
    static std::map<std::string, std::string, std::less<>> reported;
    {
        const std::lock_guard lock(mutex);
        auto [place, inserted] = reported.try_emplace(variable, address);
        if (!inserted) {
            // Only the latest refused value is kept: the same one again is silent, while a changed
            // one is remembered and reported anew.
            if (place->second == address)
                return;
            place->second = address;
        }
    }
    // Logged after the lock is released, and naming the variable but not its value.
    log_fmt(
        "[settings] {} is ignored: an outside address must use https (plain http only to this "
        "computer); the built-in address is used",
        variable);
}

}  // namespace

std::string service_setting(const char* variable, std::string_view fallback) {
    const char* configured = std::getenv(variable);
    // A variable set to empty text counts as unset.
    if (configured != nullptr && configured[0] != '\0')
        return configured;
    return std::string(fallback);
}

bool is_acceptable_service_address(std::string_view address) {
    for (const char character : address) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20
        // limit; the cast keeps them apart from spaces and control characters.
        const auto byte = static_cast<unsigned char>(character);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    const auto scheme_end = address.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    const std::string scheme = lower_ascii(address.substr(0, scheme_end));
    const std::string_view after_scheme = address.substr(scheme_end + 3);
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    // User information could make "http://localhost@elsewhere" look local.
    if (authority.find('@') != std::string_view::npos)
        return false;
    const auto host = authority_host(authority);
    if (!host)
        return false;
    if (scheme == "https")
        return true;
    if (scheme != "http")
        return false;
    const std::string lowered = lower_ascii(*host);
    for (const auto loopback : LOOPBACK_HOSTS) {
        // The whole host must match, so "LOCALHOST" passes once lowered but "localhost.example"
        // does not.
        if (lowered == loopback)
            return true;
    }
    return false;
}

std::string service_address(const char* variable, std::string_view fallback) {
    std::string address = service_setting(variable, fallback);
    // Only a configured value is judged; the fallback is used without this check.
    if (const char* configured = std::getenv(variable);
        configured != nullptr && configured[0] != '\0' &&
        !is_acceptable_service_address(configured)) {
        report_refused_address(variable, configured);
        address = std::string(fallback);
    }
    while (!address.empty() && address.back() == '/')
        address.pop_back();
    return address;
}

bool is_secret_setting(std::string_view variable) {
    for (const auto secret : SECRET_SETTINGS) {
        if (variable == secret)
            return true;
    }
    return false;
}

// Belongs before other threads start, because `unsetenv` must not run while another thread reads
// the environment.
void take_secret_settings_from_environment() {
    for (const auto secret : SECRET_SETTINGS) {
        const std::string name(secret);
        if (const char* value = std::getenv(name.c_str())) {
            // The value is copied into a string here, before `unsetenv` can invalidate the
            // pointer. The variable is removed even when the store already held a value and kept
            // it.
            offer_secret_setting(name, value);
            ::unsetenv(name.c_str());
        }
    }
}

bool offer_secret_setting(std::string_view variable, std::string value) {
    SecretStore& store = secret_store();
    const std::lock_guard lock(store.mutex);
    // The first value offered wins: `try_emplace` leaves an existing entry alone and the result is
    // false. An empty value occupies the entry too.
    return store.values.try_emplace(std::string(variable), std::move(value)).second;
}

std::string secret_setting(std::string_view variable) {
    SecretStore& store = secret_store();
    const std::lock_guard lock(store.mutex);
    const auto found = store.values.find(variable);
    // A copy is returned, so it stays valid after the lock is released. An absent secret and an
    // empty one look the same to the caller.
    return found == store.values.end() ? std::string() : found->second;
}

std::optional<std::string> replace_secret_setting(std::string_view variable,
                                                  std::optional<std::string> value) {
    SecretStore& store = secret_store();
    const std::lock_guard lock(store.mutex);
    std::optional<std::string> previous;
    // Removal and insertion happen under one lock, so no reader finds the entry missing in
    // between. Passing none just removes it, and passing the returned value back later restores
    // the earlier state, including absence.
    if (const auto found = store.values.find(variable); found != store.values.end()) {
        previous = std::move(found->second);
        store.values.erase(found);
    }
    if (value)
        store.values.emplace(std::string(variable), std::move(*value));
    return previous;
}

std::string relay_base_url() {
    return service_address(RELAY_URL_VARIABLE, QUILLAN_PROXY_URL_DEFAULT);
}

std::string google_auth_base_url() {
    return service_address(GOOGLE_AUTH_URL_VARIABLE, QUILLAN_GOOGLE_AUTH_URL_DEFAULT);
}

std::string google_userinfo_base_url() {
    return service_address(GOOGLE_USERINFO_URL_VARIABLE, QUILLAN_GOOGLE_USERINFO_URL_DEFAULT);
}

std::string oauth_client_id() {
    // This is an identifier, not an address, so it skips the https check and the slash trimming.
    return service_setting(OAUTH_CLIENT_ID_VARIABLE, QUILLAN_OAUTH_CLIENT_ID_DEFAULT);
}

std::vector<std::string> secret_settings_as_environment() {
    std::vector<std::string> entries;
    for (const auto secret : SECRET_SETTINGS) {
        const std::string value = secret_setting(secret);
        // An empty or absent secret yields no entry, rather than a variable set to nothing.
        if (!value.empty())
            entries.push_back(fmt::format("{}={}", secret, value));
    }
    return entries;
}

}  // namespace quillan
