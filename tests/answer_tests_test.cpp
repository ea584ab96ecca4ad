// The answer tests: what is kept, what is discarded and why, and the two answers that end as
// errors (empty, and wrong script for a Cyrillic language).
#include "domain/transcription/answer_tests.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/vocab/vocab_text.hpp"

namespace quillan {
namespace {

using Terms = std::vector<std::string>;

const Terms NO_TERMS;

Result<AnswerVerdict> run(std::string_view answer, std::string_view language = "en",
                          const Terms& terms = NO_TERMS, bool use_vocabulary = false) {
    return test_answer(
        answer,
        AnswerContext{.use_vocabulary = use_vocabulary, .terms = terms, .language = language});
}

std::optional<std::string> kept_text(const Result<AnswerVerdict>& verdict) {
    if (!verdict)
        return std::nullopt;
    if (const auto* kept = std::get_if<KeptAnswer>(&*verdict))
        return kept->text;
    return std::nullopt;
}

std::optional<DiscardReason> discard_reason(const Result<AnswerVerdict>& verdict) {
    if (!verdict)
        return std::nullopt;
    if (const auto* discarded = std::get_if<DiscardedAnswer>(&*verdict))
        return discarded->reason;
    return std::nullopt;
}

struct DiscardCase {
    std::string answer;
    DiscardReason reason;
};

TEST(AnswerTests, DiscardsNonSpeechRefusalsAndPromptEchoes) {
    const std::vector<DiscardCase> cases = {
        {"I'm sorry, but I can't transcribe audio files.", DiscardReason::Refusal},
        {"  As an AI, I am unable to process the audio.", DiscardReason::Refusal},
        {"I CANNOT listen to audio.", DiscardReason::Refusal},
        {"[Silence]", DiscardReason::NonSpeech},
        {"(music)", DiscardReason::NonSpeech},
        {"No speech.", DiscardReason::NonSpeech},
        {"Background noise", DiscardReason::NonSpeech},
        {"[ТИША]", DiscardReason::NonSpeech},
        {"00:00 - 00:05", DiscardReason::NonSpeech},
        {"[00:01.5, 00:02]", DiscardReason::NonSpeech},
        {"Mm", DiscardReason::NonSpeech},
        {"Ok", DiscardReason::NonSpeech},
        {"Hmm", DiscardReason::NonSpeech},
        {"Transcribe this recording.", DiscardReason::PromptEcho},
        {"transcribe this recording!!  ", DiscardReason::PromptEcho},
        {"Return only the spoken words verbatim. Always write numbers as digits.",
         DiscardReason::PromptEcho},
    };
    for (const auto& c : cases)
        EXPECT_EQ(discard_reason(run(c.answer)), c.reason) << c.answer;
}

TEST(AnswerTests, KeepsNearMisses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"I'm sorry I was late.", "I'm sorry I was late."},
        {"Sorry, I didn't catch that.", "Sorry, I didn't catch that."},
        {"Please transcribe audio for me, I cannot.", "Please transcribe audio for me, I cannot."},
        {"Silence is golden.", "Silence is golden."},
        {"The music was loud", "The music was loud"},
        {"Okay", "Okay"},
        {"Hm?", "Hm?"},
        {"Hmm.", "Hmm."},
        {"yes", "yes"},
        {"42", "42"},
        {"Meet at 10:30 today", "Meet at 10:30 today"},
        {"  Transcribe this recording. Hello there.  ", "Hello there."},
        {"Transcribe this recording, please and thank you.",
         "Transcribe this recording, please and thank you."},
    };
    for (const auto& [answer, text] : cases)
        EXPECT_EQ(kept_text(run(answer)), text) << answer;
}

TEST(AnswerTests, EchoFlagFollowsTheReason) {
    const Result<AnswerVerdict> echo = run("Transcribe this recording.");
    ASSERT_TRUE(echo.has_value());
    EXPECT_TRUE(std::get<DiscardedAnswer>(*echo).echo);
    const Result<AnswerVerdict> silence = run("[Silence]");
    ASSERT_TRUE(silence.has_value());
    EXPECT_FALSE(std::get<DiscardedAnswer>(*silence).echo);
    EXPECT_EQ(discard_reason_text(DiscardReason::VocabularyEcho), "vocabulary-echo");
    EXPECT_EQ(discard_reason_text(DiscardReason::NonSpeech), "non-speech");
}

