/*
 * Sends HTTP requests through libcurl and turns each outcome into an HttpResponse or an AppError.
 * HttpClient::send builds the header list, takes an easy handle from the client's Pool, sets its
 * options and blocks in curl_easy_perform, while on_header and on_body fill a Received on its
 * stack; the handle then goes back for reuse. Threads can share one client because the idle list
 * and libcurl's shared caches are locked in the Pool. HttpClient::build has to succeed first, and
 * shared_http_client keeps one such client for the process. The remaining functions word statuses,
 * sort failures and compute retry delays.
 */
#include "base/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "base/app_version.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"

namespace quillan {

namespace {

struct StatusPhrase {
    long code;
    std::string_view phrase;
};

// The registered reason phrases; a code missing here (524, for one) has none.
constexpr StatusPhrase STATUS_PHRASES[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Idle easy handles kept for reuse; each keeps its own open connections.
constexpr std::size_t MAX_IDLE_HANDLES = 16;

const std::string& user_agent() {
    static const std::string agent = fmt::format("Quillan-Deruz/{}", app_version());
    return agent;
}

std::string lower_case(std::string_view text) {
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// Line ends count as blanks, so the bare CRLF that closes a header block trims to nothing, which
// is how on_header recognises it.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The library is initialised once for the process and the result kept: after a failure, later
// calls report that same failure and do not try again.
Status start_library() {
    static std::once_flag once;
    static CURLcode started = CURLE_OK;
    std::call_once(once, [] { started = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (started != CURLE_OK) {
        return fail(AppError::internal(
            fmt::format("the HTTP library did not start: {}", curl_easy_strerror(started))));
    }
    return {};
}

// "scheme://host:port" of a URL: requests to one origin can reuse each other's connections.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::string(url);
    }
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    // The result only picks a likely handle in Pool::take. libcurl itself decides whether a
    // connection fits, so an unequal spelling of one origin costs a reuse at most.
    return lower_case(url.substr(0, authority_end));
}

// Collects one transfer. libcurl hands both callbacks its address as their user pointer, so it has
// to outlive curl_easy_perform.
struct Received {
    std::size_t max_body_bytes = HTTP_MAX_BODY_BYTES;
    HttpHeaders headers;
    // The blank line after the headers came: the body, if any, follows.
    bool headers_complete = false;
    // Set before on_body aborts the transfer, since libcurl then reports only a write error and
    // send has to tell the cap from other causes.
    bool over_limit = false;
    std::string body;
    // The status of the answer being read, from its status line.
    long status = 0;
    // Points into the request; the function it points to may be empty, so on_body tests both.
    const std::function<void(const HttpBodyPiece&)>* on_piece = nullptr;
};

// The Content-Length header's value when it is a plain decimal number.
std::optional<std::uint64_t> announced_length(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length")
            continue;
        // Nineteen digits fit 64 bits whatever they are, while twenty may not, so the length test
        // keeps std::stoull from throwing on a huge value.
        if (value.empty() || value.size() > 19 ||
            !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        return std::stoull(value);
    }
    return std::nullopt;
}

// libcurl calls this for each piece of the body; a return other than the piece's size aborts the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    // With a cap of 10 bytes and 7 kept, a piece of 4 exceeds the remaining 3 and is refused
    // whole. The subtraction cannot wrap, as the body does not grow past the cap.
    const std::size_t bytes = size * count;
    // Checked before the bytes are kept, so a body never holds more than its cap.
    if (bytes > received.max_body_bytes - received.body.size()) {
        received.over_limit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    received.body.append(data, bytes);
    if (received.on_piece != nullptr && *received.on_piece) {
        (*received.on_piece)(HttpBodyPiece{.bytes = bytes,
                                           .status = received.status,
                                           .announced_bytes = announced_length(received.headers)});
    }
    return bytes;
}

// Receives one header line at a time, line end included. An interim 100 block followed by a 200
// block thus leaves only the headers, status and completion flag of the second.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& received = *static_cast<Received*>(user);
    auto& headers = received.headers;
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after an interim "100 Continue"): only the final answer counts.
        headers.clear();
        received.headers_complete = false;
        // "HTTP/1.1 200 OK", "HTTP/2 404": the code follows the first blank.
        if (const auto blank = line.find(' '); blank != std::string_view::npos) {
            // For "HTTP/1.1 200 OK" the digits give 2, 20 and 200, and the next blank stops the
            // loop.
            long code = 0;
            for (std::size_t at = blank + 1; at < line.size() && line[at] >= '0' && line[at] <= '9';
                 ++at)
                code = code * 10 + (line[at] - '0');
            received.status = code;
        }
    } else if (trim(line).empty()) {
        received.headers_complete = true;
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // A folded line continues the previous header's value.
        if (!headers.empty() && !trim(line).empty()) {
            headers.back().second.append(" ").append(trim(line));
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Cut at the first colon, so a value may hold colons itself. Repeated headers stay
        // separate entries in their order of arrival.
        headers.emplace_back(lower_case(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// curl_slist_append copies the text and returns the head of the list, which after the first call
// is the pointer already held. A failure leaves the old list intact and owned.
bool append_header(HeaderList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    // Released first because reset on the same pointer would free the list it is to keep.
    list.release();
    list.reset(grown);
    return true;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
    return std::ranges::any_of(
        headers, [&](const auto& header) { return lower_case(header.first) == name; });
}

// The chain of a failed request: what failed (with the URL, which every logged form has its
// query redacted from), then why.
WrappedError request_failure(const HttpRequest& request, std::string cause, bool timed_out) {
    WrappedError error;
    error.chain.push_back(
        {fmt::format("error sending request for url ({})", request.url), timed_out});
    error.chain.push_back({std::move(cause), timed_out});
    return error;
}

// The server answered, but with something that is no HTTP answer (curl names that "HTTP/0.9"
// or an unsupported version, once connected) or with a body that cannot be decoded.
bool is_unreadable_answer(CURL* handle, CURLcode code) {
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_BAD_CONTENT_ENCODING)
        return true;
    // libcurl also uses this code for a scheme it refuses before connecting, such as ftp. A peer
    // address exists only once a connection was made, which tells the two apart.
    char* peer = nullptr;
    return code == CURLE_UNSUPPORTED_PROTOCOL &&
           curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &peer) == CURLE_OK && peer != nullptr &&
           *peer != '\0';
}

AppError transfer_failure(const HttpRequest& request, CURL* handle, CURLcode code,
                          const char* error_buffer) {
    std::string_view message = trim(error_buffer);
    if (message.empty()) {
        message = curl_easy_strerror(code);
    }
    if (is_unreadable_answer(handle, code)) {
        // Made a Json error without a timeout mark, so neither is_timeout_failure nor
        // is_connection_failure, which both ask for Kind::Http, takes it for a network fault.
        WrappedError unreadable;
        unreadable.chain.push_back(
            {fmt::format("error reading the answer for url ({})", request.url), false});
        unreadable.chain.push_back({std::string(message), false});
        return AppError::json(std::move(unreadable));
    }
    WrappedError error =
        request_failure(request, std::string(message), code == CURLE_OPERATION_TIMEDOUT);
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
        code == CURLE_COULDNT_RESOLVE_PROXY) {
        // Marks the links is_connection_failure looks for. The links of the system error are added
        // later and do not get this mark here.
        for (auto& link : error.chain)
            link.connect_failed = true;
    }
    long os_errno = 0;
    if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
        // Remembers where the system's links begin, so that a connect that ran into ETIMEDOUT gets
        // its timeout mark on the system error. The size test below covers a system error that
        // brought no links.
        const std::size_t first_os_link = error.chain.size();
        for (auto& link : os_error(static_cast<int>(os_errno)).chain) {
            error.chain.push_back(std::move(link));
        }
        if (os_errno == ETIMEDOUT && error.chain.size() > first_os_link) {
            error.chain[first_os_link].timed_out = true;
        }
    }
    return AppError::http(std::move(error));
}

// For failures before anything was sent: they carry neither a timeout nor a connect mark, so
// is_connection_failure does not count them.
AppError unsendable(const HttpRequest& request, std::string cause) {
    return AppError::http(request_failure(request, std::move(cause), false));
}

// The cap is named, never the body: what a service sends may hold anything.
AppError body_over_limit(const HttpRequest& request) {
    WrappedError error;
    error.chain.push_back(
        {fmt::format("error reading response body for url ({})", request.url), false});
    error.chain.push_back(
        {fmt::format("the answer body is larger than the limit of {} bytes for this request",
                     request.max_body_bytes),
         false});
    return AppError::http(std::move(error));
}

}  // namespace

// Connection reuse goes through a stack of idle easy handles rather than a connection cache
// in the share: libcurl does not support one shared connection cache used by several threads
// at once. A handle's connections stay open between its transfers, so taking back the handle
// that last talked to an origin reuses its connection; DNS answers and TLS sessions are shared
// by all handles.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by libcurl's own enum value, so that DNS and
    // TLS session lookups do not block each other.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    // Most recently returned last, each with the origin of its last transfer.
    std::vector<std::pair<CURL*, std::string>> idle;

