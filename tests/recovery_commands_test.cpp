// The Recovery Center's commands: which journal records are listed and how each row reads, a
// retry from the furthest point the take reached (the transcript in hand, then the session, then
// the parked audio), "already-done" without a write, and a discard that removes everything but
// the note, and keeps the record when the session cannot be deleted.
#include "commands/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "commands/dispatch.hpp"
#include "support/call_command.hpp"
#include "support/fake_desktop.hpp"
#include "support/held_recordings.hpp"

namespace quillan {
namespace {

using test::ScriptedRelay;

// The session and the take have different ids, so code that uses one in place of the other finds
// nothing and fails.
constexpr std::string_view SESSION = "5b1d0a4e-2c3f-4d5e-8f90-a1b2c3d4e5f6";
constexpr std::string_view TAKE = "9c8b7a65-4d3e-4f21-8a0b-1c2d3e4f5a6b";

// A take that has only just begun, with no session, audio, text or note. Each test adds the fields
// that decide its case.
PipelineRecord base_record(std::string_view id, std::string started_at) {
    PipelineRecord record;
    record.recording_id = std::string(id);
    record.started_at = std::move(started_at);
    record.source = "button";
    // Read from the record because the parameter has already been moved from.
    record.updated_at = record.started_at;
    return record;
}

// The base supplies the data directory, the application state, the sessions and a relay with
// scripted answers. Tests call the functions directly, or by name through the table when the reply
// itself matters.
class RecoveryCommands : public test::HeldRecordings {
  protected:
    // The record is written while the pipeline lock is held. A failed ASSERT here leaves only this
    // helper, and the test that called it runs on.
    void store(const PipelineRecord& record) {
        auto lock = take_pipeline_lock();
        ASSERT_TRUE(save_pipeline_record(dir.path(), record));
    }

    // Puts the note straight into the state's list, without going through a command.
    void add_note(std::string id, std::string transcription) {
        Note note;
        note.id = std::move(id);
        note.transcription = std::move(transcription);
        state->notes.lock_unchecked()->append(std::move(note));
    }

    // A failed listing is reported here and becomes an empty list, so the caller's size check
    // stops the test before it indexes a row.
    std::vector<RecoverableRecording> rows() {
        auto listed = list_recoverable(*state);
        EXPECT_TRUE(listed.has_value());
        return listed.value_or(std::vector<RecoverableRecording>{});
    }

    // Passes the relay's clients, so whatever would go to a transcription service gets a scripted
    // answer.
    Result<RetryOutcome> retry(std::string_view id = TAKE) {
        return retry_recording(app, *state, *seg, id, relay.clients());
    }

    // Gives a success a text of its own, so a test that expects a refusal prints a readable
    // difference.
    static std::string sentence(const Result<RetryOutcome>& result) {
        return result ? std::string("(retried)") : user_sentence(result.error());
    }

