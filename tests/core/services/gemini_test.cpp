/*
 * Checks the Gemini client against a local stub: which base addresses may carry the key, when the
 * process-wide client is kept or replaced, what goes over the wire, and how failures are worded.
 * The wire tests share a fixture whose stub records the requests that reach it, so a test drives
 * the client and then looks at what arrived. The settings, the key cache and the current client
 * belong to the whole process, so tests that change the settings or the key cache reset them
 * before they end. The state before any configuration cannot be brought back, so it is checked in
 * a child process.
 */
#include "core/services/gemini.h"

#include "services_support.h"

#include <gmock/gmock.h>
#include <regex>

namespace tav::services {
namespace {

using test::GeminiStub;
using test::kFakeKey;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns an expected failure into text that can be compared. When fn returns normally the result is
// "(no error)", so a check for certain words fails and shows that nothing was thrown. An exception
// not derived from std::exception passes through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Secret scanners flag "AIza" followed by 35 key characters in public repositories; no test key
// (or anything else in the sources) may have that shape.
TEST(TestKeys, NoSourceFileHoldsAStringShapedLikeARealKey) {
    const std::filesystem::path root = TAV_SOURCE_DIR;
    // The pattern does not match its own source text, although this folder is scanned too: the
    // prefix is followed here by a bracket, which is not a key character.
    const std::regex real_key_shape("AIza[0-9A-Za-z_\\-]{35}");
    std::size_t scanned = 0;
    for (const char* folder : {"src", "tests", "bench", "scripts"}) {
        // The iterator throws when a folder does not exist, so a renamed folder fails the test
        // instead of quietly leaving the scan.
        for (const auto& item : std::filesystem::recursive_directory_iterator(root / folder)) {
            if (!item.is_regular_file()) {
                continue;
            }
            std::ifstream in(item.path(), std::ios::binary);
            // The extra parentheses around the first iterator keep this from being parsed as a
            // function declaration.
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_FALSE(std::regex_search(text, real_key_shape)) << item.path();
            ++scanned;
        }
    }
    // A wrong root with few files in it would otherwise pass without having checked much.
    EXPECT_GT(scanned, 50u);
}

TEST(GeminiBase, OnlyHttpsOrLoopbackHttpMayCarryTheKey) {
    struct Case {
        const char* base;
        bool allowed;
    };
    const Case cases[] = {
        {"https://generativelanguage.googleapis.com", true},
        {"https://proxy.example.org/gemini/", true},
        {"HTTPS://generativelanguage.googleapis.com", true},
        {"http://127.0.0.1:80@evil.example", false},
        {"http://127.0.0.1:8080", true},
        {"http://127.4.5.6", true},
        {"http://localhost:9000", true},
        {"http://[::1]:9000", true},
        {"http://generativelanguage.googleapis.com", false},
        {"http://127.0.0.1.evil.example", false},
        {"http://10.0.0.1", false},
        {"ftp://127.0.0.1", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        config::set("GEMINI_API_BASE", c.base);
        if (c.allowed) {
            EXPECT_NO_THROW(api_base()) << c.base;
        } else {
            EXPECT_THAT(error_of([] { api_base(); }), HasSubstr("is refused")) << c.base;
        }
    }
    config::reset_to_defaults();
}

TEST(GeminiBase, RefusedBaseSendsNothing) {
    GeminiStub stub(kFakeKey);
    // Set after the stub is made, so this address is the one in force when the client is called.
    // The error must carry the wording of the address check, not that of a failed connection or of
    // the 5000 ms timeout.
    config::set("GEMINI_API_BASE", "http://10.255.255.1:1");
    GeminiClient client(kFakeKey, 5000);
    EXPECT_THAT(error_of([&] { client.get_model("gemini-test"); }), HasSubstr("is refused"));
    config::reset_to_defaults();
}

// The not-configured state exists only before the first configure_api, so it is shown in a
// fresh process.
TEST(GeminiChild, DISABLED_NeverConfigured) {
    // Google Test leaves out tests with the DISABLED_ prefix in a normal run, where an earlier
    // test may already have configured a client. validate_model must give the same message as
    // get_client, before it asks about any model.
    EXPECT_EQ(error_of([] { get_client(); }),
              "Gemini API not configured. Call configure_api() first.");
    EXPECT_EQ(error_of([] { validate_model("gemini-test"); }),
              "Gemini API not configured. Call configure_api() first.");
}

TEST(GeminiClientState, NeverConfiguredInAFreshProcess) {
    // Starts this test program again for that single test; its output is shown only if the exit
    // status is not 0.
    const auto result = test::run_self("GeminiChild.DISABLED_NeverConfigured", {});
    EXPECT_EQ(result.exit_status, 0) << result.stdout_data.value_or("");
}

TEST(GeminiClientState, NoKeyAnywhereFails) {
    // Seeds the cache with the answer "there is no key", so the result does not depend on a key
    // kept on the machine running the test.
    set_api_key_cache_for_tests(std::nullopt);
    EXPECT_EQ(error_of([] { configure_api(); }),
              "No Gemini API key found. Configure it in the GUI settings panel.");
    // An empty string passed as the key counts as no key and gives the same message as passing
    // none.
    EXPECT_EQ(error_of([] { configure_api(std::string()); }),
              "No Gemini API key found. Configure it in the GUI settings panel.");
    set_api_key_cache_for_tests(std::nullopt, false);
}

TEST(GeminiClientState, SameKeyKeepsTheClientAndANewKeyReplacesIt) {
    configure_api("first-key");
    // The clients are compared by identity: configuring the same key again must hand back the very
    // same object, whether the key is passed in or, as in the call without arguments below, comes
    // from the cache.
    const auto first = get_client();
    configure_api("first-key");
    EXPECT_EQ(get_client(), first);
    set_api_key_cache_for_tests("first-key");
    configure_api();
    EXPECT_EQ(get_client(), first);
    configure_api("second-key");
    const auto second = get_client();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->created_with("second-key"));
    // The replaced client is still held here and keeps its own key; configuring a new key does not
    // alter a client already handed out.
    EXPECT_TRUE(first->created_with("first-key"));
    set_api_key_cache_for_tests(std::nullopt, false);
}

// 7 seconds become 7000 ms when the client for key a is made. Raising the setting to 60 changes
// nothing for that client, and configuring key a again keeps it, so 7000 stays; only key b creates
// a new client, with 60000 ms.
TEST(GeminiClientState, TimeoutIsTakenWhenTheClientIsCreated) {
    config::set("GEMINI_HTTP_TIMEOUT_S", 7);
    configure_api("timeout-key-a");
    config::set("GEMINI_HTTP_TIMEOUT_S", 60);
    EXPECT_EQ(get_client()->timeout_ms(), 7000);
    configure_api("timeout-key-a");
    EXPECT_EQ(get_client()->timeout_ms(), 7000);
    configure_api("timeout-key-b");
    EXPECT_EQ(get_client()->timeout_ms(), 60000);
    config::reset_to_defaults();
}

using GeminiWire = test::StubTest;

TEST_F(GeminiWire, KeyTravelsOnlyInTheHeader) {
    EXPECT_EQ(reply_text(get_client()->generate_text("gemini-test", "Say OK")), "OK");
    const auto requests = stub->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].key_ok);
    EXPECT_EQ(requests[0].kind, GeminiStub::Kind::Text);
    EXPECT_EQ(requests[0].prompt, "Say OK");
    // A plain text request must go out without a generation config, not with an empty one.
    EXPECT_FALSE(requests[0].has_generation_config);
}

