#include "core/services/speech.h"

#include "core/language.h"
#include "core/platform/platform.h"
#include "core/services/base64.h"

#include "services_support.h"

#include <climits>
#include <cmath>
#include <functional>
#include <gmock/gmock.h>
#include <sndfile.h>

namespace tav::services {
namespace {

using test::GeminiStub;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a WAV header says, as libsndfile reports it. The zero defaults double as the result for a
// file that cannot be opened.
struct WavInfo {
    int rate = 0;
    int channels = 0;
    // Container and sample encoding combined in one value, so tests compare it with SF_FORMAT_WAV
    // | SF_FORMAT_PCM_16.
    int format = 0;
    // Samples per channel, so the length in seconds is frames / rate whatever the channel count.
    long long frames = 0;
};

// Opens the file only to have libsndfile fill in the header fields. A file that cannot be opened
// is recorded as a non-fatal failure and gives all zeros, so the calling test runs on and its own
// checks on rate or format fail too.
WavInfo wav_info(const std::filesystem::path& path) {
    // libsndfile requires the format field to be zero before a file is opened for reading; the
    // braces see to that.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return {};
    }
    sf_close(f);
    return {info.samplerate, info.channels, info.format, info.frames};
}

// Tabs, line breaks and Unicode spaces count as white space: each run becomes one space, and the
// ends are trimmed. Other control characters, vertical tab and form feed among them, vanish
// without leaving a space, so "vertical\x0Btab" closes up to "verticaltab". Text of white space
// alone becomes empty, while a leading dash and multi-byte characters pass through.
TEST(SpeechText, SanitizeCleansControlsBackquotesAndWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    // Two inputs are spelled oddly for the compiler's sake. The NUL is appended as its own string
    // because a literal converted to std::string ends at the first NUL, and "feed" is a separate
    // literal because its letters are hex digits that \x0C would otherwise swallow.
    const Case cases[] = {
        {"Line one\nline\ttwo\r\nthree", "Line one line two three"},
        {"It`s a `quote`", "It's a 'quote'"},
        {std::string("bell\x07 and\x01nul") + std::string(1, '\0') + "end\x7f", "bell andnulend"},
        {"  \xC2\xA0 no-break\xC2\xA0space \xE3\x80\x80 ideographic  ",
         "no-break space ideographic"},
        {"vertical\x0Btab\x0C"
         "feed",
         "verticaltabfeed"},
        {"-starts with a dash", "-starts with a dash"},
        {"\xE2\x80\x83\xE2\x80\xA8", ""},
        {"caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_tts_text(c.in), c.out) << c.in;
    }
}

// The sentence form "retry in" takes precedence over the retryDelay field even when it comes
// later: with 2s in the field and 9s in the sentence the answer is 9. A delay of zero is a real
// answer, distinct from nullopt, which stands for no readable number.
TEST(SpeechText, ParseRetryDelay) {
    struct Case {
        const char* message;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"429 RESOURCE_EXHAUSTED. Please retry in 7.5s.", 7.5},
        {"{'retryDelay': '13s'}", 13.0},
        {"details: retryDelay: 40s", 40.0},
        {"HTTP 429 (retryDelay: 2s) Please retry in 9s", 9.0},
        {"retryDelay:'0s'", 0.0},
        {"Please retry in 1.2.3s", std::nullopt},
        {"Please retry in .s", std::nullopt},
        {"Please retry soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_retry_delay(c.message), c.seconds) << c.message;
    }
}

// The pattern matcher once recursed per character, and a long run of digits or spaces in a reply
// overflowed the stack.
TEST(SpeechText, ParseRetryDelayInHugeRepliesWithoutExhaustingTheStack) {
    // A million characters make any recursion per character fail visibly. As leading zeros they do
    // not change the value, so the first case still reads 7; after a 1 they make a number too
    // large for a double, which gives nullopt, not infinity.
    const std::string run(1000000, '0');
    const std::string spaces(1000000, ' ');
    // A "retry in" with no number after it is passed over and the search goes on, hence 2.5. One
    // followed by a malformed number ends the search, so 1.2.3s gives nullopt and the later 4s is
    // not used.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"Please retry in " + run + "7s.", 7.0},
        {"Please retry in " + run + "7", std::nullopt},
        {"retry in 1" + run + "s", std::nullopt}, // beyond any double
        {"retryDelay:" + spaces + "'13s'", 13.0},
        {"retryDelay:" + spaces, std::nullopt},
        {spaces + "retry in " + spaces + "retry in 2.5s", 2.5},
        {"retry in 1.2.3s then retryDelay: 4s", std::nullopt}, // the first mention decides
    };
    for (const auto& [message, seconds] : cases) {
        // Only the start of the message is printed, since a failure would otherwise dump a million
        // characters.
        EXPECT_EQ(parse_retry_delay(message), seconds) << message.substr(0, 40);
    }
}

// A missing or unreadable rate falls back to 24000, but a readable one is returned even if
// useless: 0 stays 0 and an overflowing number saturates at LLONG_MAX. Synthesis can then reject
// such a rate instead of playing audio at a guessed speed. When the parameter is repeated the last
// one counts, so 8000 followed by 22050 gives 22050.
TEST(SpeechText, SampleRateFromMime) {
    struct Case {
        const char* mime;
        long long rate;
    };
    const Case cases[] = {
        {"audio/L16;codec=pcm;rate=24000", 24000},
        {"audio/L16;codec=pcm;rate=48000", 48000},
        {"audio/L16", 24000},
        {"audio/L16; rate= 16000 ", 16000},
        {"audio/L16;rate=fast", 24000},
        {"audio/L16;rate=8000;rate=22050", 22050},
        {"audio/L16;rate=0", 0},
        {"audio/L16;rate=+44100", 44100},
        {"audio/pcm;Rate=\"22050\"", 22050},
        {"audio/pcm;samplerate=16000;bitrate=256", 24000}, // other parameters are not the rate
        {"audio/pcm;rate=99999999999999999999", LLONG_MAX},
        {"", 24000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sample_rate_from_mime(c.mime), c.rate) << c.mime;
    }
}

// Each part is cut at the best break that fits: a sentence end, else a clause mark, else a space,
// else mid-word at the limit. With limit 10, "A b. C d." (9 characters) is taken first; the rest
// has no stop within reach, so it breaks at the last space that fits, giving "E f g h i" and "j
// k.". A closing quote stays with its sentence, and the spaces at a cut are dropped.
TEST(SpeechText, LongInputIsSplitAtSentencesThenClausesThenSpaces) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"", 20, {}},
        {"Short enough.", 20, {"Short enough."}},
        {"Exactly twenty chars", 20, {"Exactly twenty chars"}},
        {"One two. Three four five six. Seven.",
         20,
         {"One two.", "Three four five six.", "Seven."}},
        // The latest sentence end that fits wins over an earlier one.
        {"A b. C d. E f g h i j k.", 10, {"A b. C d.", "E f g h i", "j k."}},
        {"He said \"go.\" Then left.", 16, {"He said \"go.\"", "Then left."}},
        {"No stop here, only a comma then words",
         20,
         {"No stop here,", "only a comma then", "words"}},
        {"abcdefghijklmnopqrstuvwxyz", 10, {"abcdefghij", "klmnopqrst", "uvwxyz"}},
        // Characters, not bytes; full-width stops end sentences without a space.
        {"\xC3\xA9\xC3\xA9\xC3\xA9 \xC3\xA9\xC3\xA9\xC3\xA9",
         4,
         {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9\xC3\xA9"}},
        {"\xE7\x8C\xAB\xE3\x80\x82\xE7\x8A\xAC\xE3\x80\x82\xE9\xB3\xA5",
         4,
         {"\xE7\x8C\xAB\xE3\x80\x82\xE7\x8A\xAC\xE3\x80\x82", "\xE9\xB3\xA5"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_speech_input(c.text, c.limit), c.parts) << c.text;
    }
    // The table passes its own small limits, so the real limit is pinned here on its own.
    EXPECT_EQ(kSpeechInputChars, 4096u);
}

// Rejects what lenient decoders let through: missing, misplaced or surplus padding, white space, a
// trailing newline and the URL-safe characters - and _. Empty input decodes to an empty string,
// not nullopt, which lets synthesis report "no audio" separately from "not valid base64".
TEST(SpeechText, StrictBase64) {
    EXPECT_EQ(decode_base64_strict("aGVsbG8="), "hello");
    EXPECT_EQ(decode_base64_strict("aGk="), "hi");
    EXPECT_EQ(decode_base64_strict("aGV5"), "hey");
    EXPECT_EQ(decode_base64_strict(""), "");
    for (const char* bad :
         {"aGVsbG8", "aGVs bG8=", "aG=sbG8=", "aGVsbG8==", "a===", "aGV-", "aGV_", "aGk=\n"}) {
        EXPECT_EQ(decode_base64_strict(bad), std::nullopt) << bad;
    }
}

// The flag keeps only voices with an English locale. A line whose code is not in the xx_YY form
// still counts as a voice in the full list, but the code stays in its name ("Oddity en-GB") and
// the English filter drops it. Lines without a name are skipped, and repeated names are kept.
TEST(SpeechVoices, ParseVoiceList) {
    const std::vector<std::string> lines = {
        "Bad News              en_US    # Hello! My name is Bad News.",
        "",
        "Eddy (English (US))   en_US    # Hello! My name is Eddy.",
        "Amelie                fr_CA    # Bonjour, je m'appelle Amelie.",
        "Oddity                en-GB    # not a code of the two-letter form",
        "Hashonly # no code",
        "   # nameless",
        "Bad News              en_US    # duplicate kept",
    };
    EXPECT_THAT(parse_voice_list(lines, true),
                ElementsAre("Bad News", "Eddy (English (US))", "Bad News"));
    EXPECT_THAT(parse_voice_list(lines, false),
                ElementsAre("Bad News", "Eddy (English (US))", "Amelie", "Oddity en-GB", "Hashonly",
                            "Bad News"));
}

// The language's standard locale is moved to the front, so fr_FR precedes fr_BE although it is
// listed after it. Unlike the plain voice list, repeated names appear once and a line without a
// locale code is left out, whatever language its name mentions.
TEST(SpeechVoices, LanguageVoicesPutTheStandardLocaleFirst) {
    const std::vector<std::string> lines = {
        "French (Belgium) fr_BE # Hello, my name is French (Belgium).",
        "German de_DE # Hello, my name is German.",
        "French (France) fr_FR # Hello, my name is French (France).",
        "Chinese (Mandarin) zh_CN # Hello, my name is Chinese (Mandarin).",
        "French (France) fr_FR # listed twice",
        "Hakka Chinese # no code",
    };
    EXPECT_THAT(parse_language_voices(lines, "fr"),
                ElementsAre("French (France)", "French (Belgium)"));
    EXPECT_THAT(parse_language_voices(lines, "de"), ElementsAre("German"));
    EXPECT_THAT(parse_language_voices(lines, "zh"), ElementsAre("Chinese (Mandarin)"));
    EXPECT_TRUE(parse_language_voices(lines, "en").empty());
    EXPECT_TRUE(parse_language_voices(lines, "xx").empty());

    // The preferred voice wins if it is in the list; otherwise the first voice is taken, which
    // makes the order checked above matter. With no voices at all the preferred name comes back
    // unchanged.
    EXPECT_EQ(voice_for_language({"German", "German 2"}, "German 2"), "German 2");
    EXPECT_EQ(voice_for_language({"German", "German 2"}, "English (America)"), "German");
    EXPECT_EQ(voice_for_language({}, "English (America)"), "English (America)");
}

// A voice without a sample and names that are not plain file names both give nullopt, so callers
// must be ready for a voice that has no sample.
TEST(SpeechVoices, SamplePathOnlyForShippedPlainNames) {
    EXPECT_EQ(voice_sample_path("NoSuchVoice"), std::nullopt);
    EXPECT_EQ(voice_sample_path("../../etc/passwd"), std::nullopt);
    EXPECT_EQ(voice_sample_path(""), std::nullopt);
    EXPECT_EQ(voice_sample_path(".."), std::nullopt);
}

using GeminiSpeech = test::StubTest;

TEST_F(GeminiSpeech, DefaultReplyBecomesA24kHzMonoWavMeasuredToTheMillisecond) {
    test::TempDir dir;
    const TTSResult r = synthesize_gemini("Five words\tare\nspoken `here`",
                                          dir.path() / "tts_clips", "tts_img0007.wav");
    EXPECT_EQ(r.wav_path, dir.path() / "tts_clips" / "tts_img0007.wav");
    EXPECT_EQ(r.description_text, "Five words are spoken 'here'");
    const WavInfo info = wav_info(r.wav_path);
    EXPECT_EQ(info.rate, 24000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.frames, 5 * 24000 * 3 / 10);
    EXPECT_EQ(r.duration_ms, 1500);

    const auto req = stub->requests().at(0);
    EXPECT_EQ(req.kind, GeminiStub::Kind::Speech);
    EXPECT_EQ(req.prompt, "Five words are spoken 'here'");
    EXPECT_EQ(req.voice, "Kore");
    EXPECT_EQ(req.model, config::get_string("GEMINI_TTS_MODEL"));
    test::expect_no_key_in(dir.path());
}

// The rate decides the length as well as the header. Two words at 0.3 seconds each last 600 ms at
// 48000 Hz. The fixed 48000 bytes below are 24000 16-bit samples: 1000 ms at 24000 Hz, but 1500 ms
// at 16000 Hz.
TEST_F(GeminiSpeech, RateNamedByTheMimeTypeIsTheWavRate) {
    test::TempDir dir;
    stub->set_speech_reply({"audio/L16;codec=pcm;rate=48000", std::nullopt, std::nullopt, false});
    TTSResult r = synthesize_gemini("one two", dir.path(), "a.wav", std::string("Puck"),
                                    std::string("gemini-test-tts"));
    EXPECT_EQ(wav_info(r.wav_path).rate, 48000);
    EXPECT_EQ(r.duration_ms, 600);
    EXPECT_EQ(stub->requests().back().voice, "Puck");
    EXPECT_EQ(stub->requests().back().model, "gemini-test-tts");

    // A MIME type without a rate means 24000 Hz; here the stand-in's bytes stay the same.
    const std::string pcm(48000, '\0');
    stub->set_speech_reply({"audio/L16", pcm, std::nullopt, false});
    r = synthesize_gemini("x", dir.path(), "b.wav");
    EXPECT_EQ(wav_info(r.wav_path).rate, 24000);
    EXPECT_EQ(r.duration_ms, 1000);

    stub->set_speech_reply({"audio/pcm;rate=16000", pcm, std::nullopt, false});
    r = synthesize_gemini("x", dir.path(), "c.wav");
    EXPECT_EQ(wav_info(r.wav_path).rate, 16000);
    EXPECT_EQ(r.duration_ms, 1500);
    test::expect_no_key_in(dir.path());
}

// A reply is checked in full before anything touches the disk, so a failure leaves not even the
// output folder. The type is judged apart from the rate: an empty MIME type would yield the
// default 24000, yet is refused because it does not name 16-bit PCM.
TEST_F(GeminiSpeech, RepliesThatAreNotUsablePcmFailAndWriteNothing) {
    struct Case {
        const char* what;
        GeminiStub::SpeechReply reply;
        std::string error;
    };
    // The explicit length keeps the zero bytes; from the literal alone the string would end after
    // four.
    const std::string mp3("\xFF\xFB\x90\x64\x00\x00\x00\x00", 8);
    const Case cases[] = {
        {"rate=0",
         {"audio/L16;codec=pcm;rate=0", std::nullopt, std::nullopt, false},
         "unusable sample rate"},
        {"rate too high",
         {"audio/L16;rate=192000", std::nullopt, std::nullopt, false},
         "unusable sample rate"},
        {"mp3", {"audio/mpeg", mp3, std::nullopt, false}, "which is not 16-bit PCM"},
        {"no mime", {"", std::string(100, '\0'), std::nullopt, false}, "which is not 16-bit PCM"},
        {"odd bytes",
         {"audio/L16;rate=24000", std::string(101, '\0'), std::nullopt, false},
         "odd number of audio bytes"},
        {"bad base64",
         {"audio/L16;rate=24000", std::nullopt, std::string("AAAA$$$$"), false},
         "not valid base64"},
        {"no bytes",
         {"audio/L16;rate=24000", std::nullopt, std::string(), false},
         "Gemini TTS returned no audio (possibly content-filtered)."},
        {"text part",
         {"audio/L16;rate=24000", std::nullopt, std::nullopt, true},
         "Gemini TTS returned no audio (possibly content-filtered)."},
    };
    // Each case gets a fresh folder, so a file left by one cannot hide or cause a failure in the
    // next.
    for (const auto& c : cases) {
        test::TempDir dir;
        stub->set_speech_reply(c.reply);
        try {
            synthesize_gemini("Hello there", dir.path() / "out", "t.wav");
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "out")) << c.what;
    }
}

