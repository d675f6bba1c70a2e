#include "core/services/openai.h"

#include "../pipeline/pipeline_fixtures.h"
#include "core/config.h"
#include "core/pipeline/analyze.h"
#include "core/project/document.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"
#include "core/services/speech.h"
#include "core/services/vision.h"
#include "support/openai_stub.h"
#include "support/temp_dir.h"

#include <future>
#include <gmock/gmock.h>
#include <sndfile.h>

namespace tav::services {
namespace {

namespace fs = std::filesystem;
using test::OpenAIStub;
using ::testing::HasSubstr;

const std::string kToken = "tavelorin-server-token-not-real-3Rk8";

TEST(ServerAddress, PlainHttpOnlyToThisComputerOrAPrivateNumber) {
    // origin and loopback are read only for accepted addresses; in the rejected rows they are
    // placeholders.
    struct Case {
        std::string url;
        bool accepted;
        std::string origin;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:11434/v1/", true, "http://127.0.0.1:11434", true},
        {"http://localhost:8080/v1", true, "http://localhost:8080", true},
        {"http://[::1]:8000/v1", true, "http://[::1]:8000", true},
        {"http://192.168.1.20:8080/v1", true, "http://192.168.1.20:8080", false},
        {"http://10.0.0.5/v1", true, "http://10.0.0.5:80", false},
        {"http://172.20.1.1:1234/v1", true, "http://172.20.1.1:1234", false},
        {"http://[fd00::7]:8000/v1", true, "http://[fd00::7]:8000", false},
        {"HTTPS://Models.Example.org/v1", true, "https://models.example.org:443", false},
        {"http://172.32.0.1/v1", false, "", false}, // just outside 172.16/12
        {"http://8.8.8.8/v1", false, "", false},
        {"http://gpu-box.lan:8080/v1", false, "", false}, // a name could lead anywhere
        {"ftp://127.0.0.1/v1", false, "", false},
        {"http://user:pw@127.0.0.1/v1", false, "", false},
        {"http://127.0.0.1/v1?key=1", false, "", false},
        {"not an address", false, "", false},
        {"   ", false, "", false},
    };
    for (const auto& c : cases) {
        if (!c.accepted) {
            EXPECT_THROW(check_server_url(c.url, "description server"), std::invalid_argument)
                << c.url;
            continue;
        }
        const ServerAddress a = check_server_url(c.url, "description server");
        EXPECT_EQ(a.origin, c.origin) << c.url;
        EXPECT_EQ(a.loopback, c.loopback) << c.url;
        // The base address never ends in a slash, even when the given one does, as in the first
        // row.
        EXPECT_EQ(a.base.back() != '/', true) << c.url;
        EXPECT_EQ(token_may_travel(a), a.tls || a.loopback) << c.url;
    }
    // The table has already shown that this address throws. Here only the words matter: they must
    // tell the user what to do instead.
    try {
        check_server_url("http://8.8.8.8/v1", "description server");
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("Use https://"));
    }
}

// Settings aimed at the stand-in, pauses recorded, and no Gemini key anywhere.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::reset_to_defaults();
        set_api_key_cache_for_tests(std::nullopt);
        clear_server_token_cache_for_tests();
        config::set("DESCRIPTION_PROVIDER", "openai");
        config::set("DESCRIPTION_SERVER_MODEL", "vision-model");
        config::set("SPEECH_SERVER_VOICE", "nova");
        // Retries log their pause instead of sleeping, which keeps the tests quick and lets them
        // compare the exact lengths. The lock is needed because describe_image also runs on
        // another thread in the cancel test.
        set_pause_function([this](double s) {
            std::lock_guard lock(pause_mutex);
            pause_log.push_back(s);
        });
    }
    void TearDown() override {
        // The pause function holds a pointer to this fixture, so it must be taken out before the
        // fixture is destroyed.
        set_pause_function({});
        set_watchdog_seconds_for_tests(std::nullopt);
        set_api_key_cache_for_tests(std::nullopt, false);
        clear_server_token_cache_for_tests();
        config::reset_to_defaults();
    }
    // Starts the stand-in (with a token it asks for) and points both servers at it.
    OpenAIStub& start(std::optional<std::string> token = std::nullopt) {
        stub = std::make_unique<OpenAIStub>(token);
        config::set("DESCRIPTION_SERVER_URL", stub->base_url());
        config::set("SPEECH_SERVER_URL", stub->base_url());
        set_server_token_cache_for_tests(check_server_url(stub->base_url(), "").origin, token);
        return *stub;
    }
    std::vector<double> pauses() {
        std::lock_guard lock(pause_mutex);
        return pause_log;
    }
    static vips::VImage picture(int w, int h) {
        // The three numbers become the three bands of a single-colour image of the given size, and
        // the cast makes the samples 8-bit.
        return vips::VImage::black(w, h).new_from_image({90, 140, 200}).cast(VIPS_FORMAT_UCHAR);
    }

    std::unique_ptr<OpenAIStub> stub;
    std::mutex pause_mutex;
    std::vector<double> pause_log;
};