TEST_F(GeminiWire, ReplyTextJoinsTheFirstCandidatesTextParts) {
    const auto reply =
        get_client()->generate_content("gemini-test", nlohmann::json::array({{{"text", "Hi"}}}));
    EXPECT_EQ(reply_text(reply), "OK");
    // A reply without candidates gives an empty text and does not throw.
    EXPECT_EQ(reply_text(nlohmann::json::object()), "");
    // The middle part is marked as a thought and is left out, so "A", "x", "B" give "AB" with no
    // separator.
    EXPECT_EQ(
        reply_text(nlohmann::json::parse(
            R"({"candidates":[{"content":{"parts":[{"text":"A"},{"thought":true,"text":"x"},{"text":"B"}]}}]})")),
        "AB");
}

TEST_F(GeminiWire, ServiceErrorsCarryCodeStatusAndRetryDelayButNeverTheKey) {
    // Makes the stub answer the next request with this fault. The service's own sentence (7.5s)
    // and the separate retryDelay field (7s) must both survive in the error text.
    stub->fail_next(GeminiStub::Fault::RateLimited);
    const std::string limited = error_of([] {
        get_client()->generate_content("gemini-test", nlohmann::json::array({{{"text", "x"}}}));
    });
    EXPECT_THAT(limited, HasSubstr("429"));
    EXPECT_THAT(limited, HasSubstr("RESOURCE_EXHAUSTED"));
    EXPECT_THAT(limited, HasSubstr("Please retry in 7.5s."));
    EXPECT_THAT(limited, HasSubstr("retryDelay: 7s"));

    // A key the stub does not accept gives a real refusal. The message must explain it without
    // repeating the key that was sent.
    configure_api("wrong-key-for-the-stand-in");
    const std::string refused = error_of([] {
        get_client()->generate_content("gemini-test", nlohmann::json::array({{{"text", "x"}}}));
    });
    EXPECT_THAT(refused, HasSubstr("HTTP 400 INVALID_ARGUMENT: API key not valid."));
    EXPECT_THAT(refused, Not(HasSubstr("wrong-key-for-the-stand-in")));
    // The accepted key goes back in before the next fault, so that refusal is injected and the key
    // to look for in the text is the one the stub knows.
    configure_api(kFakeKey);

    stub->fail_next(GeminiStub::Fault::WrongKey);
    EXPECT_THAT(error_of([] { get_client()->get_model("gemini-test"); }), Not(HasSubstr(kFakeKey)));
}

