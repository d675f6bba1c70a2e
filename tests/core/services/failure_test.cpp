/*
 * Checks how a failed request is classed and put into words, first on hand-made exceptions and
 * then through describe_image against a stub of the Gemini service. A failure's scope is Request
 * when it concerns one picture, Refusal when the service turns the caller away, and Outage when
 * the service cannot answer now. The second test ties the scope to the retry loop: a refusal ends
 * after one request, an outage uses up three attempts, and the error finally thrown carries the
 * same scope and summary.
 */
#include "core/services/failure.h"

#include "core/services/gemini.h"
#include "core/services/openai.h"
#include "core/services/vision.h"
#include "services_support.h"

#include <functional>
#include <gmock/gmock.h>
#include <memory>

namespace tav::services {
namespace {

using test::GeminiStub;

// What each kind of failure means for a run, and the words a row or a count shows for it.
TEST(FailureScope, EachKindOfFailureReachesAsFarAsItShould) {
    // The factory returns a pointer to the base class so that one table can hold different
    // exception types without slicing them.
    struct Case {
        std::function<std::unique_ptr<std::exception>()> make;
        FailureScope scope;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {[] {
             // The summary is the first sentence of the service's own message without its full
             // stop, followed by the status: "The model is overloaded" and 503 give "The model is
             // overloaded (503)".
             return std::make_unique<GeminiError>(
                 "Gemini API error: HTTP 503 UNAVAILABLE: The model is overloaded. Please try "
                 "again later.",
                 503, "The model is overloaded. Please try again later.");
         },
         FailureScope::Outage, "The model is overloaded (503)"},
        {[] { return std::make_unique<GeminiError>("Gemini API error: HTTP 429", 429); },
         FailureScope::Outage, "HTTP 429"},
        {[] {
             // Status 400 alone does not decide the scope. With the reason API_KEY_INVALID it is a
             // refusal, while the 400 without a reason further down concerns that one request. The
             // "…" passed as the general message shows that the summary is built from the
             // service's message instead.
             return std::make_unique<GeminiError>("…", 400,
                                                  "API key not valid. Please pass a "
                                                  "valid API key.",
                                                  "API_KEY_INVALID");
         },
         FailureScope::Refusal, "API key not valid (400)"},
        {[] { return std::make_unique<GeminiError>("…", 403, "Permission denied."); },
         FailureScope::Refusal, "Permission denied (403)"},
        {[] {
             return std::make_unique<GeminiError>("…", 400,
                                                  "Request contains an invalid argument.");
         },
         FailureScope::Request, "Request contains an invalid argument (400)"},
        {[] {
             return std::make_unique<GeminiUnreachable>(
                 "Could not reach the Gemini API: Couldn't resolve host name.");
         },
         FailureScope::Outage, "Could not reach the Gemini API: Couldn't resolve host name"},
        {[] {
             return std::make_unique<GeminiTimeout>(
                 "The Gemini API did not answer within 60 seconds.");
         },
         FailureScope::Outage, "The Gemini API did not answer within 60 seconds"},
        {[] {
             return std::make_unique<ServerError>("…", ServerFailure::ModelMissing, 404,
                                                  std::nullopt,
                                                  "The model `no-such-model` does not exist");
         },
         FailureScope::Refusal, "The model `no-such-model` does not exist (404)"},
        {[] {
             return std::make_unique<ServerError>("…", ServerFailure::BadToken, 401, std::nullopt,
                                                  "Incorrect API key provided.");
         },
         FailureScope::Refusal, "Incorrect API key provided (401)"},
        {[] {
             // Only the end of a sentence cuts the text, so the semicolon stays and both halves
             // are shown.
             return std::make_unique<ServerError>("…", ServerFailure::Busy, 429, 3.0,
                                                  "Rate limit reached; please slow down.");
         },
         FailureScope::Outage, "Rate limit reached; please slow down (429)"},
        {[] {
             // Without a status there is no number in brackets, and the summary comes from the
             // exception's own text.
             return std::make_unique<ServerError>("No server answered.",
                                                  ServerFailure::Unreachable);
         },
         FailureScope::Outage, "No server answered"},
        {[] { return std::make_unique<std::runtime_error>("b.jpg is empty (0 bytes)."); },
         FailureScope::Request, "b.jpg is empty (0 bytes)"},
        {[] { return std::make_unique<std::runtime_error>(std::string(300, 'x')); },
         FailureScope::Request, std::string(100, 'x') + "…"},
    };
    // The last two rows cover plain runtime errors. The dot inside "b.jpg" does not end a
    // sentence, and a text of 300 characters is cut to 100 plus an ellipsis.
    for (const auto& c : cases) {
        const auto error = c.make();
        EXPECT_EQ(failure_scope(*error), c.scope) << error->what();
        EXPECT_EQ(failure_summary(*error), c.summary) << error->what();
    }
}

class DescribeFailureTest : public test::StubTest {};

// A refusal that every attempt would meet is not tried again; an outage is, and both say how far
// they reach.
TEST_F(DescribeFailureTest, RefusalsAreNotRetriedAndOutagesAre) {
    const vips::VImage image = vips::VImage::black(32, 32, vips::VImage::option()->set("bands", 3));
    // requests serves twice: as the number of faults queued in the stub and as the number of
    // requests expected to reach it.
    struct Case {
        GeminiStub::Fault fault;
        FailureScope scope;
        int requests;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {GeminiStub::Fault::WrongKey, FailureScope::Refusal, 1, "API key not valid (400)"},
        {GeminiStub::Fault::Overloaded, FailureScope::Outage, 3, "The model is overloaded (503)"},
        {GeminiStub::Fault::ServerError, FailureScope::Outage, 3,
         "An internal error has occurred (500)"},
    };
    for (const auto& c : cases) {
        // The stub and the pause log live through all the cases, so each case measures its own
        // growth from these starting values.
        const int before = stub->count(GeminiStub::Kind::Describe);
        const std::size_t paused = pauses().size();
        // Exactly as many faults are queued as attempts are expected. With fewer, the last attempt
        // would succeed; a fault left over would hit the next case.
        stub->fail_next(c.fault, c.requests);
        try {
            describe_image(image);
            ADD_FAILURE() << "no error";
        } catch (const RequestFailed& e) {
            EXPECT_EQ(e.scope(), c.scope) << e.what();
            EXPECT_EQ(e.summary(), c.summary);
        }
        EXPECT_EQ(stub->count(GeminiStub::Kind::Describe) - before, c.requests) << c.summary;
        // Pauses fall between attempts, not after the last one: three requests make two pauses,
        // and a single request makes none.
        EXPECT_EQ(pauses().size() - paused, static_cast<std::size_t>(c.requests - 1)) << c.summary;
    }
}

} // namespace
} // namespace tav::services