TEST_F(ServerTest, DescribesWithTheSamePromptAndPictureAsGeminiAndSendsTheToken) {
    auto& s = start(kToken);
    const DescriptionStyle style{"de", "brief"};
    const std::string text =
        describe_image(picture(2048, 1024), std::nullopt, std::string("Name the boat."),
                       std::string("A boat."), style);
    EXPECT_EQ(text, "A stand-in description of a 1024x512 picture.");
    const auto requests = s.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.shape_error, "");
    EXPECT_EQ(r.model, "vision-model");
    // The expected prompt is built by the function that builds Gemini's prompt too, so the two
    // services cannot drift apart unnoticed.
    EXPECT_EQ(r.prompt, build_prompt(std::string("Name the boat."), std::string("A boat."), style));
    EXPECT_EQ(r.max_tokens, config::get_int("DESCRIPTION_SERVER_MAX_TOKENS"));
    EXPECT_EQ(r.authorization, "Bearer " + kToken);
    EXPECT_TRUE(pauses().empty());
}

TEST_F(ServerTest, TheTokenNeverTravelsInTheClearToAnotherMachine) {
    auto& s = start();
    // The stand-in's address taken for a private network address: plain http, not this computer.
    ServerAddress lan = check_server_url(s.base_url(), "description server");
    lan.loopback = false;
    // The client is handed the token and must withhold it by itself; the caller is not expected to
    // check first.
    const ServerClient client(lan, kToken, 10000, "description server");
    client.get_json("models");
    const ServerClient local(check_server_url(s.base_url(), ""), kToken, 10000, "server");
    local.get_json("models");
    const auto requests = s.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].authorization, "");
    EXPECT_EQ(requests[1].authorization, "Bearer " + kToken);
}