TEST_F(GeminiSpeech, EmptyReplyFailsAsContentFilteredAndWritesNoFile) {
    test::TempDir dir;
    stub->fail_next(GeminiStub::Fault::Empty);
    try {
        synthesize_gemini("Hello", dir.path(), "t.wav");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Gemini TTS returned no audio (possibly content-filtered).");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // One request only: an empty reply is final and is not retried.
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 1);
}

// The wait is the hinted delay plus half a second: 7.5 + 0.5 = 8. The second request succeeds,
// because a single fault was queued.
TEST_F(GeminiSpeech, RetryInSevenAndAHalfSecondsWaitsEight) {
    test::TempDir dir;
    stub->fail_next(GeminiStub::Fault::RateLimited);
    const TTSResult r = synthesize_gemini("Hello", dir.path(), "t.wav");
    EXPECT_THAT(pauses(), ElementsAre(8.0));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 2);
    EXPECT_TRUE(std::filesystem::exists(r.wav_path));
}

TEST_F(GeminiSpeech, RetryDelayIsCappedAtThirtySeconds) {
    test::TempDir dir;
    // The empty message leaves the retryDelay field as the only hint. The cap holds for the whole
    // wait, so 40s gives 30.0 and not 30.5.
    stub->set_rate_limit("", std::string("40s"));
    stub->fail_next(GeminiStub::Fault::RateLimited);
    synthesize_gemini("Hello", dir.path(), "t.wav");
    EXPECT_THAT(pauses(), ElementsAre(30.0));
}