    ~Pool() {
        // Easy handles go first: they stay attached to the share even after a reset, and libcurl
        // refuses to free a share that is still in use.
        for (auto& [handle, origin] : idle) {
            curl_easy_cleanup(handle);
        }
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
    }

    // The access kind is ignored: readers take the same exclusive mutex as writers.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Pool*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
    }

    // A handle with every option at its default; null when the library has no memory left.
    CURL* take(const std::string& origin) {
        {
            std::lock_guard guard(idle_mutex);
            if (!idle.empty()) {
                // Searches from the most recent return backwards. With idle origins a, b, a, c,
                // asking for a takes the third; asking for d finds none and takes c, the last one,
                // whose options are equally reset.
                auto match = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& entry) {
                    return entry.second == origin;
                });
                auto chosen =
                    match != idle.rend() ? std::prev(match.base()) : std::prev(idle.end());
                CURL* handle = chosen->first;
                // Once out of the list, the handle belongs to this caller alone until give_back;
                // an easy handle must not be used by two threads at once.
                idle.erase(chosen);
                return handle;
            }
        }
        return curl_easy_init();
    }

    void give_back(CURL* handle, std::string origin) {
        // Reset drops every pointer into the finished request but keeps the connections.
        curl_easy_reset(handle);
        {
            std::lock_guard guard(idle_mutex);
            if (idle.size() < MAX_IDLE_HANDLES) {
                idle.emplace_back(handle, std::move(origin));
                return;
            }
        }
        // Reached with MAX_IDLE_HANDLES already waiting: the handle and its open connections are
        // closed, outside the lock so that other threads need not wait for it.
        curl_easy_cleanup(handle);
    }
};