    // The full table, so a call by name also proves that the command is registered.
    CommandTable table = build_command_table();
};

// ---- Listing ----

TEST_F(RecoveryCommands, ListsWhatCanStillBeDeliveredAndTheDeliveredNewestFirst) {
    // The newest of the five records is stored second, so the expected order has to come from
    // sorting by the start time and not from the order of storing.
    PipelineRecord delivered = base_record("take-done", "2026-03-02T10:00:00+00:00");
    delivered.stage = PipelineStage::Done;
    delivered.outcome = "note";
    delivered.note_id = "note-1";
    store(delivered);
    add_note("note-1", "  The kept words.  ");

    // Its microphone opened, but nothing reached the disk: listed as a take that recorded nothing.
    store(base_record("take-bare", "2026-03-02T11:00:00+00:00"));

    // No such file is written. The row takes has_audio and can_retry from the name in the record
    // without looking for the audio on disk.
    PipelineRecord parked = base_record("take-parked", "2026-03-02T09:00:00+00:00");
    parked.audio_file = "take-parked.audio";
    store(parked);

    // Its audio is still there, but a take in which no speech was found is not offered for another
    // try: has_audio is true and can_retry is false.
    PipelineRecord silent = base_record("take-silent", "2026-03-02T08:00:00+00:00");
    silent.stage = PipelineStage::Failed;
    silent.last_fault = "empty_transcription";
    silent.session_id = std::string(SESSION);
    store(silent);

    // The text was delivered and no note exists. The row offers no retry because the stage is
    // Done, though retry_recording itself would still save such a text as a note.
    PipelineRecord inserted = base_record("take-inserted", "2026-03-02T07:00:00+00:00");
    inserted.stage = PipelineStage::Done;
    inserted.outcome = "inserted";
    inserted.pending_text = "Typed into the editor.";
    store(inserted);

    const auto listed = rows();
    ASSERT_EQ(listed.size(), 5U);
    EXPECT_EQ(listed[0].recording_id, "take-bare");
    EXPECT_TRUE(listed[0].recorded_nothing);
    EXPECT_FALSE(listed[0].can_retry);
    EXPECT_EQ(listed[0].started_at, "2026-03-02T11:00:00+00:00");
    // Compares the whole row, so the members not named here, such as partial_text, session_id and
    // damage, must hold their defaults. The retry description is filled in even though this row
    // cannot be retried.
    EXPECT_EQ(listed[1], (RecoverableRecording{.recording_id = "take-done",
                                               .started_at = "2026-03-02T10:00:00+00:00",
                                               .duration_ms = std::nullopt,
                                               .source = "button",
                                               .stage = "done",
                                               .reason = std::nullopt,
                                               .model_used = std::nullopt,
                                               .note_id = "note-1",
                                               .outcome = "note",
                                               .can_retry = false,
                                               .retry_description = "Transcribe the saved audio",
                                               .has_text = false,
                                               .has_audio = false,
                                               .preview = "The kept words."}));
    EXPECT_EQ(listed[2].recording_id, "take-parked");
    EXPECT_TRUE(listed[2].can_retry);
    EXPECT_TRUE(listed[2].has_audio);
    EXPECT_EQ(listed[2].retry_description, "Transcribe the saved audio");
    EXPECT_EQ(listed[3].recording_id, "take-silent");
    EXPECT_FALSE(listed[3].can_retry);
    EXPECT_TRUE(listed[3].has_audio);
    EXPECT_EQ(listed[3].reason, "empty_transcription");
    EXPECT_EQ(listed[3].session_id, SESSION);
    EXPECT_EQ(listed[4].recording_id, "take-inserted");
    EXPECT_TRUE(listed[4].has_text);
    EXPECT_FALSE(listed[4].can_retry);
    EXPECT_EQ(listed[4].retry_description, "Save the transcript as a note");
    EXPECT_EQ(listed[4].preview, "Typed into the editor.");

    const CommandReply reply = test::call_command(table, app, "list_recoverable", Json::object());
    ASSERT_TRUE(reply.ok) << reply.json;
    // Comparing the dumped text pins the key names and their order, and also that an absent value
    // is sent as null and not left out.
    EXPECT_EQ(test::reply_value(reply)[1].dump(),
              R"({"recordingId":"take-done","startedAt":"2026-03-02T10:00:00+00:00",)"
              R"("durationMs":null,"source":"button","stage":"done","reason":null,)"
              R"("modelUsed":null,"noteId":"note-1","outcome":"note","canRetry":false,)"
              R"("retryDescription":"Transcribe the saved audio","hasText":false,)"
              R"("hasAudio":false,"preview":"The kept words.","partialText":null,)"
              R"("sessionId":null,"damage":null,"folder":null,"recordedNothing":false})");
}

// The limit is 80 characters after the blanks at both ends are removed.
TEST_F(RecoveryCommands, PreviewCountsCharactersAndMarksWhatWasCut) {
    // 78 letters and two accented ones make 80 characters but 82 bytes in UTF-8, so a limit
    // counted in bytes would cut this text.
    const std::string eighty = std::string(78, 'a') + "éü";
    struct Case {
        std::string text;
        std::optional<std::string> preview;
    };
    // Exactly 80 characters stay as they are. The 81st is dropped and an ellipsis takes its place.
    // A blank text gives no preview at all, which is not the same as an empty one.
    const std::vector<Case> cases = {
        {eighty, eighty},
        {eighty + "z", eighty + "…"},
        {"   ", std::nullopt},
        {"  short  ", "short"},
    };
    for (const Case& c : cases) {
        PipelineRecord record = base_record("take", "2026-03-02T10:00:00+00:00");
        record.pending_text = c.text;
        EXPECT_EQ(recoverable_row(record, {}).preview, c.preview) << c.text;
    }
    // A note that is found decides, even when its text is blank.
    PipelineRecord record = base_record("take", "2026-03-02T10:00:00+00:00");
    // With the note in the list, its blank text gives no preview and the pending text is not used
    // instead. With the note missing from the list, the row falls back to "kept".
    record.note_id = "n";
    record.pending_text = "kept";
    Note blank;
    blank.id = "n";
    blank.transcription = " ";
    EXPECT_EQ(recoverable_row(record, {blank}).preview, std::nullopt);
    EXPECT_EQ(recoverable_row(record, {}).preview, "kept");
}

// The fault is stored as text, so a record can carry a word that names no known fault. Such a word
// must not block the take, because the user would lose the only way to try again.
TEST_F(RecoveryCommands, LastFaultThatNamesNoFaultStillRetries) {
    PipelineRecord record = base_record("take", "2026-03-02T10:00:00+00:00");
    record.stage = PipelineStage::Failed;
    record.last_fault = "something_new";
    // Gives the retry something to start from. The row is built without a data directory, so no
    // such session has to exist.
    record.session_id = "s";
    EXPECT_TRUE(recoverable_row(record, {}).can_retry);
}

// ---- Retry ----

TEST_F(RecoveryCommands, DoneRecordIsAlreadyDoneWithoutAWrite) {
    // A note id on a Done record is what makes it already done. The attempts start at 2 so that a
    // retry that counted itself would show up as 3.
    PipelineRecord record = base_record(TAKE, "2026-03-02T10:00:00+00:00");
    record.stage = PipelineStage::Done;
    record.note_id = "note-7";
    record.attempts = 2;
    store(record);
    // Taken from disk before the retry, so the later comparison covers every field of the stored
    // record, including its update time.
    const auto before = read_pipeline_record(dir.path(), TAKE);
    const auto outcome = retry();
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(*outcome,
              (RetryOutcome{
                  .resumed_from = "already-done", .note_id = "note-7", .was_already_done = true}));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE), before);
}

