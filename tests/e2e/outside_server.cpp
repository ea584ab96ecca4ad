// The "outside" of the end-to-end tests: an HTTP server on 127.0.0.1 that pages must not reach.
//   outside_server <request log>
// Prints "LISTENING <port>" once it accepts connections, appends "REQUEST <method> <path>" to the
// log for every request it gets, and serves a script that would mark the page if it ever ran.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

httplib::Server* running_server = nullptr;

void stop_on_signal(int /*signal*/) {
    if (running_server != nullptr)
        running_server->stop();
}

void append_line(std::FILE* file, const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fprintf(file, "%s\n", line.c_str());
    std::fflush(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: outside_server <request log>\n");
        return 2;
    }
    std::FILE* requests = std::fopen(argv[1], "a");
    if (requests == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    httplib::Server server;
    // Logged before the answer goes out, so a page that got an answer was logged first.
    server.set_pre_routing_handler([requests](const httplib::Request& request, httplib::Response&) {
        append_line(requests, "REQUEST " + request.method + " " + request.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/x.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("window.__outsideRan = true;", "text/javascript");
    });
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>outside</title>", "text/html");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "outside_server: cannot bind 127.0.0.1\n");
        return 1;
    }
    running_server = &server;
    std::signal(SIGTERM, stop_on_signal);
    std::signal(SIGINT, stop_on_signal);
    append_line(stdout, "LISTENING " + std::to_string(port));
    return server.listen_after_bind() ? 0 : 1;
}
