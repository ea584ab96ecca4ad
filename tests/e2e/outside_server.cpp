// The "outside" of the end-to-end tests: an HTTP server on 127.0.0.1 that pages must not reach.
//   outside_server <request log> [transcription answer file]
// (on the port OUTSIDE_SERVER_PORT names, else on a free one)
// Prints "LISTENING <port>" once it accepts connections, appends "REQUEST <method> <path>" to the
// log for every request it gets, and serves a script that would mark the page if it ever ran.
//
// With an answer file it is also a fake Gemini transcription service: every generateContent
// request is answered as the file says at that moment, so a test changes the service's mood by
// rewriting it. Its one line is "<status> <text>"; "{n}" in the text becomes the number of the
// request (1 for the first transcription request the server got). A status of 200 answers the
// text as the transcript, any other status answers Gemini's error shape with that status. Each
// such request also logs "GEMINI <n> <status> model=<model> mime=<type> audio_b64=<length>
// at=<wall-clock ms when it arrived>" after "REQUEST", and its audio, as the base64 text it came
// in, goes to "<answer file>.<n>.b64" for the test to decode.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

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

// A JSON string's content for plain test texts: quotes, backslashes and control bytes escaped.
std::string json_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            escaped += '\\';
            escaped += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
            escaped += code;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The text of the string member `key` of a compact JSON body, or empty: enough to describe a
// request the program built, without a JSON library.
std::string_view string_member(std::string_view body, std::string_view key) {
    const std::string opening = "\"" + std::string(key) + "\":\"";
    const auto start = body.find(opening);
    if (start == std::string_view::npos)
        return {};
    const auto from = start + opening.size();
    const auto end = body.find('"', from);
    return end == std::string_view::npos ? std::string_view{} : body.substr(from, end - from);
}

struct ScriptedAnswer {
    int status = 503;
    std::string text;
};

// The answer file's line; a file that is missing or unreadable answers 503.
ScriptedAnswer read_answer(const std::string& path, int number) {
    ScriptedAnswer answer;
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line))
        return answer;
    const auto blank = line.find(' ');
    try {
        answer.status = std::stoi(line.substr(0, blank));
    } catch (const std::exception&) {
        return answer;
    }
    if (blank != std::string::npos)
        answer.text = line.substr(blank + 1);
    for (auto at = answer.text.find("{n}"); at != std::string::npos;
         at = answer.text.find("{n}", at)) {
        answer.text.replace(at, 3, std::to_string(number));
    }
    return answer;
}

void serve_transcription(std::FILE* requests, const std::string& answer_file,
                         const httplib::Request& request, httplib::Response& response) {
    const auto arrived_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    static std::atomic<int> count{0};
    const int number = ++count;
    const ScriptedAnswer answer = read_answer(answer_file, number);
    append_line(requests,
                "GEMINI " + std::to_string(number) + " " + std::to_string(answer.status) +
                    " model=" + std::string(request.matches[1]) +
                    " mime=" + std::string(string_member(request.body, "mime_type")) +
                    " audio_b64=" + std::to_string(string_member(request.body, "data").size()) +
                    " at=" + std::to_string(arrived_ms));
    std::ofstream(answer_file + "." + std::to_string(number) + ".b64", std::ios::binary)
        << string_member(request.body, "data");
    response.status = answer.status;
    if (answer.status == 200) {
        response.set_content(R"({"candidates":[{"content":{"parts":[{"text":")" +
                                 json_escaped(answer.text) +
                                 R"("}],"role":"model"},"finishReason":"STOP"}]})",
                             "application/json");
    } else {
        response.set_content(R"({"error":{"code":)" + std::to_string(answer.status) +
                                 R"(,"message":"The model is overloaded. Please try again later.",)"
                                 R"("status":"UNAVAILABLE"}})",
                             "application/json");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: outside_server <request log> [transcription answer file]\n");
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
    if (argc == 3) {
        const std::string answer_file = argv[2];
        server.Post(
            R"(/v1beta/models/([^/]+):generateContent)",
            [requests, answer_file](const httplib::Request& request, httplib::Response& response) {
                serve_transcription(requests, answer_file, request, response);
            });
    }
    server.Get("/x.js", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("window.__outsideRan = true;", "text/javascript");
    });
    server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>outside</title>", "text/html");
    });
    // OUTSIDE_SERVER_PORT brings a stopped service back at the address the program knows.
    int port = -1;
    if (const char* fixed = std::getenv("OUTSIDE_SERVER_PORT");
        fixed != nullptr && *fixed != '\0') {
        port = std::atoi(fixed);
        if (port <= 0 || !server.bind_to_port("127.0.0.1", port))
            port = -1;
    } else {
        port = server.bind_to_any_port("127.0.0.1");
    }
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