HttpClientConfig HttpClientConfig::shared_defaults() {
    return {.request_timeout = HTTP_REQUEST_TIMEOUT,
            .pool_idle_timeout = HTTP_POOL_IDLE_TIMEOUT,
            .tcp_keepalive = HTTP_TCP_KEEPALIVE};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    const std::string wanted = lower_case(name);
    for (const auto& [key, value] : headers) {
        if (key == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Pool> pool)
    : config_(config), pool_(std::move(pool)) {}

// Defined here, where Pool is complete, because std::unique_ptr needs the full type to delete it.
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(const HttpClientConfig& config) {
    TRY(start_library());
    // Owned from the start, so each early return below frees the share through ~Pool.
    auto pool = std::make_unique<Pool>();
    pool->share = curl_share_init();
    if (pool->share == nullptr) {
        return fail(AppError::internal("the HTTP library could not create a connection pool"));
    }
    for (const curl_lock_data shared : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (const CURLSHcode code = curl_share_setopt(pool->share, CURLSHOPT_SHARE, shared);
            code != CURLSHE_OK) {
            return fail(AppError::internal(fmt::format(
                "the HTTP library could not share its caches: {}", curl_share_strerror(code))));
        }
    }
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    // The Pool's address stays the same when the unique_ptr moves into the client, so libcurl may
    // keep it.
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
    return std::shared_ptr<HttpClient>(new HttpClient(config, std::move(pool)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    HeaderList header_list(nullptr, &curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
        // A line break would let a value (a key, a token) forge further headers.
        if (name.find_first_of("\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return fail(unsendable(request, "a request header holds a line break"));
        }
        // libcurl reads "name:" as "remove this header"; "name;" sends it empty.
        if (!append_header(header_list, value.empty() ? name + ";" : name + ": " + value)) {
            return fail(unsendable(request, "out of memory"));
        }
    }
    // A POST without content still goes the body way, which sends it as a POST with a length of 0.
    const bool sends_body = !request.body.empty() || request.method == "POST";
    if (sends_body) {
        // Without these libcurl adds a form content type of its own and, for larger bodies,
        // waits for a "100 Continue" many servers never send.
        if (!has_header(request.headers, "content-type") &&
            !append_header(header_list, "Content-Type:")) {
            return fail(unsendable(request, "out of memory"));
        }
        if (!has_header(request.headers, "expect") && !append_header(header_list, "Expect:")) {
            return fail(unsendable(request, "out of memory"));
        }
    }

    // Declared before the handle is taken: the handle points into them until it is given back.
    Received received{.max_body_bytes = request.max_body_bytes, .on_piece = &request.on_body_piece};
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string origin = origin_of(request.url);
    CURL* handle = pool_->take(origin);
    if (handle == nullptr) {
        return fail(unsendable(request, "the HTTP library could not start a request"));
    }
    // Gives the handle back on each way out of send. Declared after header_list, received and
    // error_buffer, it is destroyed before them, so the reset drops libcurl's pointers while their
    // targets still exist.
    struct Return {
        Pool& pool;
        CURL* handle;
        const std::string& origin;
        ~Return() { pool.give_back(handle, origin); }
    } give_back{*pool_, handle, origin};

    curl_easy_setopt(handle, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect comes back as an ordinary answer, with its target in redirect_url for the caller
    // to decide on.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &received);

    // libcurl reads 0 as "no limit"; a request's own limit of 0 ms means the shortest one.
    long timeout_ms = 0;
    // The request's own limit wins over the client's; with neither, 0 stays and the transfer has
    // no limit.
    if (const auto timeout = request.timeout ? request.timeout : config_.request_timeout) {
        timeout_ms = std::max<long>(1, static_cast<long>(timeout->count()));
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (config_.pool_idle_timeout) {
        curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                         static_cast<long>(config_.pool_idle_timeout->count()));
    }
    if (config_.tcp_keepalive) {
        const auto seconds = static_cast<long>(config_.tcp_keepalive->count());
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, seconds);
        curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, seconds);
    }

    if (request.method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        // libcurl does not copy the body but reads it from the request during the transfer; the
        // explicit size lets it hold zero bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    }
    // Setting the post fields turns a request into a POST, so a PUT, or a GET with a body, needs
    // its name put back; a DELETE without a body replaces the default GET. POST, HEAD and a plain
    // GET already have the right method.
    if (request.method != "POST" && (request.method != "GET" || sends_body) &&
        request.method != "HEAD") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(handle);
    HttpResponse response;
    // Read before the error check, because a transfer that broke off in the body can still have a
    // status worth keeping.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    if (code != CURLE_OK) {
        AppError error = received.over_limit
                             ? body_over_limit(request)
                             : transfer_failure(request, handle, code, error_buffer);
        // If a 200 arrives with all its headers and the connection then drops, KeepStatus returns
        // the 200 with body_error set and body left empty; the partial bytes are discarded.
        // Without KeepStatus, or before the headers end, the same drop is a plain error.
        const bool status_arrived = received.headers_complete && response.status != 0;
        if (request.unread_body != UnreadBody::KeepStatus || !status_arrived) {
            return fail(std::move(error));
        }
        response.headers = std::move(received.headers);
        response.body_error = std::move(error);
        return response;
    }
    response.headers = std::move(received.headers);
    response.body = std::move(received.body);
    char* redirect_url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &redirect_url) == CURLE_OK &&
        redirect_url != nullptr) {
        response.redirect_url = std::string(redirect_url);
    }
    return response;
}

std::optional<std::string_view> http_reason_phrase(long status) {
    const auto* row = std::ranges::find(STATUS_PHRASES, status, &StatusPhrase::code);
    if (row == std::ranges::end(STATUS_PHRASES))
        return std::nullopt;
    return row->phrase;
}

std::string http_status_text(long status) {
    const auto phrase = http_reason_phrase(status);
    if (!phrase)
        return fmt::format("{} <unknown status code>", status);
    return fmt::format("{} {}", status, *phrase);
}

bool is_timeout_failure(const AppError& error) {
    const WrappedError* source = error.source();
    return error.kind() == AppError::Kind::Http && source != nullptr && source->any_timed_out();
}

std::chrono::milliseconds retry_backoff(std::chrono::milliseconds base, std::uint32_t attempts) {
    // Attempts 0 and 1 both wait the base time. With a base of 500 ms, attempt 2 gives 1000 and
    // attempt 4 gives 4000.
    const std::uint32_t exponent = std::max<std::uint32_t>(attempts, 1) - 1;
    // The test for 32 keeps the shift within 64 bits; from there on the factor stays at
    // 0xFFFFFFFF.
    const std::uint64_t factor =
        exponent >= 32 ? 0xFFFF'FFFFULL : std::min<std::uint64_t>(1ULL << exponent, 0xFFFF'FFFFULL);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        factor * static_cast<std::uint64_t>(base.count())));
}