TEST(AnswerTests, EmptyAnswerIsTheEmptyTranscriptionError) {
    for (const std::string answer : {"", " \n\t\u3000"}) {
        const Result<AnswerVerdict> verdict = run(answer);
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().kind(), AppError::Kind::Gemini);
        EXPECT_EQ(verdict.error().text(), "empty_transcription");
        EXPECT_EQ(fault_of(verdict.error()), Fault::EmptyTranscription);
    }
}

Terms ten_terms() {
    return parse_vocabulary(
        "Grafana, Postgres, Kubernetes, Redis, Kafka, Nginx, Terraform, "
        "Ansible, Jenkins, Prometheus");
}

TEST(AnswerTests, VocabularyEchoNeedsThresholdOfDistinctTerms) {
    const Terms ten = ten_terms();
    const Terms four = parse_vocabulary("Grafana, Postgres, Kubernetes, Redis");
    const Terms three = parse_vocabulary("Grafana, Postgres, Kubernetes");
    const std::string six = "Grafana, Postgres, Kubernetes, Redis, Kafka and Nginx.";
    const std::string five = "Grafana, Postgres, Kubernetes, Redis and Kafka.";
    const std::string all_four = "Grafana, Postgres, Kubernetes and Redis.";

    EXPECT_EQ(discard_reason(run(six, "en", ten, true)), DiscardReason::VocabularyEcho);
    EXPECT_EQ(kept_text(run(five, "en", ten, true)), five);
    EXPECT_EQ(discard_reason(run(all_four, "en", four, true)), DiscardReason::VocabularyEcho);
    EXPECT_EQ(kept_text(run("Grafana, Postgres and Kubernetes.", "en", three, true)),
              "Grafana, Postgres and Kubernetes.");
    // Without the vocabulary flag the test is off.
    EXPECT_EQ(kept_text(run(six, "en", ten, false)), six);
}

TEST(AnswerTests, InventedVocabularyTailIsCutOff) {
    const Terms ten = ten_terms();
    const auto verdict =
        run("We restarted the cache. Grafana, Postgres, Kubernetes, Redis, Kafka and Nginx.", "en",
            ten, true);
    EXPECT_EQ(kept_text(verdict), "We restarted the cache.");
    // A sentence that uses the terms in speech is not a list of them.
    const std::string spoken = "Grafana, Postgres, Kubernetes, Redis, Kafka and Nginx are down.";
    EXPECT_EQ(kept_text(run(spoken, "en", ten, true)), spoken);
}

TEST(AnswerTests, CyrillicLanguageRejectsLatinAnswers) {
    const Result<AnswerVerdict> wrong = run("Hello, how are you today?", "uk");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind(), AppError::Kind::UnreliableTranscript);
    EXPECT_EQ(user_sentence(wrong.error()), WRONG_LANGUAGE_SENTENCE);
    EXPECT_EQ(fault_of(wrong.error()), Fault::TranscriptionUnreliable);

    const std::vector<std::pair<std::string, std::string>> kept = {
        {"Hi there", "uk"},                   // 7 letters are not enough
        {"Hello, how are you today?", "en"},  // no test for other languages
        {"Hello, how are you today?", ""},
        {"Привіт, як справи? Zoom", "uk"},
        {"Ну привет, it's me", "ru"},  // 9 Cyrillic of 15 letters
    };
    for (const auto& [answer, language] : kept)
        EXPECT_EQ(kept_text(run(answer, language)), answer) << answer << " / " << language;
    // One Cyrillic letter in 8 is still below a fifth.
    EXPECT_FALSE(run("Я abcdefg", "bg").has_value());
}

TEST(RefusalWords, OpeningsAndAudioWords) {
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        {"  I'M SORRY, I cannot do that", true, false},
        {"Unfortunately, I cannot transcribe this.", true, true},
        {"I am just a language model and can't play the audio", true, true},
        {"Sorry I can't", false, false},
        {"We cannot transcribe it", false, false},
        {"", false, false},
    };
    for (const auto& [text, opening, audio] : cases) {
        EXPECT_EQ(starts_like_refusal(text), opening) << text;
        EXPECT_EQ(is_audio_refusal(text), audio) << text;
    }
}

TEST(CyrillicShare, CountsLettersOnly) {
    EXPECT_DOUBLE_EQ(cyrillic_share(""), 0.0);
    EXPECT_DOUBLE_EQ(cyrillic_share("123 !?"), 0.0);
    EXPECT_DOUBLE_EQ(cyrillic_share("Да, 42"), 1.0);
    EXPECT_DOUBLE_EQ(cyrillic_share("Да no"), 0.5);
    EXPECT_DOUBLE_EQ(cyrillic_share("日本 Ян"), 0.5);
}

}  // namespace
}  // namespace quillan