TEST_F(ServerTest, FailuresAreRetriedAsTheServerAsksOrNotAtAll) {
    struct Case {
        std::vector<OpenAIStub::Fault> faults;
        std::optional<std::string> retry_after;
        std::vector<double> pauses; // empty with `fails`: no retry at all
        bool fails;
        std::string words;
        std::size_t requests;
    };
    using F = OpenAIStub::Fault;
    // A Retry-After of "3" sets the pause to exactly 3 seconds. Without it the pauses double: 2
    // seconds, then 4. A malformed reply is retried like a server error, while a 401 ends at the
    // first request.
    const std::vector<Case> cases = {
        {{F::RateLimited}, "3", {3.0}, false, "", 2},
        {{F::Busy}, std::nullopt, {2.0}, false, "", 2},
        {{F::Malformed, F::ServerError}, std::nullopt, {2.0, 4.0}, false, "", 3},
        {{F::ServerError, F::ServerError, F::ServerError},
         std::nullopt,
         {2.0, 4.0},
         true,
         "The description server failed after 3 attempts: The description server answered "
         "HTTP 500: The model crashed while loading.",
         3},
        {{F::Unauthorized}, std::nullopt, {}, true, "HTTP 401: Incorrect API key provided.", 1},
    };
    for (const auto& c : cases) {
        auto& s = start();
        s.set_retry_after(c.retry_after);
        for (const auto f : c.faults) {
            s.fail_next(f);
        }
        {
            std::lock_guard lock(pause_mutex);
            pause_log.clear();
        }
        if (c.fails) {
            try {
                describe_image(picture(64, 48));
                ADD_FAILURE() << c.words;
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.words));
            }
        } else {
            EXPECT_EQ(describe_image(picture(64, 48)),
                      "A stand-in description of a 64x48 picture.");
        }
        EXPECT_EQ(pauses(), c.pauses) << c.words;
        EXPECT_EQ(s.requests().size(), c.requests) << c.words;
    }
    // A model the server does not have is named, and not asked for again.
    auto& s = start();
    config::set("DESCRIPTION_SERVER_MODEL", "llava:13b");
    try {
        describe_image(picture(64, 48));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("HTTP 404: model 'llava:13b' not found"));
    }
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST_F(ServerTest, ASlowServerIsAbandonedByTheWatchdogAndACancelStopsTheRequestAtOnce) {
    auto& s = start();
    // 30 seconds is far longer than either half of this test may take, so a call that returns
    // early was stopped and did not simply receive its reply.
    s.set_slow_seconds(30);
    s.fail_next(OpenAIStub::Fault::Slow);
    // This retry limit also governs the description server. With one attempt, the first half sends
    // exactly one request, which the count of 2 awaited below relies on.
    config::set("GEMINI_MAX_RETRIES", 1);
    set_watchdog_seconds_for_tests(0.5);
    try {
        describe_image(picture(64, 48));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        // The watchdog fires after half a second here, but the message still names the regular
        // limit of 300 seconds, because the override changes only the waiting.
        EXPECT_THAT(e.what(), HasSubstr("did not answer within 300 seconds"));
    }
    set_watchdog_seconds_for_tests(std::nullopt);

    s.fail_next(OpenAIStub::Fault::Slow);
    std::atomic<bool> cancel{false};
    const auto started = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] {
        return describe_image(picture(64, 48), std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, [&] { return cancel.load(); });
    });
    // The first chat request was the one the watchdog gave up. Waiting for the second makes sure
    // that the cancel lands while a request is in progress and not before it starts.
    while (s.count(OpenAIStub::Kind::Chat) < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel = true;
    EXPECT_THROW(call.get(), DescriptionCancelled);
    // Well before the slow reply would have come.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    for (int i = 0; i < 100 && s.abandoned() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(s.abandoned(), 2) << "both transfers were stopped, not left running";
}

TEST_F(ServerTest, AnalyzeDescribesEveryPictureWithNoGeminiKeyAtAll) {
    start();
    test::TempDir dir;
    test::write_picture(dir.path() / "in" / "a.jpg", 640, 480);
    test::write_picture(dir.path() / "in" / "b.png", 300, 500);
    const fs::path doc =
        pipeline::analyze((dir.path() / "in").string(), "16:9", dir.path() / "project");
    const auto data = project::read_project(doc);
    ASSERT_EQ(data["images"].size(), 2u);
    // Both pictures are small enough to be sent at their own size, so the size in each text shows
    // which picture it belongs to and that the order follows the file names.
    EXPECT_EQ(data["images"][0]["description"], "A stand-in description of a 640x480 picture.");
    EXPECT_EQ(data["images"][1]["description"], "A stand-in description of a 300x500 picture.");
    EXPECT_TRUE(data["skipped"].empty());
    // Confirms the premise: had a Gemini key been found, the descriptions above would prove less.
    EXPECT_FALSE(get_api_key().has_value());
}

TEST_F(ServerTest, CancellingAnAnalysisMidRequestKeepsThePictureWithoutText) {
    auto& s = start();
    s.set_slow_seconds(30);
    s.fail_next(OpenAIStub::Fault::Slow);
    test::TempDir dir;
    test::write_picture(dir.path() / "in" / "a.jpg", 64, 48);
    test::write_picture(dir.path() / "in" / "b.jpg", 64, 48);
    Callbacks cb;
    // The cancel turns true as soon as the first request has arrived, so it always falls in the
    // middle of a.jpg's description.
    cb.cancel = [&s] { return s.count(OpenAIStub::Kind::Chat) > 0; };
    const fs::path doc =
        pipeline::analyze((dir.path() / "in").string(), "16:9", dir.path() / "project",
                          tav::project::ExportMode::PerImage, true, cb);
    const auto data = project::read_project(doc);
    // Only a.jpg was begun, so only it has an entry. b.jpg was never reached and is not listed as
    // skipped either, since nothing was wrong with it.
    ASSERT_EQ(data["images"].size(), 1u);
    EXPECT_EQ(data["images"][0]["description"], "");
    EXPECT_TRUE(data["skipped"].empty());
    EXPECT_EQ(s.count(OpenAIStub::Kind::Chat), 1);
}