// This record is also Done, but it has no note id, so the retry still has work to do. The text is
// in the record, so no scripted answer is set up for the relay.
TEST_F(RecoveryCommands, TranscriptInHandIsSavedOnceAsANote) {
    PipelineRecord record = base_record(TAKE, "2026-03-02T10:00:00+00:00");
    record.stage = PipelineStage::Done;
    record.outcome = "inserted";
    record.pending_text = " Typed into the editor. ";
    record.attempts = 1;
    record.last_fault = "paste_blocked";
    store(record);

    const auto outcome = retry();
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(outcome->resumed_from, "saved");
    EXPECT_FALSE(outcome->was_already_done);
    ASSERT_EQ(notes().size(), 1U);
    // The note keeps the blanks around the text; only the preview trims them.
    EXPECT_EQ(notes()[0].transcription, " Typed into the editor. ");
    EXPECT_EQ(notes()[0].id, outcome->note_id);
    const auto after = read_pipeline_record(dir.path(), TAKE);
    EXPECT_EQ(after->stage, PipelineStage::Done);
    EXPECT_EQ(after->note_id, outcome->note_id);
    // The retry counts itself, from 1 to 2, and its success clears the old fault.
    EXPECT_EQ(after->attempts, 2U);
    EXPECT_EQ(after->last_fault, std::nullopt);
    EXPECT_EQ(app.events_named("note-added").size(), 1U);

    // The first retry wrote the note id into the record, so a second one stops at "already-done"
    // and does not save the text twice.
    const auto again = retry();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->resumed_from, "already-done");
    EXPECT_EQ(notes().size(), 1U);
}