// Without a hint the wait doubles from 2 seconds, with the same half second added: 2.5, 4.5, 8.5,
// 16.5. A pause follows each of the four attempts, the last included, before the error is raised,
// so giving up takes 32 seconds in real use.
TEST_F(GeminiSpeech, WithoutAHintWaitsGrowAndFourRateLimitsFail) {
    test::TempDir dir;
    stub->set_rate_limit("", std::nullopt);
    stub->fail_next(GeminiStub::Fault::RateLimited, 4);
    try {
        synthesize_gemini("Hello", dir.path(), "t.wav");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), StartsWith("Gemini TTS rate-limited after retries: Gemini API "
                                         "error: HTTP 429 RESOURCE_EXHAUSTED"));
    }
    EXPECT_THAT(pauses(), ElementsAre(2.5, 4.5, 8.5, 16.5));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 4);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Only rate limits are retried. The count of 2 is one request for each fault, and the empty pause
// log shows that neither was waited on.
TEST_F(GeminiSpeech, OtherFailuresAreRaisedAtOnce) {
    test::TempDir dir;
    stub->fail_next(GeminiStub::Fault::ServerError);
    EXPECT_THAT([&] { synthesize_gemini("Hello", dir.path(), "t.wav"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("HTTP 500 INTERNAL")));
    stub->fail_next(GeminiStub::Fault::WrongKey);
    EXPECT_THAT([&] { synthesize_gemini("Hello", dir.path(), "t.wav"); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("API key not valid")));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 2);
    EXPECT_TRUE(pauses().empty());
}