// The take as written: mono 16-bit PCM, its length from the words spoken.
void expect_take(const TTSResult& take, long long rate, long long ms) {
    SF_INFO info{};
    SNDFILE* f = sf_open(take.wav_path.c_str(), SFM_READ, &info);
    // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, rate);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    EXPECT_EQ(take.duration_ms, ms);
}

TEST_F(ServerTest, NarrationComesAsWavOrAsPcmWhenTheServerRefusesWav) {
    auto& s = start(kToken);
    test::TempDir dir;
    expect_take(synthesize("A red door.", dir.path(), "a.wav", std::nullopt,
                           tav::project::SpeechEngine::Server),
                24000, 900);
    // WAV is still asked for first. Its refusal leads to a second request for PCM, and the queued
    // rate limit falls on that one, which makes three requests for this take.
    s.set_refuses_wav(true);
    s.fail_next(OpenAIStub::Fault::RateLimited);
    const TTSResult pcm = synthesize("Two words", dir.path(), "b.wav", "alloy",
                                     tav::project::SpeechEngine::Server, "kokoro");
    expect_take(pcm, 24000, 600);
    // The single pause belongs to the rate limit. Changing from WAV to PCM is not a retry and
    // costs no waiting.
    EXPECT_EQ(pauses(), std::vector<double>{3.5});
    const auto r = s.requests();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].response_format, "wav");
    // No voice was passed for the first take, so it comes from the SPEECH_SERVER_VOICE setting;
    // the second take's own voice and model go ahead of the settings.
    EXPECT_EQ(r[0].voice, "nova");
    EXPECT_EQ(r[0].model, "tts-1");
    EXPECT_EQ(r[0].input, "A red door.");
    EXPECT_EQ(r[0].authorization, "Bearer " + kToken);
    EXPECT_EQ(r[1].response_format, "wav");
    EXPECT_EQ(r[2].response_format, "pcm"); // rate-limited, then answered
    EXPECT_EQ(r[3].response_format, "pcm");
    EXPECT_EQ(r[3].voice, "alloy");
    EXPECT_EQ(r[3].model, "kokoro");

    // An unknown voice fails with the server's words, is not asked again in another form, and
    // writes nothing.
    s.set_refuses_wav(false);
    try {
        synthesize("Hello", dir.path(), "c.wav", "onyx", tav::project::SpeechEngine::Server);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Voice 'onyx' not found."));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "c.wav"));
    // Four requests came before, so the unknown voice cost exactly one. Asking again for PCM could
    // not have helped.
    EXPECT_EQ(s.requests().size(), 5u);
}

