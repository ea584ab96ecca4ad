// Call recording over a fake sound system: the two capture threads' conversion to 16 kHz mono,
// the format each side is read in, the start (both sides up, a side refused, vanished or too
// slow, a start while one runs), the session and journal it makes, and the stop.
#include "commands/calls/system_audio.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/calls/call_detect.hpp"
#include "commands/dispatch.hpp"
#include "records/pipeline_store.hpp"
#include "records/session_store.hpp"
#include "records/state.hpp"
#include "support/call_command.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_call_platform.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeAudioCapture;
using test::FakeSide;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The conversion tests push hand-made samples straight through capture_format_for, downsample_push
// and decode_frames, while the fixture tests start and stop whole recordings on a FakeAudioCapture
// and read the session back from a temporary directory. A recording test sets up the fake's sides
// before the start, feeds blocks after it and, where the audio matters, calls wait_drained before
// the stop, since the blocks are read on other threads. Failed starts are checked by their
// sentence and by what they leave behind. PATIENCE is the ceiling on those waits, so a passing
// test need not spend it.
constexpr std::chrono::seconds PATIENCE{10};

// Writes the low byte of each sample first, whatever the host's byte order. The value is repeated
// for every channel of every frame, so 16,384 (0x4000) in one mono frame gives the bytes 00 40,
// and a stereo frame gives them twice.
std::string s16_block(std::size_t frames, std::int16_t value, std::uint32_t channels = 1) {
    std::string bytes;
    for (std::size_t i = 0; i < frames * channels; ++i) {
        bytes.push_back(static_cast<char>(value & 0xFF));
        bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
    }
    return bytes;
}

// Copies the floats in the host's own byte order. The caller interleaves the channels: a stereo
// frame is two neighbouring entries.
std::string f32_block(const std::vector<float>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// ---- Conversion and resampling ----

TEST(CaptureConversion, ASlowDeviceIsReadAtSixteenKilohertz_OthersAtTheirOwnRate) {
    // Each pair is the device's rate and the rate it should be read at. 16,000 is the boundary
    // that stays as it is, and a rate of 0 is raised like a slow one, so no ratio below one comes
    // out of these formats.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {8'000, 16'000},  {11'025, 16'000}, {0, 16'000},
        {16'000, 16'000}, {44'100, 44'100}, {48'000, 48'000},
    };
    for (const auto& [device, read] : cases) {
        SCOPED_TRACE(device);
        const CaptureFormat chosen = capture_format_for(
            CaptureFormat{.encoding = SampleEncoding::S16, .rate = device, .channels = 2});
        EXPECT_EQ(chosen.rate, read);
        EXPECT_EQ(chosen.channels, 2U);
        EXPECT_EQ(chosen.encoding, SampleEncoding::S16);
    }
}