// An error reply wrapped in a million lists was once copied level by level until the stack ran
// out.
TEST(GeminiErrorText, DeeplyNestedErrorBodyIsShownNotCopied) {
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    // For a body nested this deeply the text is the status line followed by the first 300
    // characters of the body, here 300 opening brackets.
    EXPECT_EQ(http_error_text(500, deep), "Gemini API error: HTTP 500: " + deep.substr(0, 300));
    // A single list around the error object is still unwrapped, so status, message and retry delay
    // are picked out of it.
    const std::string wrapped = R"([{"error": {"status": "UNAVAILABLE", "message": "Busy.", )"
                                R"("details": [{"retryDelay": "3s"}]}}])";
    EXPECT_EQ(http_error_text(503, wrapped),
              "Gemini API error: HTTP 503 UNAVAILABLE: Busy. (retryDelay: 3s)");
}

TEST_F(GeminiWire, ValidateModelReportsAccessibleModelsAndExplainsTheOthers) {
    stub->add_model("gemini-test");
    EXPECT_EQ(validate_model("gemini-test"), "gemini-test");
    // Without an argument the model from the settings is checked. The count of 2 below shows that
    // each of the two calls asked the service once.
    EXPECT_EQ(validate_model(), config::get_string("GEMINI_MODEL"));
    EXPECT_EQ(stub->count(GeminiStub::Kind::Model), 2);

    const std::string missing = error_of([] { validate_model("gemini-nope"); });
    EXPECT_THAT(missing, HasSubstr("Gemini model 'gemini-nope' is not accessible: "));
    EXPECT_THAT(missing, HasSubstr("HTTP 404 NOT_FOUND"));
    EXPECT_THAT(missing, HasSubstr(". Check your API key and model name in settings."));
}

TEST_F(GeminiWire, ModelNamesOutsideThePatternNeverReachTheService) {
    // Each name would change the request path or query, or is not a plain name: parent folders, a
    // space, a query, a slash, a percent escape. The last has harmless letters only and fails by
    // its length of 81.
    for (const std::string& bad :
         std::vector<std::string>{"../../v1/files", "gemini test", "gemini?key=1", "models/x",
                                  "gemini%2F..", std::string(81, 'a')}) {
        EXPECT_THAT(error_of([&] { validate_model(bad); }),
                    HasSubstr("is not a valid Gemini model name."))
            << bad;
        // generate_content checks the name itself, so a caller that skipped validate_model is held
        // to the same rule.
        EXPECT_THAT(
            error_of([&] {
                get_client()->generate_content(bad, nlohmann::json::array({{{"text", "x"}}}));
            }),
            HasSubstr("is not a valid Gemini model name."));
    }
    EXPECT_TRUE(stub->requests().empty());
}

TEST_F(GeminiWire, AbortFlagStopsARunningTransfer) {
    stub->fail_next(GeminiStub::Fault::Hang);
    std::atomic<bool> abort{false};
    // The flag has to be set from another thread, because this one is blocked in the request. 300
    // ms gives the transfer time to be under way, and the exact message below tells an abort from
    // a timeout.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        abort = true;
    });
    const std::string error = error_of([&] {
        get_client()->generate_content("gemini-test", nlohmann::json::array({{{"text", "x"}}}),
                                       nullptr, &abort);
    });
    // error_of has caught the failure, so the join is reached; it must come before the flag the
    // thread writes to goes out of scope.
    stopper.join();
    EXPECT_EQ(error, "The Gemini API request was abandoned.");
}

TEST_F(GeminiWire, ClientTimeoutIsAnError) {
    // The timeout is read only when a client is created, and configuring the current key creates
    // none. Switching to another key and back forces a new client that picks up the 1 second.
    configure_api("another-key");
    config::set("GEMINI_HTTP_TIMEOUT_S", 1);
    configure_api(kFakeKey);
    stub->fail_next(GeminiStub::Fault::Hang);
    const std::string error = error_of([] {
        get_client()->generate_content("gemini-test", nlohmann::json::array({{{"text", "x"}}}));
    });
    EXPECT_EQ(error, "The Gemini API did not answer within 1 second.");
    // The same switch again, now with the default settings, so the client left behind does not
    // keep the 1 second timeout.
    configure_api("another-key");
    config::reset_to_defaults();
    configure_api(kFakeKey);
}

} // namespace
} // namespace tav::services
