/*
 * Answers who is recording by asking the sound server for two lists, its sources and its recording
 * streams, over a connection made for that one scan. The callbacks fill a Listing while run_until
 * turns the loop, and only when both lists have ended are streams matched to monitor sources. The
 * filtering then works on plain data, with the process check passed in as a function. A failure
 * anywhere gives no scan at all, which callers can tell from a scan that found nobody.
 */
#include "linux/pulse_mic_users.hpp"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "linux/pulse_connection.hpp"

namespace quillan {

namespace {

// Far more than any real chain of processes; a loop in a torn /proc read ends here.
constexpr int MAX_ANCESTRY = 64;

// An absent property and an empty one look the same to callers, which is what lets them fall
// through to the next name or id.
std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::int64_t> parse_pid(std::string_view text) {
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text has to be one positive number: "12a", "-5", "0" and an empty text all give
    // nothing.
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// The parent of `pid` from "/proc/{pid}/stat", whose fourth field follows the command name in
// parentheses (which may itself hold blanks and parentheses).
std::optional<std::int64_t> parent_of(std::int64_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file)
        return std::nullopt;
    const std::string stat((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    // Searched from the end, because the name may hold parentheses: in "7 (a) b) S 42 1" the last
    // one is at index 7, so the parent starts at 7 + 4 = 11.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return std::nullopt;
    // ") S 1234 ...": the state, then the parent.
    std::string_view rest = std::string_view(stat).substr(close + 4);
    rest = rest.substr(0, rest.find(' '));
    return parse_pid(rest);
}

// Shared by both callbacks through their data pointer. Each stream keeps its source's index
// because the monitor set may still be incomplete when the stream arrives.
struct Listing {
    std::set<std::uint32_t> monitor_sources;
    std::vector<std::pair<std::uint32_t, RecordingStream>> streams;  // with their source
    bool sources_done = false;
    bool outputs_done = false;
    bool failed = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // The server's list ends with one extra call that carries no info: eol is positive at a normal
    // end and negative on an error. The done flag is set in both cases, so that an error ends the
    // wait too, and failed stays set once either list has set it.
    if (eol != 0) {
        listing->failed = listing->failed || eol < 0;
        listing->sources_done = true;
        return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        listing->monitor_sources.insert(info->index);
}

void on_source_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    if (eol != 0) {
        listing->failed = listing->failed || eol < 0;
        listing->outputs_done = true;
        return;
    }
    // The info and its strings last only for this call, so everything needed later is copied into
    // the stream.
    RecordingStream stream;
    stream.internal = info->client == PA_INVALID_INDEX;
    stream.corked = info->corked != 0;
    // The server's own word on the client's process, where it gives one, over the client's.
    std::string pid = property(info->proplist, "pipewire.sec.pid");
    if (pid.empty())
        pid = property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    stream.pid = parse_pid(pid);
    stream.process_binary = property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    stream.application_name = property(info->proplist, PA_PROP_APPLICATION_NAME);
    stream.sandbox_app_id = property(info->proplist, "pipewire.access.portal.app_id");
    listing->streams.emplace_back(info->source, std::move(stream));
}

// Gives up only our reference; the request goes on and its callback still runs. A null operation
// is one that could not be started.
void release(pa_operation* operation) {
    if (operation != nullptr)
        pa_operation_unref(operation);
}

}  // namespace

std::string stream_holder_key(const RecordingStream& stream) {
    for (const std::string* name :
         {&stream.sandbox_app_id, &stream.process_binary, &stream.application_name}) {
        if (!name->empty())
            return holder_key_name(*name);
    }
    return std::string();
}

HolderScan scan_from_streams(const std::vector<RecordingStream>& streams,
                             const std::function<bool(std::int64_t)>& is_own_process) {
    HolderScan scan;
    for (const RecordingStream& stream : streams) {
        // Counted before the filters: of three streams, one corked and one our own, scanned is 3
        // and holders has one entry.
        scan.scanned += 1;
        if (stream.internal || stream.from_monitor || stream.corked)
            continue;
        // A stream without a usable process id cannot be shown to be ours, so it counts as
        // somebody else's.
        if (stream.pid && is_own_process(*stream.pid))
            continue;
        // Two streams of one application give two entries, and a stream with no names gives an
        // empty key, so it is still reported.
        scan.holders.push_back(stream_holder_key(stream));
    }
    return scan;
}

bool is_this_process_or_its_child(std::int64_t pid) {
    const std::int64_t self = ::getpid();
    std::optional<std::int64_t> current = pid;
    for (int step = 0; current && step < MAX_ANCESTRY; ++step) {
        // Compared before the test for 1, so that the program still knows itself where it runs as
        // process 1, as in a container.
        if (*current == self)
            return true;
        if (*current <= 1)
            return false;
        // Empty when the process has ended meanwhile, which stops the walk and leaves the answer
        // at false.
        current = parent_of(*current);
    }
    return false;
}

std::optional<HolderScan> PulseMicUsers::scan() {
    // One deadline covers connecting and listing: if connecting takes 300 of 2000 ms, the lists
    // have 1700 left.
    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    // Made before the connection, so that it outlives every callback the connection runs.
    Listing listing;
    auto connection = PulseConnection::connect(deadline);
    if (!connection)
        return std::nullopt;
    pa_context* context = (*connection)->context();
    // Both requests are sent before the wait, so one run of the loop serves them together.
    release(pa_context_get_source_info_list(context, on_source, &listing));
    release(pa_context_get_source_output_info_list(context, on_source_output, &listing));
    const Status listed =
        (*connection)
            ->run_until([&] { return listing.sources_done && listing.outputs_done; }, deadline,
                        nullptr, "the sound server's recording streams");
    if (!listed || listing.failed)
        return std::nullopt;

    std::vector<RecordingStream> streams;
    streams.reserve(listing.streams.size());
    for (auto& [source, stream] : listing.streams) {
        stream.from_monitor = listing.monitor_sources.contains(source);
        streams.push_back(std::move(stream));
    }
    return scan_from_streams(streams, is_this_process_or_its_child);
}

}  // namespace quillan