TEST_F(GeminiSpeech, NoStoredKeyFailsWithTheDescribersMessage) {
    test::TempDir dir;
    // Replaces the key that the fixture cached. The client is still configured with it, so the
    // failure shows that the stored key is looked up on each synthesis, before any request goes
    // out.
    set_api_key_cache_for_tests(std::nullopt);
    EXPECT_THAT([&] { synthesize_gemini("Hello", dir.path(), "t.wav"); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(
                    "No Gemini API key found. Configure it in the GUI settings panel.")));
    EXPECT_TRUE(stub->requests().empty());
}

// The first call takes the engine from TTS_ENGINE and the default file name; the second names
// engine, file and model itself, and its model must reach the request.
TEST_F(GeminiSpeech, SynthesizeChoosesGeminiByEngineKey) {
    test::TempDir dir;
    config::set("TTS_ENGINE", "gemini");
    synthesize("Hello", dir.path());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "tts_output.wav"));
    synthesize("Hello", dir.path(), "g.wav", std::nullopt, tav::project::SpeechEngine::Gemini,
               std::string("gemini-test-tts"));
    EXPECT_EQ(stub->requests().back().model, "gemini-test-tts");
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 2);
}

// Lengths of the same text at 100 %, 80 % and 125 % through `speak`.
void expect_pace_scales_length(const std::function<TTSResult(const std::string&, int)>& speak,
                               const char* engine) {
    const double normal = static_cast<double>(speak("normal.wav", 100).duration_ms);
    // Guards the division below and keeps millisecond rounding small against the length. A fatal
    // assertion leaves only this helper, so the calling test goes on.
    ASSERT_GT(normal, 1000) << engine;
    // Length goes with the inverse of the pace: 100 / 80 = 1.25 and 100 / 125 = 0.8.
    const struct {
        int rate;
        double factor;
    } cases[] = {{80, 1.25}, {125, 0.8}};
    for (const auto& c : cases) {
        const double length = static_cast<double>(
            speak("rate" + std::to_string(c.rate) + ".wav", c.rate).duration_ms);
        // The tolerance is 3 % of the factor itself, so 1.25 may be off by 0.0375 and 0.8 by
        // 0.024.
        EXPECT_NEAR(length / normal, c.factor, c.factor * 0.03)
            << engine << " at " << c.rate << "%: " << length << " ms against " << normal;
    }
}

