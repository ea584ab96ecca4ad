// The call mixer and the segment writer: the mix of the two sides, the exact bytes of the WAV
// segments, where segments begin and end, the far-side silence warnings on an injected clock,
// a stop in the middle of a segment and a writer that can no longer write.
#include "domain/call_audio/mixer.hpp"

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/notices/notifications.hpp"
#include "records/session_store.hpp"
#include "support/fake_app_handle.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_notifier.hpp"
#include "support/temp_dir.hpp"

namespace quillan {
namespace {

using test::FakeAppHandle;
using test::FakeClock;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Writes two lower-case digits for each byte, so a position in the text is twice the position in
// the file.
std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // char may be signed. Without the cast the byte ff would be -1, and shifting it would
        // index in front of the table.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0xF]);
    }
    return out;
}

std::vector<float> constant(std::size_t count, float value) {
    return std::vector<float>(count, value);
}

// ---- The mixer ----

TEST(CallMixer, MixesPairsWithFixedGainsAndClamps) {
    // The gains are 0.7 for the microphone and 0.5 for the system side. The first pair gives 0.63
    // + 0.45 = 1.08 and is clamped to 1, the third does the same below zero, and the last gives 0
    // + 0.5.
    CallMixer mixer;
    mixer.push_side_samples(CaptureSide::Microphone, {0.9F, 0.5F, -0.9F, 0.0F});
    mixer.push_side_samples(CaptureSide::SystemAudio, {0.9F, 0.5F, -0.9F, 1.0F});
    const std::vector<float> mixed = mixer.take_mixed();
    ASSERT_EQ(mixed.size(), 4U);
    EXPECT_FLOAT_EQ(mixed[0], 1.0F);  // 0.63 + 0.45, clamped
    EXPECT_FLOAT_EQ(mixed[1], MIC_GAIN * 0.5F + SYSTEM_GAIN * 0.5F);
    EXPECT_FLOAT_EQ(mixed[2], -1.0F);
    EXPECT_FLOAT_EQ(mixed[3], 0.5F);
    EXPECT_THAT(mixer.take_mixed(), IsEmpty()) << "taken once";
    // Peaks are measured on the samples as pushed, before gains and clamping, and taking the mix
    // does not clear them.
    const auto [microphone, system] = mixer.read_peaks();
    EXPECT_FLOAT_EQ(microphone, 0.9F);
    EXPECT_FLOAT_EQ(system, 1.0F);
}

