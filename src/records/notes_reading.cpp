#include "records/notes_reading.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/strict_json.hpp"

namespace quillan {
namespace {

// Element texts cut from the file, and what a worker made of them.
struct Batch {
    std::string bytes;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length in `bytes`
    std::vector<Note> notes;
    std::vector<std::string> texts;
};

// Parses, checks and renders every element of `batch`, as the one-thread reading does each
// note; false at the first that fails.
bool read_batch(Batch& batch) {
    batch.notes.reserve(batch.spans.size());
    batch.texts.reserve(batch.spans.size());
    for (const auto [offset, length] : batch.spans) {
        Result<Json> element =
            parse_strict_json(std::string_view(batch.bytes).substr(offset, length));
        if (!element)
            return false;
        // A refusal's words are not kept: the one-thread reading then says what is wrong.
        Result<Note> note = note_from_json(*element);
        if (!note)
            return false;
        Result<std::string> text = render_note_file_text(*note);
        if (!text)
            return false;
        batch.notes.push_back(std::move(*note));
        batch.texts.push_back(std::move(*text));
    }
    batch.bytes = std::string();
    return true;
}

// Cuts the text of a JSON array of objects into the texts of its elements as its pieces come:
// white space, "[", objects between commas, "]", white space. Anything else (a byte-order mark,
// another value, a trailing comma, text after the array) stops the cutting; what is inside an
// element is the parser's to judge.
class ArrayCutter {
  public:
    explicit ArrayCutter(std::size_t batch_bytes) : batch_bytes_(batch_bytes) { start_batch(); }

    // Takes the next piece; full batches go to `full`. False once the text is not such an array.
    template <typename Full>
    bool take(std::string_view piece, Full&& full) {
        std::size_t index = 0;
        while (index < piece.size() && state_ != State::Refused) {
            if (state_ == State::InElement) {
                index = cut_element(piece, index, full);
                continue;
            }
            between_elements(piece[index]);
            ++index;
        }
        return state_ != State::Refused;
    }

    // True when the array was closed; the last batch (perhaps empty) goes to `full`.
    template <typename Full>
    bool finish(Full&& full) {
        if (state_ != State::Closed)
            return false;
        full(std::move(batch_));
        return true;
    }

  private:
    enum class State {
        BeforeArray,
        AfterOpening,
        AfterComma,
        InElement,
        AfterElement,
        Closed,
        Refused
    };

    static bool is_space(char byte) {
        return byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t';
    }

    void between_elements(char byte) {
        if (is_space(byte))
            return;
        switch (state_) {
            case State::BeforeArray:
                state_ = byte == '[' ? State::AfterOpening : State::Refused;
                return;
            case State::AfterOpening:
            case State::AfterComma:
                if (byte == '{') {
                    begin_element();
                } else if (byte == ']' && state_ == State::AfterOpening) {
                    state_ = State::Closed;
                } else {
                    state_ = State::Refused;
                }
                return;
            case State::AfterElement:
                state_ = byte == ','   ? State::AfterComma
                         : byte == ']' ? State::Closed
                                       : State::Refused;
                return;
            default:
                state_ = State::Refused;
                return;
        }
    }

    void begin_element() {
        state_ = State::InElement;
        element_start_ = batch_->bytes.size();
        batch_->bytes += '{';
        depth_ = 1;
        strings_ = JsonStringScan();
    }

    // Scans the element from `index` to its end or the piece's; answers where it stopped.
    template <typename Full>
    std::size_t cut_element(std::string_view piece, std::size_t index, Full&& full) {
        const std::size_t from = index;
        bool ended = false;
        for (; index < piece.size() && !ended; ++index) {
            const char byte = piece[index];
            if (strings_.in_string(byte))
                continue;
            if (byte == '{' || byte == '[')
                ++depth_;
            else if (byte == '}' || byte == ']')
                ended = --depth_ == 0;
        }
        batch_->bytes.append(piece.substr(from, index - from));
        if (ended) {
            batch_->spans.emplace_back(element_start_, batch_->bytes.size() - element_start_);
            state_ = State::AfterElement;
            if (batch_->bytes.size() >= batch_bytes_) {
                full(std::move(batch_));
                start_batch();
            }
        }
        return index;
    }

