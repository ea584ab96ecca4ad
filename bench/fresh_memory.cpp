// What memory a process has never touched costs on this computer: the floor under a start that
// reads a large notes file, where the program's reading and the main window's engine each fill
// memory that is new to them, and the kernel takes a fault for each page on its first touch.
//   fresh_memory [notes file]
// prints, each measured in a child process of its own:
//   - the time to write one byte in each page of 256 MiB never touched before, on one thread
//     and on one thread per core, and to write the same pages a second time (the cost of the
//     memory itself, without its faults);
//   - given a notes file (bench/notes_folder writes one), the web engine's reading of it as the
//     main window's list is read (jsc_value_new_from_json on the whole text), first in a fresh
//     engine, then twice more in the same one, which finds memory it has used before.
// Not a test: it prints figures and fails only when a step cannot be done.
#include <jsc/jsc.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t TOUCHED = 256 * MIB;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One byte written in each page of `size` bytes at `base`.
void touch_pages(char* base, std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t offset = 0; offset < size; offset += page)
        base[offset] = 1;
}

// Times the touching of `TOUCHED` bytes on `threads` threads, each its own part: fresh, then
// again. Returns false when the memory cannot be had.
bool time_touching(unsigned threads) {
    void* mapped =
        ::mmap(nullptr, TOUCHED, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return false;
    auto* base = static_cast<char*>(mapped);
    const std::size_t part = TOUCHED / threads;
    const auto run = [&] {
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < threads; ++i)
            workers.emplace_back(touch_pages, base + i * part, part);
        for (auto& worker : workers)
            worker.join();
        return ms_since(start);
    };
    const double fresh = run();
    const double again = run();
    std::printf("  %2u thread%s: fresh %7.1f ms (%.2f ms per MiB), touched again %6.1f ms\n",
                threads, threads == 1 ? " " : "s", fresh, fresh / (TOUCHED / MIB), again);
    ::munmap(mapped, TOUCHED);
    return true;
}

bool time_engine_reading(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    JSCContext* context = jsc_context_new();
    std::printf("  the engine's reading of %s (%.1f MiB):", path,
                static_cast<double>(text.size()) / MIB);
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point start = Clock::now();
        JSCValue* value = jsc_value_new_from_json(context, text.c_str());
        const double took = ms_since(start);
        if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
            std::printf("\n");
            std::fprintf(stderr, "%s is not JSON\n", path);
            return false;
        }
        g_object_unref(value);
        std::printf(" %s %.0f ms", round == 0 ? "first" : "again", took);
        std::fflush(stdout);
    }
    std::printf("\n");
    g_object_unref(context);
    return true;
}

// Runs `step` in a child process of its own, so that it finds memory it has never touched.
template <typename Step>
bool in_child(Step step) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const bool done = step();
        std::fflush(stdout);
        ::_exit(done ? 0 : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    std::printf("Fresh memory: 256 MiB, one byte in each page, %u cores\n", cores);
    bool done = in_child([] { return time_touching(1); });
    if (cores > 1)
        done = in_child([cores] { return time_touching(cores); }) && done;
    if (argc > 1)
        done = in_child([path = argv[1]] { return time_engine_reading(path); }) && done;
    return done ? 0 : 1;
}
