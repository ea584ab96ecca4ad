// The release host of the end-to-end update test: serves the files of one folder on 127.0.0.1.
//   release_server <folder> <request log>
// Prints "LISTENING <port>" once it accepts connections and appends "REQUEST <method> <path>
// <status>" to the log for every request. The folder is read at each request, so the test can
// publish a release after the server started.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: release_server <folder> <request log>\n");
        return 2;
    }
    std::FILE* log = std::fopen(argv[2], "a");
    if (log == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    httplib::Server server;
    if (!server.set_mount_point("/", argv[1])) {
        std::fprintf(stderr, "release_server: %s is not a folder\n", argv[1]);
        return 1;
    }
    std::mutex log_mutex;
    server.set_logger([&](const httplib::Request& request, const httplib::Response& response) {
        std::lock_guard lock(log_mutex);
        std::fprintf(log, "REQUEST %s %s %d\n", request.method.c_str(), request.path.c_str(),
                     response.status);
        std::fflush(log);
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "release_server: cannot listen\n");
        return 1;
    }
    running_server = &server;
    std::signal(SIGTERM, stop_on_signal);
    std::signal(SIGINT, stop_on_signal);
    std::printf("LISTENING %d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