    void start_batch() {
        batch_ = std::make_unique<Batch>();
        batch_->bytes.reserve(batch_bytes_ + batch_bytes_ / 4);
    }

    std::size_t batch_bytes_;
    State state_ = State::BeforeArray;
    std::unique_ptr<Batch> batch_;
    std::size_t element_start_ = 0;
    std::size_t depth_ = 0;
    JsonStringScan strings_;
};

// Workers that read batches; the batches come back in the order they went.
class BatchWorkers {
  public:
    explicit BatchWorkers(std::size_t count) : most_waiting_(2 * count) {
        try {
            for (std::size_t index = 0; index < count; ++index)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            started_ = false;
        }
    }
    ~BatchWorkers() {
        {
            std::scoped_lock lock(mutex_);
            closing_ = true;
            failed_ = true;  // what is still queued is not wanted: the workers skip it
        }
        work_ready_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

    [[nodiscard]] bool started() const { return started_ && !threads_.empty(); }

    // Queues `batch`; while too many are out, hands the next read ones to `take` in order.
    // False once a batch could not be read.
    template <typename Take>
    bool give(std::unique_ptr<Batch> batch, Take&& take) {
        {
            std::scoped_lock lock(mutex_);
            waiting_.push_back(std::move(batch));
            ++given_;
        }
        work_ready_.notify_one();
        return hand_back(take, most_waiting_);
    }

    // Hands every batch back to `take`, in order; false when one could not be read.
    template <typename Take>
    bool finish(Take&& take) {
        return hand_back(take, 0);
    }

  private:
    // Hands read batches back in order until no more than `out_at_most` are out.
    template <typename Take>
    bool hand_back(Take& take, std::size_t out_at_most) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (failed_)
                return false;
            const auto next = read_.find(handed_back_);
            if (next != read_.end()) {
                std::unique_ptr<Batch> batch = std::move(next->second);
                read_.erase(next);
                ++handed_back_;
                lock.unlock();
                take(std::move(batch));
                lock.lock();
                continue;
            }
            if (given_ - handed_back_ <= out_at_most)
                return true;
            batch_read_.wait(lock);
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            std::unique_ptr<Batch> batch = std::move(waiting_.front());
            waiting_.pop_front();
            const std::size_t number = taken_++;
            const bool wanted = !failed_;
            lock.unlock();
            const bool read = wanted && read_batch(*batch);
            lock.lock();
            if (read)
                read_.emplace(number, std::move(batch));
            else
                failed_ = true;
            batch_read_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable batch_read_;
    std::deque<std::unique_ptr<Batch>> waiting_;
    std::map<std::size_t, std::unique_ptr<Batch>> read_;  // by the order they were given
    std::size_t most_waiting_;
    std::size_t given_ = 0;
    std::size_t taken_ = 0;
    std::size_t handed_back_ = 0;
    bool failed_ = false;
    bool closing_ = false;
    bool started_ = true;
    std::vector<std::thread> threads_;
};

// Adds the read batches, in the order they come, on a thread of its own, so that the cutting
// goes on meanwhile; at most `most_waiting` wait for it.
class BatchAppender {
  public:
    BatchAppender(std::function<void(Batch&)> add, std::size_t most_waiting)
        : add_(std::move(add)), most_waiting_(std::max<std::size_t>(most_waiting, 1)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~BatchAppender() { finish(); }
    BatchAppender(const BatchAppender&) = delete;
    BatchAppender& operator=(const BatchAppender&) = delete;

    [[nodiscard]] bool started() const { return thread_.joinable(); }

    void push(std::unique_ptr<Batch> batch) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return waiting_.size() < most_waiting_; });
        waiting_.push_back(std::move(batch));
        ready_.notify_one();
    }

    // Waits until every batch is added.
    void finish() {
        {
            std::scoped_lock lock(mutex_);
            closing_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
            if (waiting_.empty())
                return;
            std::unique_ptr<Batch> batch = std::move(waiting_.front());
            waiting_.pop_front();
            room_.notify_one();
            lock.unlock();
            add_(*batch);
            batch.reset();
            lock.lock();
        }
    }