// A raw PCM reply is read at the rate and channel count its type names, not at an assumed 24 kHz:
// otherwise a 22.05 kHz take would play fast and high, and its captions would end early.
TEST_F(ServerTest, PcmRepliesAreReadAtTheRateTheirTypeNames) {
    auto& s = start();
    s.set_refuses_wav(true);
    test::TempDir dir;
    struct Case {
        std::string type;
        int rate, channels;
        long long expected_rate;
    };
    // The expected length of 600 ms catches a wrong reading. The 22050 Hz reply read at 24000 Hz
    // would last about 551 ms, and the two-channel reply taken as mono would last 1200 ms. A type
    // without a rate falls back to 24000 Hz.
    const Case cases[] = {
        {"audio/pcm;rate=22050", 22050, 1, 22050},
        {"audio/L16; rate=16000; channels=2", 16000, 2, 16000},
        {"audio/pcm", 24000, 1, 24000},
        {"application/octet-stream", 24000, 1, 24000},
        {"audio/L16;codec=pcm;rate=44100", 44100, 1, 44100},
    };
    for (const Case& c : cases) {
        s.set_pcm_reply(c.type, c.rate, c.channels);
        const TTSResult take = synthesize("Two words", dir.path(), "t.wav", "alloy",
                                          tav::project::SpeechEngine::Server);
        // The take is always mono, so the two-channel reply must have been mixed or reduced to one
        // channel while its length stayed the same.
        expect_take(take, c.expected_rate, 600);
    }
    // A rate nothing can narrate is refused before anything is written.
    s.set_pcm_reply("audio/pcm;rate=4000", 4000);
    try {
        synthesize("Two words", dir.path(), "bad.wav", "alloy", tav::project::SpeechEngine::Server);
        ADD_FAILURE() << "a 4 kHz reply was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("only 8000 to 96000 Hz"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "bad.wav"));
}

// The API takes at most 4,096 characters at a time: a longer narration is spoken in parts cut at
// sentences, and the take holds all of them, in order.
TEST_F(ServerTest, LongNarrationIsSpokenInPartsCutAtSentences) {
    auto& s = start();
    test::TempDir dir;
    std::string text;
    int words = 0;
    // Two full parts hold at most 8,192 characters, so a text of 9,000 or more needs a third.
    for (int i = 0; text.size() < 9000; ++i) {
        const std::string sentence =
            "Sentence " + std::to_string(i) + " tells of a lamp, a chair and a window by the sea. ";
        text += sentence;
        // Each sentence has 14 words, its number included. The loop stops after 145 sentences,
        // which makes 2,030 words.
        words += 14;
    }
    const TTSResult take =
        synthesize(text, dir.path(), "long.wav", "alloy", tav::project::SpeechEngine::Server);
    // 2,030 words at 300 ms each are 609,000 ms. The exact match shows that joining the parts
    // neither loses speech nor adds silence between them.
    expect_take(take, 24000, words * 300LL);
    const auto requests = s.requests();
    ASSERT_EQ(requests.size(), 3u);
    std::string heard;
    for (const auto& r : requests) {
        EXPECT_EQ(r.shape_error, "");
        // size() counts bytes, which equals characters here because the text is plain ASCII.
        EXPECT_LE(r.input.size(), 4096u);
        EXPECT_EQ(r.input.back(), '.') << "every part ends with a sentence";
        // The space at each cut belongs to neither part, so it is put back here before comparing
        // with the whole text.
        heard += (heard.empty() ? "" : " ") + r.input;
    }
    EXPECT_EQ(heard, sanitize_tts_text(text));
    EXPECT_EQ(take.description_text, sanitize_tts_text(text));
}

// Voices are found where each kind of server lists them, for the chosen speech model where the
// server keeps a list per model.
TEST_F(ServerTest, VoicesAreFoundWhereverTheServerListsThem) {
    auto& s = start();
    const std::vector<std::string> voices = {"af_heart", "bm_george"};
    struct Case {
        OpenAIStub::VoiceListing listing;
        std::string model;
        std::vector<std::string> expected;
    };
    using L = OpenAIStub::VoiceListing;
    // A model name matters only where the server lists voices per model. There an empty or unknown
    // name yields an empty list, not an error, and so does a server that lists no voices at all.
    const Case cases[] = {
        {L::AudioVoices, "", voices},
        {L::AudioVoices, "kokoro", voices},
        {L::SpeechVoices, "kokoro", voices},
        {L::PerModel, "kokoro", voices},
        {L::PerModel, "tts 1/β", {}}, // an unknown model: the server lists nothing for it
        {L::PerModel, "", {}},
        {L::Unlisted, "kokoro", {}},
    };
    for (const Case& c : cases) {
        s.set_voices(voices, c.listing);
        EXPECT_EQ(list_server_voices(speech_server(), c.model), c.expected)
            << static_cast<int>(c.listing) << " " << c.model;
    }
    // The model travels as a query, escaped.
    bool asked = false;
    // The space, the slash and the Greek letter would all break or change an unescaped address, so
    // the name arriving intact proves the escaping.
    for (const auto& r : s.requests()) {
        asked = asked || r.query_model == "tts 1/β";
    }
    EXPECT_TRUE(asked);
}

// A reasoning model's thinking is never taken for the description: not its reasoning member, not
// a <think> block, not a reply whose template opened the block; a reply of reasoning alone fails
// instead of describing the picture with nothing.
TEST(ChatReply, ReasoningIsNeverTakenForTheDescription) {
    // Wraps a message in the smallest reply that has the expected shape: one choice holding that
    // message.
    const auto reply = [](const nlohmann::json& message) {
        return nlohmann::json{{"choices", nlohmann::json::array({{{"message", message}}})}};
    };
    struct Case {
        nlohmann::json message;
        std::string text; // "" when the reply must fail
        bool retried = false;
    };
    // A closing tag without an opening one drops everything before it, and an opening tag that is
    // never closed drops everything after it. A complete block is cut out in any letter case, and
    // the text on both sides is joined: "A cat " and "on a mat." give "A cat on a mat.".
    const Case cases[] = {
        {{{"content", "A cat on a mat."}}, "A cat on a mat."},
        {{{"content", "A cat on a mat."}, {"reasoning_content", "The user wants a description."}},
         "A cat on a mat."},
        {{{"content", "<think>\nIt is a cat.\n</think>\n\nA cat on a mat."}}, "A cat on a mat."},
        {{{"content", "It is a cat, I think.\n</think>\nA cat on a mat."}}, "A cat on a mat."},
        {{{"content", "A cat <THINK>or a dog?</THINK>on a mat."}}, "A cat on a mat."},
        {{{"content", nlohmann::json::array({{{"type", "reasoning"}, {"text", "Hmm."}},
                                             {{"type", "text"}, {"text", "A cat on a mat."}}})}},
         "A cat on a mat."},
        {{{"content", "A cat on a mat."}, {"thinking", "Looks feline."}}, "A cat on a mat."},
        // Reasoning alone would be the same when asked again; an empty reply may not be.
        {{{"content", nullptr}, {"reasoning_content", "The picture shows a cat, so"}}, "", false},
        {{{"content", "<think>The picture shows a cat, so"}}, "", false},
        {{{"content", ""}, {"reasoning", "A cat."}}, "", false},
        {{{"content", "   "}}, "", true},
    };
    for (const Case& c : cases) {
        if (!c.text.empty()) {
            EXPECT_EQ(chat_reply_text(reply(c.message)), c.text) << c.message.dump();
            continue;
        }
        try {
            const std::string text = chat_reply_text(reply(c.message));
            ADD_FAILURE() << "taken as a description: '" << text << "' from " << c.message.dump();
        } catch (const ServerError& e) {
            // This flag separates the two kinds of empty answer: reasoning alone is final, while a
            // blank reply with no reasoning may be asked for again.
            EXPECT_EQ(e.worth_retrying(), c.retried) << e.what();
        }
    }
}

TEST_F(ServerTest, VoiceListAndTheTestButtonsWords) {
    auto& s = start(kToken);
    s.set_voices({"af_bella", "am_adam"});
    EXPECT_EQ(list_server_voices(speech_server()),
              (std::vector<std::string>{"af_bella", "am_adam"}));
    s.set_voices({"af_bella"}, OpenAIStub::VoiceListing::Unlisted);
    // A server without a voice list gives an empty result and does not throw, so callers must
    // treat empty as "not known" rather than "no voices".
    EXPECT_TRUE(list_server_voices(speech_server()).empty());

    s.add_model("text-only", false);
    const std::string url = s.base_url();
    // An empty string means the check passed; anything else is the sentence to show the user.
    EXPECT_EQ(test_description_server(url, "vision-model"), "");
    EXPECT_EQ(test_speech_server(url, "tts-1", "af_bella"), "");
    EXPECT_THAT(test_description_server(url, "missing"), HasSubstr("has no model named 'missing'"));
    EXPECT_THAT(test_description_server(url, "text-only"), HasSubstr("cannot look at pictures"));
    EXPECT_THAT(test_speech_server(url, "tts-1", "onyx"), HasSubstr("no voice named 'onyx'"));
    EXPECT_THAT(test_description_server(url + "/nothing", "vision-model"),
                HasSubstr("does not offer the OpenAI-compatible API"));
    set_server_token_cache_for_tests(check_server_url(url, "").origin, std::string("wrong"));
    EXPECT_THAT(test_description_server(url, "vision-model"), HasSubstr("refused the token"));
    set_server_token_cache_for_tests(check_server_url(url, "").origin, std::nullopt);
    EXPECT_THAT(test_description_server(url, "vision-model"), HasSubstr("asks for a token"));
    // Stops the server so that nothing answers at the address any more. The reference s is dead
    // from here on.
    stub.reset();
    EXPECT_THAT(test_description_server(url, "vision-model"), HasSubstr("No server answered"));
    // An unacceptable address comes back as words too, although check_server_url throws for it.
    EXPECT_THAT(test_description_server("http://8.8.8.8/v1", "vision-model"),
                HasSubstr("Use https://"));
}

} // namespace
} // namespace tav::services