// A pending text of blanks alone does not count as a transcript. If it did, the take would end as
// an empty note while its session still held the words.
TEST_F(RecoveryCommands, BlankTranscriptGoesOnToTheSessionAndClearsItsHeldEntry) {
    // Lays out a session with one segment and a record that names it. The marker ties the
    // segment's audio to the answer scripted for 'A' below.
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    // Changes the record that lay_out wrote instead of storing a new one, which would lose the
    // session id.
    update_pipeline_record_or_log(dir.path(), TAKE, [](PipelineRecord& r) {
        r.stage = PipelineStage::Failed;
        r.last_fault = "rate_limited";
        r.pending_text = "   ";
    });
    // The take is also in the list of held recordings. A successful retry must remove that entry,
    // or the window would go on offering a take that already has its note.
    hold_pending_recording(app, SESSION, PENDING_ERROR, "held", Fault::RateLimited, false);
    relay.answer('A', ScriptedRelay::says("Ring the bell twice."));

    const auto outcome = retry();
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(outcome->resumed_from, "assembled");
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "Ring the bell twice.");
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->stage, PipelineStage::Done);
}

// A retry that fails must leave the take open to another one: the record gets the fault of this
// attempt, and the session stays because no other copy of the audio exists.
TEST_F(RecoveryCommands, FailedAssemblyMarksTheRecordWithTheNewFault) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    relay.answer('A', ScriptedRelay::fails(test::refused_error(Fault::QuotaExceeded)));
    const auto outcome = retry();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(fault_of(outcome.error()), Fault::QuotaExceeded);
    const auto record = read_pipeline_record(dir.path(), TAKE);
    EXPECT_EQ(record->stage, PipelineStage::Failed);
    EXPECT_EQ(record->last_fault, "quota_exceeded");
    EXPECT_TRUE(session_on_disk(SESSION));
}