TEST(CallMixer, OneSideRunsAtMostHalfASecondAhead) {
    CallMixer mixer;
    // Exactly 8,000 samples, half a second, is the longest lead that still waits for the other
    // side.
    mixer.push_side_samples(CaptureSide::Microphone, constant(8'000, 0.5F));
    EXPECT_THAT(mixer.take_mixed(), IsEmpty()) << "waits for the other side";
    mixer.push_side_samples(CaptureSide::Microphone, constant(1'600, 0.5F));
    const std::vector<float> alone = mixer.take_mixed();
    // The lead is now 9,600, so the oldest 1,600 go out and 8,000 stay. The system samples pushed
    // below pair with those, which gives 8,000 more.
    ASSERT_EQ(alone.size(), 1'600U) << "the lead beyond 8,000 is mixed against silence";
    // The side that is alone keeps its own gain; it is not raised to make up for the missing one.
    EXPECT_FLOAT_EQ(alone[0], MIC_GAIN * 0.5F);
    mixer.push_side_samples(CaptureSide::SystemAudio, constant(8'000, 0.5F));
    EXPECT_EQ(mixer.take_mixed().size(), 8'000U);
    EXPECT_FLOAT_EQ(mixer.read_peaks().second, 0.5F);
}

TEST(CallMixer, AFullBacklogDropsBothSidesUntilTheWriterTakesIt) {
    CallMixer mixer;
    // Fills the mixed backlog directly through the lock, as if the writer had not taken anything
    // for a long time.
    mixer.buffers().lock_unchecked()->mixed = constant(BACKLOG_LIMIT, 0.1F);
    mixer.push_side_samples(CaptureSide::SystemAudio, constant(100, 0.5F));
    mixer.push_side_samples(CaptureSide::Microphone, constant(100, 0.5F));
    EXPECT_EQ(mixer.take_mixed().size(), BACKLOG_LIMIT) << "nothing was mixed";
    mixer.push_side_samples(CaptureSide::Microphone, constant(10, 0.5F));
    mixer.push_side_samples(CaptureSide::SystemAudio, constant(10, 0.5F));
    // Ten and not 110: the hundred samples pushed on each side during the full backlog were thrown
    // away, not kept for later. Dropping both sides together also keeps them aligned.
    EXPECT_EQ(mixer.take_mixed().size(), 10U) << "mixing resumes";
}

TEST(CallMixer, APoisonedLockDropsPushesAndReadsZeroPeaks) {
    CallMixer mixer;
    mixer.push_side_samples(CaptureSide::SystemAudio, {0.5F});
    try {
        auto guard = mixer.buffers().lock_unchecked();
        // The exception leaves the block while the guard is still held, and this is what poisons
        // the lock.
        throw std::runtime_error("a holder fails inside");
    } catch (const std::runtime_error&) {
    }
    // The system sample pushed earlier would have its partner now, so a mixer that still accepted
    // samples would produce one. The peaks read zero as well, although 0.5 had been pushed.
    mixer.push_side_samples(CaptureSide::Microphone, {0.5F});
    EXPECT_THAT(mixer.take_mixed(), IsEmpty());
    EXPECT_EQ(mixer.read_peaks(), std::make_pair(0.0F, 0.0F));
}

TEST(CallMixer, TheRemainderMixesTheLongerSideAlone) {
    CallMixer mixer;
    mixer.push_side_samples(CaptureSide::Microphone, constant(3, 0.5F));
    mixer.push_side_samples(CaptureSide::SystemAudio, constant(1, 0.5F));
    // The first microphone sample already had its partner. The other two are far below the
    // half-second lead and would wait for ever, so this call mixes them against silence: 0.7 * 0.5
    // = 0.35 each.
    mixer.mix_remainder();
    const std::vector<float> mixed = mixer.take_mixed();
    ASSERT_EQ(mixed.size(), 3U);
    EXPECT_FLOAT_EQ(mixed[1], MIC_GAIN * 0.5F);
}

// ---- WAV bytes ----

TEST(CallSegments, SamplesBecomeTruncatedSixteenBitValues) {
    // The sample is clamped, multiplied by 32,767 and cut towards zero: 0.5 gives 16,383.5 and so
    // 16,383, and 0.99999 gives 32,766.67 and so 32,766. The scale is the same on both sides, so
    // -32,768 does not occur. NaN needs a case of its own, because converting it to an integer is
    // undefined.
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.5F, 32767}, {1.0F, 32767},   {-1.0F, -32767}, {-1.5F, -32767}, {0.99999F, 32766},
        {0.5F, 16383}, {-0.5F, -16383}, {0.0F, 0},       {NaN, 0},
    };
    for (const auto& [sample, value] : cases) {
        SCOPED_TRACE(sample);
        EXPECT_EQ(pcm16_from_sample(sample), value);
    }
}

// A real session in a temporary folder with segment 0 already open. Tests work on it directly, or
// a derived fixture hands it to a writer, and both then read the files back from the disk.
class SegmentFiles : public ::testing::Test {
  protected:
    SegmentFiles() {
        auto created = create_session_dir(dir.path(), meta);
        EXPECT_TRUE(created);
        session.emplace(std::move(*created));
        EXPECT_TRUE(open_segment(*session, 0));
    }

    [[nodiscard]] std::filesystem::path folder() const {
        return session_dir(dir.path(), meta.session_id);
    }
    // A segment has its partial name while it is being written and gets this one when it is
    // sealed. Which of the two files exists therefore tells its state.
    [[nodiscard]] std::string segment(std::uint32_t index) const {
        return test::read_bytes(folder() / segment_file_name(index));
    }
    [[nodiscard]] std::string partial(std::uint32_t index) const {
        return test::read_bytes(folder() / partial_segment_file_name(index));
    }
    // Splits the journal at line ends. A final newline adds no empty line, and an empty file gives
    // no lines at all.
    [[nodiscard]] std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::string text = test::read_bytes(folder() / SESSION_JOURNAL_FILE);
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            // On a last line without a newline, end is npos and the length comes out huge; substr
            // cuts it to what is left.
            lines.push_back(text.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return lines;
    }

    // Declared before the session, so the open session is destroyed before the folder that holds
    // its files.
    TempDir dir;
    SessionMeta meta{.session_id = "7b0c1c1e-7d1f-4d55-9a3e-51f0a0e4c1d2",
                     .source = "call",
                     .mime_type = "audio/wav",
                     .started_at = "2026-01-01T00:00:00+00:00",
                     .note_id = std::nullopt,
                     .recording_id = std::nullopt};
    // Optional so that it can be filled in the constructor's body and later moved into a writer.
    std::optional<OpenSession> session;
    SegmentProgress progress;
};

TEST_F(SegmentFiles, TheBytesOfASegmentForATableOfInputs) {
    struct Case {
        std::vector<float> samples;
        std::string sealed_hex;  // the whole file once sealed
    };
    const std::string fmt_chunk = "666d74201000000001000100803e0000007d00000200100064617461";
    // Both sizes follow from the number of samples. Four samples make 8 data bytes and a RIFF size
    // of 36 + 8 = 44, written low byte first as 2c000000. The rest of the header is the same in
    // each case.
    const std::vector<Case> cases = {
        {{0.5F},
         "52494646"
         "26000000"
         "57415645" +
             fmt_chunk +
             "02000000"
             "ff3f"},
        {{1.5F, -1.0F, 0.99999F, NaN},
         "52494646"
         "2c000000"
         "57415645" +
             fmt_chunk +
             "08000000"
             "ff7f"
             "0180"
             "fe7f"
             "0000"},
        {{-0.5F, 0.0F},
         "52494646"
         "28000000"
         "57415645" +
             fmt_chunk +
             "04000000"
             "01c0"
             "0000"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        SegmentProgress here{.index = static_cast<std::uint32_t>(i)};
        // The fixture has already opened segment 0. Each later one can be opened here because the
        // round before sealed its own.
        if (i > 0)
            ASSERT_TRUE(open_segment(*session, here.index));
        std::vector<float> pending = cases[i].samples;
        ASSERT_TRUE(write_call_samples(*session, here, pending));
        // The write takes the samples out of the vector, so that the caller can fill it again
        // without writing them twice.
        EXPECT_THAT(pending, IsEmpty());
        const std::string placeholder_hex = hex(partial(here.index));
        EXPECT_EQ(placeholder_hex.substr(0, 16), "52494646ffffffff") << "placeholder RIFF size";
        // Digit 80 is byte 40. The placeholder is the largest 32-bit number less the 36 bytes that
        // the RIFF size counts in addition, ffffffdb, low byte first.
        EXPECT_EQ(placeholder_hex.substr(80, 8), "dbffffff") << "placeholder data size";
        ASSERT_TRUE(finalize_wav_segment(*session, here.index, here.samples));
        EXPECT_EQ(hex(segment(here.index)), cases[i].sealed_hex);
    }
    // 44 header bytes and 2 for the sample. One sample at 16,000 a second lasts far less than a
    // millisecond, so the duration is cut to 0.
    EXPECT_EQ(journal()[0], R"({"index":0,"bytes":46,"durationMs":0,"text":null})");
}

TEST_F(SegmentFiles, AFullSegmentIsSealedAndTheNextOpensOnlyForMoreSamples) {
    // Exactly one full segment: 480,000 samples, 30 seconds, 960,000 bytes. The write seals it by
    // itself, without a call to finalize_wav_segment.
    std::vector<float> pending = constant(SEGMENT_SAMPLES, 0.25F);
    ASSERT_TRUE(write_call_samples(*session, progress, pending));
    EXPECT_EQ(segment(0).size(), 960'044U);
    EXPECT_EQ(hex(segment(0).substr(4, 4)), "24a60e00");   // 36 + 960,000
    EXPECT_EQ(hex(segment(0).substr(40, 4)), "00a60e00");  // 960,000
    EXPECT_FALSE(progress.open);
    EXPECT_FALSE(std::filesystem::exists(folder() / partial_segment_file_name(1)))
        << "no empty segment follows a full one";
    EXPECT_THAT(journal(),
                ElementsAre(R"({"index":0,"bytes":960044,"durationMs":30000,"text":null})"));

    pending = {0.5F};
    // This write finds no open segment and opens number 1 itself. progress.samples then counts
    // from zero again, so 1 is what goes into the sealed sizes.
    ASSERT_TRUE(write_call_samples(*session, progress, pending));
    ASSERT_TRUE(finalize_wav_segment(*session, 1, progress.samples));
    EXPECT_EQ(segment(1).size(), 46U) << "480,001 samples: a second segment of one sample";
    EXPECT_EQ(journal().back(), R"({"index":1,"bytes":46,"durationMs":0,"text":null})");
}

TEST_F(SegmentFiles, PatchingNeedsTheOpenSegment) {
    // The index given must be that of the open segment. The check keeps the sizes of one segment
    // from being written into another one's file.
    const Status wrong = patch_segment_u32(*session, 3, 4, 1);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Internal error: patch segment 3 but 0 is open");
    // Closes the segment without sealing it, so even the right index has nothing to patch.
    session->segment.reset();
    const Status none = patch_segment_u32(*session, 0, 4, 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Internal error: no open segment for 0");
}

// ---- The writer ----

class CallWriterTest : public SegmentFiles {
  protected:
    CallWriterTest() { start_notification_service(app, notifier); }
    // The writer starts here and not in the constructor, because a virtual call made there would
    // not reach the version of a derived fixture.
    void SetUp() override { start_writer(); }

    // The writer over the fixture's session, which `adjust` may change first.
    void start_writer(const std::function<void(OpenSession&)>& adjust = {}) {
        // Has to come before the move below: afterwards the session belongs to the writer.
        if (adjust)
            adjust(*session);
        writer = std::make_unique<CallWriter>(
            app, CaptureSet({}, mixer, std::make_shared<std::atomic<bool>>(false)),
            std::move(*session), stop, abandon, clock, sleeper);
        // A moved-from optional still holds a value. Resetting it keeps a test from using the
        // hollow session; from here on the files are read through folder().
        session.reset();
    }

    [[nodiscard]] std::vector<std::string> far_side_texts() const {
        std::vector<std::string> texts;
        for (const auto& event : app.events_named(FAR_SIDE_EVENT))
            texts.push_back(event.payload.get<std::string>());
        return texts;
    }
    // Ticks as the thread would, with the clock a tick further each time.
    void tick_for(std::chrono::milliseconds span) {
        for (auto passed = std::chrono::milliseconds(0); passed < span; passed += WRITER_TICK) {
            // The clock moves before the tick, so the last tick sees the full span as passed. A
            // span of one WRITER_TICK is exactly one tick.
            clock.advance(WRITER_TICK);
            // A failure leaves only this helper; the test that called it carries on with its own
            // checks.
            ASSERT_EQ(writer->tick(), CallWriter::TickResult::Continue);
        }
    }
    // Sets the flag that the writer shares, then runs the one tick that must notice it and finish.
    CallWriter::TickResult stop_and_tick() {
        stop->store(true);
        clock.advance(WRITER_TICK);
        return writer->tick();
    }

    FakeAppHandle app;
    std::shared_ptr<test::FakeNotifier> notifier = std::make_shared<test::FakeNotifier>();
    std::shared_ptr<CallMixer> mixer = std::make_shared<CallMixer>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
    FakeClock clock;
    // Built on the clock, so it must be declared after it.
    test::FakeSleeper sleeper{clock};
    // Declared last and so destroyed first, while the application, the clock and the sleeper it
    // was given still exist.
    std::unique_ptr<CallWriter> writer;
};

TEST_F(CallWriterTest, AStopInTheMiddleOfASegmentSealsWhatWasWritten) {
    mixer->push_side_samples(CaptureSide::Microphone, constant(8'000, 0.5F));
    mixer->push_side_samples(CaptureSide::SystemAudio, constant(8'000, 0.5F));
    tick_for(WRITER_TICK);
    // Samples pushed after the last tick are still written: the stop mixes what is left.
    mixer->push_side_samples(CaptureSide::Microphone, constant(100, 0.5F));
    EXPECT_EQ(stop_and_tick(), CallWriter::TickResult::Finished);
    const std::string sealed = segment(0);
    // 8,000 mixed pairs and the 100 microphone samples that were still waiting for a partner.
    EXPECT_EQ(sealed.size(), 44U + 2 * 8'100);
    EXPECT_EQ(hex(sealed.substr(4, 4)), "6c3f0000");  // 36 + 16,200
    // 16,200 data bytes and the 44 of the header make 16,244. 8,100 samples at 16 per millisecond
    // are 506.25 ms, cut to 506.
    EXPECT_EQ(journal().back(), R"({"index":0,"bytes":16244,"durationMs":506,"text":null})");
    EXPECT_FALSE(std::filesystem::exists(folder() / partial_segment_file_name(0)));
    EXPECT_THAT(far_side_texts(), IsEmpty()) << "the far side was heard";
}

TEST_F(CallWriterTest, ACallWithNoSamplesLeavesNoSegment) {
    EXPECT_EQ(stop_and_tick(), CallWriter::TickResult::Finished);
    // Segment 0 was open from the start. As it got no samples, finishing removes its file rather
    // than sealing an empty one.
    EXPECT_THAT(test::names_in(folder()), ElementsAre("journal.jsonl", "session.json"));
}

TEST_F(CallWriterTest, TheFarSideSilentFromTheStartIsToldOnceAndAgainAtTheEnd) {
    mixer->push_side_samples(CaptureSide::Microphone, constant(1'000, 0.5F));
    // Stops one tick short of the limit. The single tick after it lands on exactly 12 seconds,
    // which is already enough for the warning.
    tick_for(FAR_SIDE_CHECK_AFTER - WRITER_TICK);
    EXPECT_THAT(far_side_texts(), IsEmpty()) << "not before 12 s";
    tick_for(WRITER_TICK);
    EXPECT_THAT(far_side_texts(), ElementsAre(std::string(FAR_SIDE_SILENT_TEXT)));
    tick_for(std::chrono::seconds(5));
    EXPECT_EQ(far_side_texts().size(), 1U) << "once per call";
    // The stop has a text of its own for a far side that was silent throughout, sent in addition
    // to the earlier one.
    EXPECT_EQ(stop_and_tick(), CallWriter::TickResult::Finished);
    EXPECT_THAT(far_side_texts(), ElementsAre(std::string(FAR_SIDE_SILENT_TEXT),
                                              std::string(FAR_SIDE_NEVER_HEARD_TEXT)));
}

TEST_F(CallWriterTest, ZerosFromTheFarSideAreSilenceToo_OneSampleIsNot) {
    // Samples do arrive here, but all are zero. Silence is judged by their values, not by whether
    // the side delivers anything.
    mixer->push_side_samples(CaptureSide::SystemAudio, constant(1'000, 0.0F));
    tick_for(FAR_SIDE_CHECK_AFTER);
    EXPECT_THAT(far_side_texts(), ElementsAre(std::string(FAR_SIDE_SILENT_TEXT)));
}

TEST_F(CallWriterTest, OneHeardSampleBeforeTwelveSecondsKeepsBothWarningsAway) {
    // With no microphone samples this one stays unmixed until the stop, yet it prevents the
    // warning at 12 seconds. The far side counts as heard by what was pushed, not by what was
    // written.
    mixer->push_side_samples(CaptureSide::SystemAudio, {0.001F});
    tick_for(FAR_SIDE_CHECK_AFTER + std::chrono::seconds(1));
    EXPECT_EQ(stop_and_tick(), CallWriter::TickResult::Finished);
    EXPECT_THAT(far_side_texts(), IsEmpty());
}

class FailingCallWriter : public CallWriterTest {
  protected:
    // Just below the session store's limit: the header fits, the samples after it do not.
    void SetUp() override {
        // The header brings the total to exactly the limit, so the very first sample bytes go over
        // it. This SetUp replaces the base one, and the writer is made only once.
        start_writer([](OpenSession& open) { open.total = SESSION_BYTE_LIMIT - WAV_HEADER_SIZE; });
    }
};

TEST_F(FailingCallWriter, AWriteThatFailsStopsTheCaptureAndTellsTheUserOnce) {
    mixer->push_side_samples(CaptureSide::Microphone, constant(100, 0.5F));
    mixer->push_side_samples(CaptureSide::SystemAudio, constant(100, 0.5F));
    clock.advance(WRITER_TICK);
    EXPECT_EQ(writer->tick(), CallWriter::TickResult::Failed);
    // The failure is told through the same event as the silence warnings, and the notification
    // comes on top of it.
    EXPECT_THAT(far_side_texts(), ElementsAre(std::string(WRITE_STOPPED_TEXT)));
    // The notification may be shown on another thread, after the tick has returned.
    ASSERT_TRUE(notifier->wait_for_shown(1, std::chrono::seconds(10)));
    EXPECT_EQ(notifier->shown()[0].title, WRITE_STOPPED_TITLE);
    EXPECT_EQ(notifier->shown()[0].body, WRITE_STOPPED_BODY);
    // The unsealed segment stays, flushed, with its placeholder sizes, for a later recovery.
    EXPECT_EQ(hex(partial(0)), hex(wav_header(std::nullopt)));
    // A journal line is added only when a segment is sealed, and this one was not.
    EXPECT_THAT(journal(), IsEmpty());
}

TEST_F(CallWriterTest, AnAbandonedWriterLeavesTheSegmentAsItIs) {
    mixer->push_side_samples(CaptureSide::Microphone, constant(8'000, 0.5F));
    mixer->push_side_samples(CaptureSide::SystemAudio, constant(8'000, 0.5F));
    tick_for(WRITER_TICK);
    // Abandoning differs from stopping: the next tick ends the writer without mixing the rest,
    // patching sizes or sealing.
    abandon->store(true);
    EXPECT_EQ(writer->tick(), CallWriter::TickResult::Abandoned);
    // The RIFF size is still the placeholder, and the file still has its partial name.
    EXPECT_EQ(hex(partial(0).substr(4, 4)), "ffffffff");
    EXPECT_THAT(far_side_texts(), IsEmpty());
}

}  // namespace
}  // namespace quillan