TEST(CaptureConversion, AtSixteenKilohertzEverySampleKeepsItsLevel) {
    // What a slow device read at 16 kHz gives: one output per input, at the input's level (a
    // ratio below one would have divided later samples by more than one).
    DownsampleState state = make_downsample(16'000);
    std::vector<float> batch;
    for (const float sample : {0.5F, 0.5F, -0.25F, 1.0F})
        downsample_push(state, sample, batch);
    EXPECT_THAT(batch, ElementsAre(0.5F, 0.5F, -0.25F, 1.0F));
}

TEST(CaptureConversion, FortyFourKilohertzCarriesTheFractionIntoTheDivisor) {
    DownsampleState state = make_downsample(44'100);
    std::vector<float> batch;
    for (int i = 0; i < 40; ++i)
        downsample_push(state, 1.0F, batch);
    // The ratio is 44,100 / 16,000 = 2.75625. An output is due once the count of samples plus the
    // carried fraction reaches it: 3 samples give divisor 3 and leave 0.24375, so the next divisor
    // is 3.24375. After 3.73125 the carry is 0.975, and two more samples already reach 2.975,
    // which is why the fifth sum is 2.
    const std::vector<double> divisors = {3,     3.24375, 3.4875, 3.73125,
                                          2.975, 3.21875, 3.4625, 3.70625};
    const std::vector<double> sums = {3, 3, 3, 3, 2, 3, 3, 3};
    // The first eight outputs use 23 of the 40 samples; the check has to stop the test here
    // because the loop below indexes batch.
    ASSERT_GE(batch.size(), divisors.size());
    for (std::size_t i = 0; i < divisors.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(batch[i], static_cast<float>(sums[i] / divisors[i]));
    }
}

TEST(CaptureConversion, FramesBecomeMonoAtSixteenKilohertz) {
    // 48 kHz stereo float: each output is the mean of three frames, each the mean of its two
    // channels; 480 frames (10 ms) give 160 samples.
    std::vector<float> interleaved;
    for (int frame = 0; frame < 480; ++frame) {
        // Each third frame averages (0.9 + 0.3) / 2 = 0.6 and the other two 0.3, so each output is
        // 1.2 / 3 = 0.4. Reading the right channel alone would give 0.3 instead.
        interleaved.push_back(frame % 3 == 0 ? 0.9F : 0.3F);
        interleaved.push_back(0.3F);
    }
    const CaptureFormat stereo{.encoding = SampleEncoding::F32, .rate = 48'000, .channels = 2};
    DownsampleState state = make_downsample(stereo.rate);
    std::vector<float> batch;
    decode_frames(stereo, f32_block(interleaved), state, batch);
    ASSERT_EQ(batch.size(), 160U);
    EXPECT_FLOAT_EQ(batch[0], (0.6F + 0.3F + 0.3F) / 3.0F);

    // One frame per case, at ratio one so that only the scaling shows. The S32 sample is
    // 0x40000000, low byte first, and its string is built with a length because it begins with
    // zero bytes.
    const std::vector<std::pair<CaptureFormat, std::string>> formats = {
        {{SampleEncoding::S16, 16'000, 1}, s16_block(1, 32767)},
        {{SampleEncoding::S16, 16'000, 1}, s16_block(1, -32768)},
        {{SampleEncoding::S32, 16'000, 1}, std::string("\x00\x00\x00\x40", 4)},
        {{SampleEncoding::F32, 16'000, 1}, f32_block({1.5F})},
    };
    // Integers are divided by the size of their negative limit, so -32,768 gives exactly -1 while
    // 32,767 stays just below 1. 0x40000000 / 2^31 is 0.5, and a float of 1.5 passes through
    // unclamped.
    const std::vector<float> expected = {32767.0F / 32768.0F, -1.0F, 0.5F, 1.5F};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE(i);
        DownsampleState one = make_downsample(16'000);
        std::vector<float> out;
        decode_frames(formats[i].first, formats[i].second + "\x01", one, out);
        EXPECT_THAT(out, ElementsAre(expected[i])) << "a partial frame at the end is ignored";
    }
}

// ---- Start and stop ----

class CallRecordingTest : public ::testing::Test {
  protected:
    // Gives the two sides different formats, 16 kHz mono integers and 48 kHz stereo floats, so a
    // full recording has to decode each by its own device format. A test that needs a failing side
    // replaces it with set_side before calling start.
    CallRecordingTest() {
        app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                       std::nullopt, std::nullopt);
        register_call_states(app, CallPlatform{nullptr, nullptr, capture});
        capture->set_side(CaptureSide::Microphone,
                          FakeSide{.device = {SampleEncoding::S16, 16'000, 1}});
        capture->set_side(CaptureSide::SystemAudio,
                          FakeSide{.device = {SampleEncoding::F32, 48'000, 2}});
        options.sleeper = &sleeper;
        add_system_audio_commands(table);
    }

    Result<std::string> start(std::optional<std::string> recording_id = std::nullopt) {
        return call_recording_start(app, std::nullopt, std::move(recording_id), options);
    }
    [[nodiscard]] std::filesystem::path folder(const std::string& session_id) const {
        return session_dir(dir.path(), session_id);
    }
    // A failed listing and an unknown id both give nullopt, so callers assert on the result
    // without learning which it was. The match is moved out of the local list, which is thrown
    // away anyway.
    [[nodiscard]] std::optional<StoredSession> stored(const std::string& session_id) const {
        auto sessions = list_sessions(dir.path());
        if (!sessions)
            return std::nullopt;
        for (StoredSession& session : *sessions) {
            if (session.meta.session_id == session_id)
                return std::move(session);
        }
        return std::nullopt;
    }

    // Members are destroyed in reverse order, so dir, declared first, outlives the app whose state
    // was given its path.
    TempDir dir;
    FakeAppHandle app;
    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    test::ShortSleeper sleeper;
    CallRecorderOptions options;
    CommandTable table;
};

TEST_F(CallRecordingTest, RecordsBothSidesMixedIntoASealedSegment) {
    const auto session_id = start();
    ASSERT_TRUE(session_id) << session_id.error().display();
    EXPECT_EQ(capture->opened_format(CaptureSide::SystemAudio)->rate, 48'000U);
    // Half a second of each side, in blocks, so neither side runs more than 8,000 ahead.
    for (int block = 0; block < 5; ++block) {
        // 1,600 frames at 16 kHz and 4,800 at 48 kHz are both 100 ms, so the sides advance
        // together and five blocks give 8,000 mixed samples. 16,384 / 32,768 is 0.5, the same
        // level as the float side.
        capture->feed(CaptureSide::Microphone, s16_block(1'600, 16'384));
        std::vector<float> stereo(2 * 4'800, 0.5F);
        capture->feed(CaptureSide::SystemAudio, f32_block(stereo));
    }
    // The capture threads take the blocks in their own time; stopping before both sides are
    // drained could cut the recording short of 500 ms.
    ASSERT_TRUE(capture->wait_drained(CaptureSide::Microphone, PATIENCE));
    ASSERT_TRUE(capture->wait_drained(CaptureSide::SystemAudio, PATIENCE));

    const auto stopped = call_recording_stop(app);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, *session_id);

    const auto session = stored(*session_id);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->meta.source, "call");
    EXPECT_EQ(session->meta.mime_type, "audio/wav");
    EXPECT_FALSE(session->meta.recording_id);
    ASSERT_EQ(session->segments.size(), 1U);
    EXPECT_EQ(session->segments[0].duration_ms, 500U);
    const std::string wav = test::read_bytes(folder(*session_id) / segment_file_name(0));
    // The WAV header takes 44 bytes and each of the 8,000 samples two, so the file is 16,044
    // bytes.
    ASSERT_EQ(wav.size(), 44U + 2 * 8'000);
    // 0.7 × 0.5 + 0.5 × 0.5 = 0.6, as 16-bit: 19,660 (0x4ccc) in every sample.
    for (std::size_t offset = 44; offset < wav.size(); offset += 2) {
        ASSERT_EQ(static_cast<unsigned char>(wav[offset]), 0xcc) << offset;
        ASSERT_EQ(static_cast<unsigned char>(wav[offset + 1]), 0x4c) << offset;
    }
    EXPECT_FALSE(running_call_session_id(app));
}

TEST_F(CallRecordingTest, OnlyOneCallRecordingRunsAtATime) {
    const auto first = start();
    ASSERT_TRUE(first);
    EXPECT_EQ(running_call_session_id(app), *first);
    const auto second = start();
    ASSERT_FALSE(second);
    EXPECT_EQ(user_sentence(second.error()), "Internal error: a call recording is already running");
    EXPECT_EQ(running_call_session_id(app), *first) << "the first is untouched";
    EXPECT_EQ(*call_recording_stop(app), *first);
    EXPECT_EQ(*call_recording_stop(app), std::nullopt) << "nothing runs any more";
}

TEST_F(CallRecordingTest, TwoStopsAtOnceStopItOnce) {
    ASSERT_TRUE(start());
    // std::launch::async puts each stop on its own thread; a deferred call would run only at
    // get(), one after the other.
    auto one = std::async(std::launch::async, [&] { return call_recording_stop(app); });
    auto other = std::async(std::launch::async, [&] { return call_recording_stop(app); });
    const auto a = one.get();
    const auto b = other.get();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->has_value(), b->has_value()) << "one answers the session, the other null";
}

TEST_F(CallRecordingTest, ARefusedSideFailsTheStartWithItsReasonAndLeavesNothing) {
    capture->set_side(CaptureSide::SystemAudio,
                      FakeSide{.open_error = "no default playback device (none here)"});
    const auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(user_sentence(started.error()),
              "Internal error: could not start call recording — system audio: no default "
              "playback device (none here)");
    // The temporary directory began without a sessions folder, so its absence shows that the
    // failed start wrote no session.
    EXPECT_FALSE(std::filesystem::exists(sessions_root(dir.path())));
    EXPECT_FALSE(running_call_session_id(app));
}

TEST_F(CallRecordingTest, BothSidesRefusedAreBothNamed) {
    capture->set_side(CaptureSide::Microphone, FakeSide{.open_error = "no default microphone"});
    capture->set_side(CaptureSide::SystemAudio, FakeSide{.open_error = "no playback device"});
    const auto started = start();
    ASSERT_FALSE(started);
    const std::string sentence = user_sentence(started.error());
    EXPECT_THAT(sentence, HasSubstr("microphone: no default microphone"));
    EXPECT_THAT(sentence, HasSubstr("system audio: no playback device"));
    EXPECT_THAT(sentence, HasSubstr("; "));
}

TEST_F(CallRecordingTest, AThreadThatEndsWithoutAWordIsNamedAsSuch) {
    capture->set_side(CaptureSide::Microphone, FakeSide{.vanish = true});
    const auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(user_sentence(started.error()),
              "Internal error: could not start call recording — a capture thread stopped "
              "before it started");
}

TEST_F(CallRecordingTest, ASideThatDoesNotStartInTimeIsStoppedAndJoined) {
    // Long enough for the microphone's thread to report even on a loaded machine, so that only
    // the hanging side is named.
    options.start_timeout = std::chrono::milliseconds(500);
    capture->set_side(CaptureSide::SystemAudio, FakeSide{.hang_until_cancelled = true});
    // The start runs on another thread so that one which never returns shows up as a timed-out
    // wait. The future's destructor waits for that thread, so the hang has to be released before
    // an assertion can leave the test.
    auto starting = std::async(std::launch::async, [&] { return start(); });
    const bool answered = starting.wait_for(PATIENCE) == std::future_status::ready;
    // Whatever happened, the hanging side is let go so that the test can end.
    capture->release_hangs();
    ASSERT_TRUE(answered) << "the start waited for a side that never started";
    const auto started = starting.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(user_sentence(started.error()),
              "Internal error: could not start call recording — system audio: did not start "
              "within 0.5 s");
    // Joined before the start answered: the hanging open has already seen the cancel.
    EXPECT_EQ(capture->cancelled_opens(), 1);
    EXPECT_FALSE(running_call_session_id(app));
    // The next start is not blocked by the first (and has the usual bound).
    options.start_timeout = CAPTURE_START_TIMEOUT;
    capture->set_side(CaptureSide::SystemAudio,
                      FakeSide{.device = {SampleEncoding::F32, 48'000, 2}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(call_recording_stop(app));
}

TEST_F(CallRecordingTest, AValidRecordingIdIsLinkedToTheSession) {
    const auto session_id = start("rec-42");
    ASSERT_TRUE(session_id);
    const auto record = read_pipeline_record(dir.path(), "rec-42");
    ASSERT_TRUE(record) << "made when the page's own call has not come yet";
    EXPECT_EQ(record->source, "call");
    EXPECT_EQ(record->session_id, *session_id);
    EXPECT_EQ(record->mime_type, "audio/wav");
    ASSERT_TRUE(call_recording_stop(app));
    EXPECT_EQ(stored(*session_id)->meta.recording_id, "rec-42");
}

TEST_F(CallRecordingTest, ARecordingIdOutsideTheIdRuleNeverReachesAJournalPath) {
    // The ids break the rule in different ways: a path separator or dots, an empty string, a
    // blank, and 65 letters that are wrong only in their length.
    for (const std::string& id :
         std::vector<std::string>{"../escape", "a/b", "", std::string(65, 'a'), "x y"}) {
        SCOPED_TRACE(id);
        const auto session_id = start(id);
        ASSERT_TRUE(session_id) << "the recording goes on without the id";
        ASSERT_TRUE(call_recording_stop(app));
        const Json meta = Json::parse(test::read_bytes(folder(*session_id) / SESSION_META_FILE));
        EXPECT_TRUE(meta["recordingId"].is_null()) << "not even the session's description keeps it";
    }
    EXPECT_FALSE(std::filesystem::exists(pipeline_dir(dir.path())));
    // Joined to a journal folder directly under the data directory, "../escape" would have landed
    // here.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.json"));
}

TEST_F(CallRecordingTest, TheCommandsAnswerAsThePagesExpect) {
    const CommandReply started =
        test::call_command(table, app, "call_recording_start",
                           {{"noteId", nullptr}, {"recordingId", "rec-7"}}, "main");
    ASSERT_TRUE(started.ok) << started.json;
    const std::string session_id = Json::parse(started.json).get<std::string>();
    EXPECT_TRUE(is_valid_session_id(session_id));
    EXPECT_EQ(test::call_command(table, app, "call_recording_stop", Json::object()).json,
              Json(session_id).dump());
    EXPECT_EQ(test::call_command(table, app, "call_recording_stop", Json::object()).json, "null");
    EXPECT_EQ(test::call_command(table, app, "system_audio_supported", Json::object()).json,
              "true");
    // The same registered state now answers differently, so support is asked for at each call and
    // not remembered from the first.
    capture->set_system_audio_supported(false);
    EXPECT_EQ(test::call_command(table, app, "system_audio_supported", Json::object()).json,
              "false");
}

TEST_F(CallRecordingTest, ASideWhoseStreamFailsGoesSilentWhileTheOtherRecords) {
    const auto session_id = start();
    ASSERT_TRUE(session_id);
    capture->fail_stream(CaptureSide::SystemAudio);
    // Ten blocks are 16,000 samples, or one second: twice the 8,000 by which one side may run
    // ahead, so the microphone has to be written without waiting for the failed side.
    for (int block = 0; block < 10; ++block)
        capture->feed(CaptureSide::Microphone, s16_block(1'600, 16'384));
    ASSERT_TRUE(capture->wait_drained(CaptureSide::Microphone, PATIENCE));
    ASSERT_TRUE(call_recording_stop(app));
    const auto session = stored(*session_id);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->segments.size(), 1U);
    EXPECT_EQ(session->segments[0].duration_ms, 1'000U) << "the microphone alone, all of it";
    const auto texts = app.events_named(FAR_SIDE_EVENT);
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(texts[0].payload.get<std::string>(), FAR_SIDE_NEVER_HEARD_TEXT);
}

TEST(CallRecordingWithoutSound, NoSoundSystemMeansNoCallRecording) {
    TempDir dir;
    FakeAppHandle app;
    app.states().emplace<AppState>(dir.path(), std::vector<Note>{}, Settings{}, std::nullopt,
                                   std::nullopt, std::nullopt);
    // An empty CallPlatform has no capture at all, so support is false and the start ends in an
    // error.
    register_call_states(app, CallPlatform{});
    EXPECT_FALSE(system_audio_supported(app));
    const auto started = call_recording_start(app, std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_THAT(user_sentence(started.error()), StartsWith("Internal error: could not start"));
}

}  // namespace
}  // namespace quillan