TEST_F(RecoveryCommands, ParkedAudioIsReadByTheIdAndSentAsWavWithoutAMimeType) {
    PipelineRecord record = base_record(TAKE, "2026-03-02T10:00:00+00:00");
    record.stage = PipelineStage::Failed;
    // The name a record carries is never opened; only "{id}.audio" is.
    record.audio_file = "decoy.audio";
    store(record);
    // The audio is one letter repeated, so the relay can tell from the content which file was
    // sent.
    ASSERT_TRUE(park_audio(dir.path(), TAKE, encode_base64(std::string(2'000, 'P'))));
    // The decoy is a readable file with an answer of its own. If it were opened, the retry would
    // succeed with the wrong words and the checks below would show it.
    test::write_bytes(pipeline_dir(dir.path()) / "decoy.audio",
                      encode_base64(std::string(2'000, 'X')));
    relay.answer('P', ScriptedRelay::says("From the parked audio."));
    relay.answer('X', ScriptedRelay::says("From the decoy."));

    const auto outcome = retry();
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(outcome->resumed_from, "transcribed");
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "From the parked audio.");
    EXPECT_EQ(relay.asked('X'), 0U);
    ASSERT_FALSE(relay.mime_types().empty());
    // The record says nothing about the audio's type, so the parked audio is sent as WAV.
    EXPECT_EQ(relay.mime_types()[0], "audio/wav");
    // The parked file is deleted once its words are in a note.
    EXPECT_FALSE(std::filesystem::exists(*parked_audio_path(dir.path(), TAKE)));
}

// The causes are told apart in order: an id with the wrong form, a well-formed id without a
// record, and a record with nothing left to work from.
TEST_F(RecoveryCommands, RefusalsNameTheirCause) {
    EXPECT_EQ(sentence(retry("../etc")), "Internal error: malformed recording id");
    EXPECT_EQ(sentence(retry("no-such-take")),
              "Internal error: no record for recording no-such-take");

    // A record with no text, session or audio file, so each source a retry could start from is
    // missing.
    PipelineRecord record = base_record(TAKE, "2026-03-02T10:00:00+00:00");
    record.stage = PipelineStage::Failed;
    record.attempts = 3;
    record.last_fault = "storage";
    store(record);
    EXPECT_EQ(
        sentence(retry()),
        fmt::format("Internal error: recording {} has neither text nor audio left to retry", TAKE));
    // The attempt is counted and the old fault cleared even though the retry found nothing to work
    // with, so a refusal of this kind does change the record.
    const auto after = read_pipeline_record(dir.path(), TAKE);
    EXPECT_EQ(after->attempts, 4U);
    EXPECT_EQ(after->last_fault, std::nullopt);
}

// ---- Takes held with part of their transcript, and damaged ones ----

// A take held with a segment missing shows what its session transcribed so far, which can be
// copied or saved as a note of its own; the take stays held, and its own note, once the rest is
// done, holds everything.
TEST_F(RecoveryCommands, HeldTakeOffersWhatWasTranscribedWhileTheRestWaits) {
    // Two segments, of which only the first gets an answer. The retry fails as a whole, but the
    // text of 'A' stays with the session, and the rest of the test builds on it.
    lay_out(SESSION, TAKE, {{.marker = 'A'}, {.marker = 'B'}});
    relay.answer('A', ScriptedRelay::says("First half."));
    relay.answer('B', ScriptedRelay::fails(test::refused_error(Fault::QuotaExceeded)));
    ASSERT_FALSE(retry().has_value());
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 1U);
    // The partial text is kept apart from has_text, which stays false because the record itself
    // holds no transcript. The preview falls back to the partial text.
    EXPECT_EQ(listed[0].partial_text, "First half.");
    EXPECT_EQ(listed[0].preview, "First half.");
    EXPECT_FALSE(listed[0].has_text);
    EXPECT_TRUE(listed[0].can_retry);
    EXPECT_EQ(listed[0].session_id, SESSION);
    EXPECT_EQ(listed[0].damage, std::nullopt);

    // copy_session_text needs a clipboard, so the insertion services are registered before it is
    // called. The fake desktop lets the test read back what was copied.
    test::FakeClock clock;
    test::FakeSleeper sleeper(clock);
    auto desktop = std::make_shared<test::FakeDesktop>(clock);
    app.states().manage(
        std::make_shared<InsertionServices>(test::fake_services(desktop, clock, sleeper)));
    const CommandReply copied =
        test::call_command(table, app, "copy_session_text", Json{{"sessionId", SESSION}});
    ASSERT_TRUE(copied.ok) << copied.json;
    EXPECT_EQ(copied.json, "true");
    EXPECT_EQ(desktop->clipboard(), "First half.");

    const CommandReply saved =
        test::call_command(table, app, "save_session_text", Json{{"sessionId", SESSION}});
    ASSERT_TRUE(saved.ok) << saved.json;
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "First half.");
    // The note carries no recording id, so it does not pass for the take's own note, and the take
    // can still be finished later.
    EXPECT_EQ(notes()[0].recording_id, std::nullopt);
    EXPECT_EQ(app.events_named("note-added").size(), 1U);
    EXPECT_TRUE(session_on_disk(SESSION));
    EXPECT_EQ(read_pipeline_record(dir.path(), TAKE)->stage, PipelineStage::Failed);

    // Only 'B' gets a new answer, and the retry takes the text of 'A' from the session.
    relay.answer('B', ScriptedRelay::says("Second half."));
    const auto outcome = retry();
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(outcome->resumed_from, "assembled");
    ASSERT_EQ(notes().size(), 2U);
    // The two texts are joined with one space. The newest note comes first, so the complete one is
    // at index 0 and the partial one saved earlier is still there.
    EXPECT_EQ(notes()[0].transcription, "First half. Second half.");
    // One request for 'A' over both retries: a segment that has its text is not sent again.
    EXPECT_EQ(relay.asked('A'), 1U);
    // Its note is stored with every segment's text: the audio has done its work.
    EXPECT_FALSE(session_on_disk(SESSION));

    // The first id is refused for its form. The second is well formed, but the retry above deleted
    // its session, so there is no text left to copy or save.
    EXPECT_EQ(test::call_command(table, app, "copy_session_text", Json{{"sessionId", "../x"}}).json,
              R"x("Internal error: unknown recording session (malformed id)")x");
    EXPECT_EQ(
        test::call_command(table, app, "save_session_text", Json{{"sessionId", SESSION}}).json,
        fmt::format(R"("Internal error: session {} has no text to copy")", SESSION));
}

// A damaged session never offers a retry that would fail: the row says what is wrong and where
// the files are, and retries only from the parked copy when there is one. A damaged session no
// record names is listed by itself.
TEST_F(RecoveryCommands, DamagedSessionsSayWhyAndWhereAndRetryOnlyWhatCanWork) {
    // Three damaged sessions: SESSION has an unreadable description and no other copy,
    // PARKED_SESSION has a gap in its audio but a parked copy, and LONE_SESSION is named by no
    // record.
    constexpr std::string_view PARKED_SESSION = "7e6d5c4b-3a29-4817-8f6e-5d4c3b2a1908";
    constexpr std::string_view PARKED_TAKE = "2a3b4c5d-6e7f-4081-9a2b-3c4d5e6f7a8b";
    constexpr std::string_view LONE_SESSION = "8f7e6d5c-4b3a-4291-8a7f-6e5d4c3b2a19";
    lay_out(SESSION, TAKE, {{.marker = 'A'}}, "2026-03-02T10:00:00+00:00");
    // Rows are sorted by the start time in the record, so it is set here to match the session and
    // fix the order of the rows.
    update_pipeline_record_or_log(
        dir.path(), TAKE, [](PipelineRecord& r) { r.started_at = "2026-03-02T10:00:00+00:00"; });
    // A lone brace is not valid JSON, so the session's description cannot be parsed.
    test::write_bytes(session_dir(dir.path(), SESSION) / "session.json", "{");
    lay_out(PARKED_SESSION, PARKED_TAKE, {{.marker = 'A'}}, "2026-03-02T09:00:00+00:00");
    // The file is empty, and its presence is enough to say that audio was lost. Segments are
    // numbered from 0, while the message to the user counts parts from 1.
    test::write_bytes(session_dir(dir.path(), PARKED_SESSION) / segment_hole_file_name(0), "");
    ASSERT_TRUE(park_audio(dir.path(), PARKED_TAKE, encode_base64(std::string(2'000, 'P'))));
    // The parked file must be named in the record as well, since that name is what tells the
    // listing that there is audio besides the session.
    update_pipeline_record_or_log(dir.path(), PARKED_TAKE, [&](PipelineRecord& r) {
        r.started_at = "2026-03-02T09:00:00+00:00";
        r.audio_file = std::string(PARKED_TAKE) + ".audio";
    });
    lay_out(LONE_SESSION, std::nullopt, {{.marker = 'A'}});
    // Empties the audio file of a segment that was laid out with sound, and that mismatch is what
    // the damage text reports.
    test::write_bytes(session_dir(dir.path(), LONE_SESSION) / "000000.seg", "");

    const auto listed = rows();
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(listed[0].recording_id, TAKE);
    EXPECT_EQ(listed[0].damage, "the file that describes this recording cannot be read");
    EXPECT_EQ(listed[0].folder, session_dir(dir.path(), SESSION).string());
    EXPECT_FALSE(listed[0].can_retry);
    EXPECT_EQ(listed[1].recording_id, PARKED_TAKE);
    EXPECT_EQ(listed[1].damage,
              "part 1 of the recording: part of its audio could not be written to disk");
    EXPECT_TRUE(listed[1].can_retry);
    // No take belongs to this row, so its recording id is empty and only the session id identifies
    // it.
    EXPECT_EQ(listed[2].recording_id, "");
    EXPECT_EQ(listed[2].session_id, LONE_SESSION);
    EXPECT_EQ(listed[2].damage,
              "part 1 of the recording: its audio file is empty or gone, "
              "although it was recorded with sound");
    EXPECT_EQ(listed[2].folder, session_dir(dir.path(), LONE_SESSION).string());
    EXPECT_FALSE(listed[2].can_retry);
    EXPECT_TRUE(listed[2].has_audio);

    // Only the parked audio has a scripted answer, so the retry can succeed only by using it.
    relay.answer('P', ScriptedRelay::says("From the parked copy."));
    const auto outcome = retry(PARKED_TAKE);
    ASSERT_TRUE(outcome.has_value()) << sentence(outcome);
    EXPECT_EQ(outcome->resumed_from, "transcribed");
    // The audio of the damaged session is not sent at all, because its transcript would have a
    // gap.
    EXPECT_EQ(relay.asked('A'), 0U);
    ASSERT_EQ(notes().size(), 1U);
    EXPECT_EQ(notes()[0].transcription, "From the parked copy.");
}

// ---- Discard ----

TEST_F(RecoveryCommands, DiscardRemovesEntrySessionRecordAndParkedAudioButNotTheNote) {
    // Sets up everything that can belong to one take: a session, a record, parked audio, a held
    // entry and a note. All but the note must be gone afterwards.
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    // The audio name in the record is not the name of the parked file. The file is still deleted
    // below, so a discard finds it by the take's id.
    update_pipeline_record_or_log(dir.path(), TAKE, [](PipelineRecord& r) {
        r.note_id = "note-1";
        r.audio_file = "x";
    });
    ASSERT_TRUE(park_audio(dir.path(), TAKE, "UEFSS0VE"));
    add_note("note-1", "Kept.");
    hold_pending_recording(app, SESSION, PENDING_ERROR, "held", std::nullopt, false);

    const CommandReply reply =
        test::call_command(table, app, "discard_recording", Json{{"recordingId", TAKE}});
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, "null");
    EXPECT_FALSE(entry(SESSION).has_value());
    EXPECT_FALSE(session_on_disk(SESSION));
    EXPECT_FALSE(read_pipeline_record(dir.path(), TAKE).has_value());
    EXPECT_FALSE(std::filesystem::exists(*parked_audio_path(dir.path(), TAKE)));
    EXPECT_EQ(notes().size(), 1U);

    // Nothing left to discard is no failure; a malformed id is.
    EXPECT_TRUE(discard_recording(app, *state, *seg, TAKE).has_value());
    const CommandReply malformed =
        test::call_command(table, app, "discard_recording", Json{{"recordingId", "a/b"}});
    EXPECT_FALSE(malformed.ok);
    EXPECT_EQ(test::reply_value(malformed), "Internal error: malformed recording id");
}

// The session has to be deleted before its record. In the other order, a failure halfway would
// leave a session that no record names.
TEST_F(RecoveryCommands, DiscardThatCannotDeleteTheSessionKeepsTheRecordForAnotherTry) {
    lay_out(SESSION, TAKE, {{.marker = 'A'}});
    try {
        // The exception leaves the block while the guard is held, which marks the session lock as
        // poisoned. The discard needs that lock to delete the session, so it fails.
        auto poisoned = seg->sessions.lock_unchecked();
        throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(discard_recording(app, *state, *seg, TAKE).has_value());
    EXPECT_TRUE(session_on_disk(SESSION));
    const auto record = read_pipeline_record(dir.path(), TAKE);
    ASSERT_TRUE(record.has_value());
    // The record still names its session, so a later discard can find both, and the take stays in
    // the list until then.
    EXPECT_EQ(record->session_id, SESSION);
    EXPECT_EQ(rows().size(), 1U);
}

// ---- Disclosure ----

TEST_F(RecoveryCommands, LogStatusListsWhatLeavesTheMachineInADefaultBuild) {
    // The whole reply is compared as text, so a change to what the user is told about data leaving
    // the machine has to be made here too. The alerts have an enabled value of their own, separate
    // from the one at the top level.
    const CommandReply reply =
        test::call_command(table, app, "recovery_log_status", Json::object());
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(
        reply.json,
        R"json({"alerts":{"enabled":true,"neverSends":["the audio",)json"
        R"json("the transcript, or any part of it","the contents of your notes"],)json"
        R"json("sends":["the kind of failure (a short code)",)json"
        R"json("the error message the transcription service returned",)json"
        R"json("which AI model was involved","the app version and operating system",)json"
        R"json("your signed-in account (taken from your sign-in token)"]},)json"
        R"json("enabled":false,"neverSends":["the audio",)json"
        R"json("the transcript, or any part of it","the contents of your notes"],)json"
        R"json("sends":["your email address (taken from your sign-in, not from this app)",)json"
        R"json("a recording id","when the recording started, and how long it ran",)json"
        R"json("how it ended, and a short code for why if it failed",)json"
        R"json("which transcription model ran","the app version and operating system"]})json");
}

}  // namespace
}  // namespace quillan
