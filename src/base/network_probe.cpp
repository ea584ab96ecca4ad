#include "base/network_probe.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/service_settings.hpp"
#include "base/text.hpp"

// The builder may name other connectivity checks with -D; one operated by Google and one by
// Cloudflare, each answering 204 to anyone.
#ifndef QUILLAN_CONNECTIVITY_URLS_DEFAULT
#define QUILLAN_CONNECTIVITY_URLS_DEFAULT \
    "https://www.google.com/generate_204,https://cp.cloudflare.com/generate_204"
#endif

namespace quillan {

namespace {

std::vector<std::string> split_addresses(std::string_view list) {
    std::vector<std::string> addresses;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view entry = list.substr(0, comma);
        if (const std::string_view trimmed = trim_unicode(entry); !trimmed.empty())
            addresses.emplace_back(trimmed);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return addresses;
}

// One line per refused value, however often the probes read the variable.
void report_refused_once(const std::string& value) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    const std::lock_guard lock(mutex);
    if (reported.insert(value).second) {
        log_fmt(
            "[net] {} holds an address that is neither https nor this computer; it is not "
            "asked",
            CONNECTIVITY_URLS_VARIABLE);
    }
}

// Whether a GET of `url` got any answer within `timeout`. The body is never read: the first
// byte of it ends the transfer with the status kept.
Result<long> answers(const HttpClient& client, const std::string& url,
                     std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.max_body_bytes = 0;
    request.unread_body = UnreadBody::KeepStatus;
    auto response = client.send(request);
    if (!response)
        return fail(std::move(response).error());
    return response->status;
}

}  // namespace

std::vector<std::string> connectivity_probe_urls() {
    std::vector<std::string> chosen;
    if (const char* configured = std::getenv(CONNECTIVITY_URLS_VARIABLE)) {
        for (std::string& address : split_addresses(configured)) {
            if (is_acceptable_service_address(address))
                chosen.push_back(std::move(address));
            else
                report_refused_once(address);
        }
    }
    if (chosen.empty())
        chosen = split_addresses(QUILLAN_CONNECTIVITY_URLS_DEFAULT);
    return chosen;
}

bool probe_reachability(AppHandle& app, const ProbePlan& plan, const HttpClient& client,
                        const Clock& clock, NetworkState& network) {
    const auto service = answers(client, plan.service_url, plan.service_timeout);
    const bool reachable = service.has_value();
    if (reachable) {
        network.internet.store(true);
    } else {
        log_fmt("[net] {} unreachable: {}", redact_url_queries(plan.service_url),
                error_chain_redacted(service.error()));
        bool internet = false;
        for (const std::string& url : plan.connectivity_urls) {
            if (answers(client, url, plan.connectivity_timeout)) {
                internet = true;
                break;
            }
        }
        const bool before = network.internet.exchange(internet);
        // With `online` still true, the caller's `set_online` with false carries the new value.
        if (before != internet && !network.online.load())
            (void)app.emit("network-status", Json{{"internet", internet}, {"online", false}});
    }
    if (auto stamp = lock_mutex(network.last_probe_at))
        **stamp = clock.steady_now();
    return reachable;
}

}  // namespace quillan