bool is_connection_failure(const AppError& error) {
    const WrappedError* source = error.source();
    // A connect that timed out counts as a timeout, not as a connection failure, so an error does
    // not fall in both classes.
    if (error.kind() != AppError::Kind::Http || source == nullptr || source->any_timed_out()) {
        return false;
    }
    return std::ranges::any_of(source->chain,
                               [](const ErrorLink& link) { return link.connect_failed; });
}

std::shared_ptr<HttpClient> build_client_with_fallback(
    const std::function<Result<std::shared_ptr<HttpClient>>(const HttpClientConfig&)>& builder) {
    auto configured = builder(HttpClientConfig::shared_defaults());
    if (configured) {
        return std::move(*configured);
    }
    log_fmt("[http] shared client build failed ({}); falling back to defaults",
            error_chain_redacted(configured.error()));
    auto fallback = builder(HttpClientConfig{});
    if (!fallback) {
        panic(
            fmt::format("no HTTP client can be built: {}", error_chain_redacted(fallback.error())));
    }
    return std::move(*fallback);
}

const HttpClient& shared_http_client() {
    // A function-local static: built once, and concurrent first callers wait for that build.
    static const std::shared_ptr<HttpClient> client =
        build_client_with_fallback(&HttpClient::build);
    return *client;
}

}  // namespace quillan