// The twelve words come back as 3600 ms, so the takes should last about 4500 ms at 80 % and 2880
// ms at 125 %. The file names are made by the helper, which is where rate80.wav comes from.
TEST_F(GeminiSpeech, APaceOtherThanNormalTimeStretchesTheReply) {
    test::TempDir dir;
    const std::string text = "A red bicycle leans against a stone wall beside a blue door.";
    expect_pace_scales_length(
        [&](const std::string& name, int rate) {
            return synthesize_gemini(text, dir.path(), name, std::nullopt, std::nullopt, rate);
        },
        "Gemini");
    // One request per take; the stretched take keeps the reply's sample rate and format.
    EXPECT_EQ(stub->count(GeminiStub::Kind::Speech), 3);
    const WavInfo info = wav_info(dir.path() / "rate80.wav");
    EXPECT_EQ(info.rate, 24000);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 1);
}

TEST(SystemVoice, APaceOtherThanNormalUsesTheEnginesRate) {
    config::reset_to_defaults();
    test::TempDir dir;
    const std::string text = "A red bicycle leans against a stone wall beside a blue door.";
    expect_pace_scales_length(
        [&](const std::string& name, int rate) {
            return synthesize_macos(text, dir.path(), name, std::nullopt, rate);
        },
        "system voice");
    // Without a pace of its own a take follows SPEECH_RATE.
    config::set("SPEECH_RATE", 125);
    // No pace is passed, so the setting has to supply it. The result is compared with a take given
    // 125 outright, not with a fixed length, because the length depends on the installed voice.
    const double set = static_cast<double>(synthesize(text, dir.path(), "setting.wav", std::nullopt,
                                                      tav::project::SpeechEngine::System)
                                               .duration_ms);
    EXPECT_NEAR(set,
                static_cast<double>(
                    synthesize_macos(text, dir.path(), "r.wav", std::nullopt, 125).duration_ms),
                5.0);
    config::reset_to_defaults();
}