    std::function<void(Batch&)> add_;
    std::size_t most_waiting_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::unique_ptr<Batch>> waiting_;
    bool closing_ = false;
    std::thread thread_;
};

std::size_t worker_count(const ParallelNotesReading& options) {
    if (options.workers > 0)
        return options.workers;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 6);
}

// The list for the main window as `NoteList::list_parts` gives it, written as the notes come.
class ListFile {
  public:
    explicit ListFile(MemoryFileWriter writer) : writer_(std::move(writer)) {}

    [[nodiscard]] bool add(const std::vector<std::string>& texts) {
        std::vector<std::string_view> parts;
        parts.reserve(2 * texts.size());
        for (const std::string& text : texts) {
            parts.emplace_back(any_yet_ ? "," : "[");
            parts.emplace_back(text);
            any_yet_ = true;
        }
        return static_cast<bool>(writer_.append(parts));
    }

    [[nodiscard]] Result<UniqueFd> finish() && {
        const std::string_view closing = any_yet_ ? "]" : "[]";
        TRY(writer_.append(std::span(&closing, 1)));
        return std::move(writer_).finish();
    }

  private:
    MemoryFileWriter writer_;
    bool any_yet_ = false;
};

// Makes room for the notes a file of `file_bytes` holds, judged by its first batch. Grown a note
// at a time, the list would move every note it holds each time it doubles, old and new arrays
// side by side: a quarter more than the estimate costs nothing until it is used, since memory
// the list never touches is not the program's.
void reserve_for_file(NoteList& notes, const Batch& first, std::size_t file_bytes) {
    std::size_t element_bytes = 0;
    for (const auto& span : first.spans)
        element_bytes += span.second;
    if (first.spans.empty() || element_bytes == 0)
        return;
    const std::size_t mean = std::max<std::size_t>(element_bytes / first.spans.size(), 1);
    const std::size_t expected = file_bytes / mean;
    notes.reserve(expected + expected / 4 + first.spans.size());
}

}  // namespace

std::optional<NoteList> read_notes_in_parallel(const std::filesystem::path& path,
                                               const ParallelNotesReading& options) {
    Result<DataFilePieces> file = DataFilePieces::open(path, MAX_NOTES_FILE_BYTES);
    if (!file || file->size_at_open() < options.from_bytes)
        return std::nullopt;
    BatchWorkers workers(worker_count(options));
    if (!workers.started())
        return std::nullopt;

    NoteList notes;
    // A list that cannot be written is left out: the window then has it written when it asks.
    std::optional<ListFile> list;
    if (options.list_file) {
        if (Result<MemoryFileWriter> writer = MemoryFileWriter::create("quillan-notes"))
            list.emplace(std::move(*writer));
    }
    const std::size_t file_bytes = file->size_at_open();
    const auto add = [&notes, &list, file_bytes](Batch& batch) {
        if (notes.empty())
            reserve_for_file(notes, batch, file_bytes);
        if (list && !list->add(batch.texts))
            list.reset();
        for (std::size_t index = 0; index < batch.notes.size(); ++index)
            notes.append(std::move(batch.notes[index]), std::move(batch.texts[index]));
    };
    // Declared after what it fills: whatever way this ends, it is done with them first.
    BatchAppender appender(add, 2 * worker_count(options));
    if (!appender.started())
        return std::nullopt;
    const auto take = [&appender](std::unique_ptr<Batch> batch) {
        appender.push(std::move(batch));
    };
    bool read = true;  // so far
    const auto full = [&](std::unique_ptr<Batch> batch) {
        read = read && workers.give(std::move(batch), take);
    };
    ArrayCutter cutter(std::max<std::size_t>(options.batch_bytes, 1));
    for (;;) {
        Result<std::string_view> piece = file->next_piece();
        if (!piece)
            return std::nullopt;
        if (piece->empty())
            break;
        if (!cutter.take(*piece, full) || !read)
            return std::nullopt;
    }
    if (!cutter.finish(full) || !read || !workers.finish(take))
        return std::nullopt;
    appender.finish();
    if (list) {
        if (Result<UniqueFd> written = std::move(*list).finish())
            notes.adopt_list_file(std::move(*written));
    }
    return notes;
}

}  // namespace quillan