// Checks the machine as much as the code: each language the program offers needs at least one
// installed voice. The first entry matters most, since it is the one used when the preferred voice
// does not speak the language.
TEST(SystemVoice, EveryOfferedLanguageHasAnInstalledVoice) {
    const std::vector<std::string> lines = platform::list_system_voices();
    for (const auto& l : language::languages()) {
        const auto voices = parse_language_voices(lines, std::string(l.code));
        EXPECT_FALSE(voices.empty()) << l.code;
    }
    EXPECT_EQ(parse_language_voices(lines, "de").front(), "German");
    EXPECT_EQ(parse_language_voices(lines, "en").front(), config::get_string("TTS_VOICE"));
    EXPECT_EQ(parse_language_voices(lines, "fr").front(), "French (France)");
}

TEST(SystemVoice, SpeaksDashLeadingAndMessyTextAs48kHz16BitWav) {
    config::reset_to_defaults();
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string text, spoken;
    };
    const Case cases[] = {
        {"dash", "-v is not an option here, it is the start of a sentence.",
         "-v is not an option here, it is the start of a sentence."},
        {"messy", "A first line\nand a\ttabbed `quoted` second\r\nline.",
         "A first line and a tabbed 'quoted' second line."},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "tts_img000" + std::to_string(++n) + ".wav";
        const TTSResult r = synthesize_macos(c.text, dir.path() / "clips", name);
        EXPECT_EQ(r.wav_path, dir.path() / "clips" / name);
        EXPECT_EQ(r.description_text, c.spoken) << c.what;
        const WavInfo info = wav_info(r.wav_path);
        EXPECT_EQ(info.rate, 48000) << c.what;
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16) << c.what;
        // The reported length must be the file's own length rounded to the nearest millisecond,
        // hence a tolerance of 0.5.
        const double measured_ms = static_cast<double>(info.frames) * 1000.0 / info.rate;
        EXPECT_LE(std::abs(measured_ms - static_cast<double>(r.duration_ms)), 0.5) << c.what;
        // A whole sentence takes seconds; an option taken for text would fail or say nothing.
        EXPECT_GT(r.duration_ms, 1500) << c.what;
    }
}

// An engine name that is not known, such as "festival", falls back to the system voice, and a
// model given along with it has no effect.
TEST(SystemVoice, AnyEngineKeyButGeminiUsesTheSystemVoice) {
    config::reset_to_defaults();
    test::TempDir dir;
    for (const std::string engine : {"macos", "festival"}) {
        const TTSResult r =
            synthesize("Hello.", dir.path(), engine + ".wav", std::nullopt,
                       tav::project::speech_engine(engine), std::string("ignored-model"));
        // The rate tells the engines apart: the system voice writes 48000 Hz, while Gemini's
        // default is 24000 Hz.
        EXPECT_EQ(wav_info(r.wav_path).rate, 48000) << engine;
    }
    config::set("TTS_ENGINE", "macos");
    EXPECT_EQ(wav_info(synthesize("Hello.", dir.path()).wav_path).rate, 48000);
    config::reset_to_defaults();
}

// Without an argument the list holds English voices only, so German and French names must be
// missing from it yet present in the full one.
TEST(SystemVoice, VoicesAreListedAndCheckedByPrefix) {
    config::reset_to_defaults();
    const std::vector<std::string> voices = list_voices();
    ASSERT_FALSE(voices.empty());
    EXPECT_NE(std::find(voices.begin(), voices.end(), config::get_string("TTS_VOICE")),
              voices.end());
    EXPECT_GE(list_voices(false).size(), voices.size());
    // Other languages are installed and listed, but only in the unfiltered list.
    const std::vector<std::string> all = list_voices(false);
    for (const std::string name : {"German", "French (France)"}) {
        EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
        EXPECT_EQ(std::find(voices.begin(), voices.end(), name), voices.end()) << name;
    }

    // With no name given, the configured TTS_VOICE is checked. A prefix is enough for a match, so
    // "English" finds a voice with a longer name, and a miss tells the user which command lists
    // the voices.
    const auto [available, message] = check_voice_available();
    EXPECT_TRUE(available);
    EXPECT_EQ(message, "Voice '" + config::get_string("TTS_VOICE") + "' is available.");
    const auto [prefix_found, prefix_message] = check_voice_available(std::string("English"));
    EXPECT_TRUE(prefix_found) << prefix_message;
    const auto [missing, missing_message] = check_voice_available(std::string("Nobody Here"));
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing_message, "Voice 'Nobody Here' is not installed. Available voices: run '" +
                                   platform::voice_list_command() + "'");
}

} // namespace
} // namespace tav::services
