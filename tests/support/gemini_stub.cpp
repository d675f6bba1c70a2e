/*
 * Answers Gemini-style HTTP requests on a loopback port inside the test process, so that client
 * code can meet success, failure, delay and silence. One handler serves both routes: it logs the
 * request, takes the next queued fault if there is one, and otherwise waits out the set latency
 * and builds a reply from the request's content. Tests steer it and read its log while pool
 * workers serve requests, so both sides meet in one mutex-guarded state. The session type also
 * points the program's configuration at the server and puts the defaults back when it ends.
 */
#include "support/gemini_stub.h"

#include "core/config.h"
#include "core/services/base64.h"
#include "core/services/gemini.h"
#include "core/services/keystore.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vips/vips8>

namespace tav::test {

using Json = nlohmann::json;

namespace {

// With no details the field is left out altogether rather than sent as an empty array.
Json error_body(int code, const std::string& status, const std::string& message,
                Json details = Json::array()) {
    Json e = {{"code", code}, {"message", message}, {"status", status}};
    if (!details.empty()) {
        e["details"] = std::move(details);
    }
    // A braced list of pairs that start with a string becomes a JSON object, so this gives
    // {"error": {...}} and not an array.
    return Json{{"error", e}};
}

// Shared by the plain text, picture description and late hang replies, so all three have the same
// envelope. The token counts are fixed and do not follow the text.
Json text_reply(const std::string& text, const std::string& model) {
    return Json{{"candidates",
                 Json::array({Json{
                     {"content", {{"parts", Json::array({{{"text", text}}})}, {"role", "model"}}},
                     {"finishReason", "STOP"},
                     {"index", 0}}})},
                {"usageMetadata", {{"promptTokenCount", 12}, {"totalTokenCount", 30}}},
                {"modelVersion", model}};
}

// Counts the starts of words, so runs of blanks and blanks at either end add nothing: "  one
// two\n" gives 2, and an empty text gives 0.
int word_count(const std::string& text) {
    int words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!space && !in_word) {
            ++words;
        }
        in_word = !space;
    }
    return words;
}

// A quiet 220 Hz tone, 0.3 s per word, as 16-bit little-endian samples.
std::string speech_pcm(int words, long long rate) {
    // At least one word is assumed, so an empty prompt still yields sound. Multiplying before
    // dividing keeps the integer arithmetic exact for whole multiples of ten: 2 words at 24000 Hz
    // give 2 * 24000 * 3 / 10 = 14400 frames, or 28800 bytes.
    const long long frames = static_cast<long long>(std::max(words, 1)) * rate * 3 / 10;
    std::string pcm(static_cast<std::size_t>(frames) * 2, '\0');
    for (long long i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            3000.0 *
            std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / static_cast<double>(rate)));
        // The unsigned copy makes the split into bytes independent of the sign: -2 becomes 0xFFFE
        // and is stored as FE, then FF.
        const auto u = static_cast<std::uint16_t>(v);
        pcm[static_cast<std::size_t>(2 * i)] = static_cast<char>(u & 0xFF);
        pcm[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>(u >> 8);
    }
    return pcm;
}

} // namespace

// State shared by the tests' threads, the listener and the pool workers. The key and port are set
// before the listener starts and only read afterwards; the mutable fields declared after the mutex
// are touched only while holding it.
struct GeminiStub::State {
    std::string api_key;
    httplib::Server server;
    std::thread listener;
    int port = 0;

    mutable std::mutex mutex;
    // Wakes both kinds of waiting handler, hanging replies and latency waits, when the stub shuts
    // down.
    std::condition_variable stop_cv;
    bool stopping = false;
    std::deque<Fault> faults;
    // The wait is told twice, in the message's prose and in a RetryInfo detail, and the two
    // defaults differ, so a test can tell which one a client followed.
    std::string retry_sentence = "Please retry in 7.5s.";
    std::optional<std::string> retry_delay = "7s";
    double hang_seconds = 20.0;
    double latency_min = 0.0;
    double latency_max = 0.0;
    // A fixed seed makes the sequence of waits repeatable, though which concurrent request draws
    // which wait still depends on their order of arrival.
    std::mt19937 latency_rng{7};
    SpeechReply speech;
    std::set<std::string> models;
    std::set<std::string> refused_models;
    std::vector<Request> requests;
    // Counts hanging replies that ended because a write to the client failed.
    int abandoned = 0;

    // Takes no lock itself, so it may be called with the mutex held, as the malformed JSON path
    // does. The same does not go for reply_fault and hang, which lock the mutex and would
    // deadlock.
    void reply_json(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json; charset=UTF-8");
    }

    void reply_fault(Fault fault, httplib::Response& res, const std::string& model) {
        switch (fault) {
        case Fault::RateLimited: {
            Json details = Json::array(
                {{{"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
                  {"violations",
                   Json::array(
                       {{{"quotaMetric", "generativelanguage.googleapis.com/"
                                         "generate_content_free_tier_requests"},
                         {"quotaId", "GenerateRequestsPerMinutePerProjectPerModel-FreeTier"},
                         {"quotaValue", "10"}}})}},
                 {{"@type", "type.googleapis.com/google.rpc.Help"},
                  {"links", Json::array({{{"description", "Learn more about Gemini API quotas"},
                                          {"url", "https://ai.google.dev/gemini-api/docs/"
                                                  "rate-limits"}}})}}});
            std::string sentence;
            std::optional<std::string> delay;
            {
                // Both settings are copied under one lock, so a reply never mixes the sentence of
                // one set_rate_limit call with the delay of another.
                std::lock_guard lock(mutex);
                sentence = retry_sentence;
                delay = retry_delay;
            }
            // Without a delay the RetryInfo entry is missing entirely, which leaves the client
            // only the sentence in the message.
            if (delay) {
                details.push_back({{"@type", "type.googleapis.com/google.rpc.RetryInfo"},
                                   {"retryDelay", *delay}});
            }
            reply_json(res, 429,
                       error_body(429, "RESOURCE_EXHAUSTED",
                                  "You exceeded your current quota, please check your plan and "
                                  "billing details. For more information on this error, head to: "
                                  "https://ai.google.dev/gemini-api/docs/rate-limits. " +
                                      sentence,
                                  details));
            return;
        }
        case Fault::WrongKey:
            reply_json(
                res, 400,
                error_body(
                    400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                    Json::array(
                        {{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                          {"reason", "API_KEY_INVALID"},
                          {"domain", "googleapis.com"},
                          {"metadata", {{"service", "generativelanguage.googleapis.com"}}}}})));
            return;
        case Fault::Overloaded:
            reply_json(
                res, 503,
                error_body(503, "UNAVAILABLE", "The model is overloaded. Please try again later."));
            return;
        case Fault::ServerError:
            reply_json(res, 500,
                       error_body(500, "INTERNAL",
                                  "An internal error has occurred. Please retry or report in "
                                  "https://developers.generativeai.google/guide/troubleshooting"));
            return;
        // The status is 200 but there are no candidates, so a client that checks only the HTTP
        // status would take this for a success.
        case Fault::Empty:
            reply_json(res, 200,
                       Json{{"candidates", Json::array()},
                            {"promptFeedback", {{"blockReason", "OTHER"}}},
                            {"usageMetadata", {{"promptTokenCount", 8}, {"totalTokenCount", 8}}},
                            {"modelVersion", model}});
            return;
        case Fault::Hang:
            hang(res, model);
            return;
        }
    }

    // The connection stays open with white space trickling (valid before a JSON value), which
    // also shows when the client goes away: the write then fails.
    void hang(httplib::Response& res, const std::string& model) {
        double seconds = 0;
        {
            std::lock_guard lock(mutex);
            seconds = hang_seconds;
        }
        // The deadline is fixed when the request is handled, so the time spent on trickling does
        // not extend the hang. The cast is needed because a duration in double seconds does not
        // convert implicitly to the clock's integer ticks.
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        const std::string late = text_reply("LATE stand-in reply", model).dump();
        res.status = 200;
        // The server calls this provider again and again after the handler has returned, so the
        // deadline and the late reply are captured by value; references to these locals would
        // dangle.
        res.set_chunked_content_provider(
            "application/json; charset=UTF-8",
            [this, deadline, late](size_t, httplib::DataSink& sink) {
                std::unique_lock lock(mutex);
                // Sleeps at most 100 ms per call, or less when the deadline is nearer, so a 20 s
                // hang sends roughly 200 blanks before its reply. Shutdown ends the wait at once.
                const bool ended =
                    stop_cv.wait_until(lock,
                                       std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(100)),
                                       [this] { return stopping; });
                if (ended || std::chrono::steady_clock::now() >= deadline) {
                    // The lock is dropped before writing because a socket write can block, and
                    // other requests and the tests' setters need the same mutex.
                    lock.unlock();
                    // A hang that runs its full time still ends in a valid reply, since JSON
                    // allows the blanks sent before it. Shutdown takes this path too, so the
                    // connection is finished early instead of holding up the destructor.
                    if (sink.write(late.data(), late.size())) {
                        sink.done();
                    }
                    return true;
                }
                lock.unlock();
                if (!sink.write(" ", 1)) {
                    // The mutex is not recursive; locking it here works only because it was
                    // released before the write.
                    std::lock_guard again(mutex);
                    ++abandoned;
                    return false;
                }
                return true;
            });
    }

    // Works in a fixed order: log the request, wrong key, queued fault, refused model, latency,
    // then the normal reply. Faults and refusals are therefore sent without the latency wait.
    void handle(const httplib::Request& req, httplib::Response& res, bool is_get) {
        // Group 1 of the route pattern is the model name: "/v1beta/models/abc:generateContent"
        // gives "abc".
        const std::string model = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        Request record;
        record.received = std::chrono::steady_clock::now();
        record.model = model;
        record.key_ok = req.get_header_value("x-goog-api-key") == api_key;
        // The key belongs in the header. This flags a key that leaks into the path or into a
        // parameter's value, and also a parameter named "key" whatever it holds.
        record.key_in_url = req.path.find(api_key) != std::string::npos;
        for (const auto& [name, value] : req.params) {
            if (value.find(api_key) != std::string::npos || name == "key") {
                record.key_in_url = true;
            }
        }
        Json body;
        if (is_get) {
            record.kind = Kind::Model;
        } else {
            try {
                body = Json::parse(req.body);
            } catch (const Json::exception&) {
                // An unreadable body is logged and answered before the fault queue is looked at,
                // so a queued fault stays there for the next request.
                std::lock_guard lock(mutex);
                requests.push_back(record);
                reply_json(res, 400,
                           error_body(400, "INVALID_ARGUMENT", "Invalid JSON payload received."));
                return;
            }
            // Only the first content entry is read. Missing fields fall back to empty values, so a
            // sparse request is still classified instead of throwing.
            const Json parts = body.value("/contents/0/parts"_json_pointer, Json::array());
            const Json config = body.value("generationConfig", Json::object());
            record.has_generation_config = body.contains("generationConfig");
            bool audio = false;
            for (const Json& m : config.value("responseModalities", Json::array())) {
                audio = audio || m == "AUDIO";
            }
            // Provisional: an inline picture found among the parts below changes the kind to
            // Describe, even when audio was asked for.
            record.kind = audio ? Kind::Speech : Kind::Text;
            if (audio) {
                record.voice = config.value(
                    "/speechConfig/voiceConfig/prebuiltVoiceConfig/voiceName"_json_pointer,
                    std::string());
            }
            for (const Json& part : parts) {
                // The first part with non-empty text becomes the prompt; later texts are ignored.
                if (part.contains("text") && record.prompt.empty()) {
                    record.prompt = part["text"].get<std::string>();
                }
                if (part.contains("inlineData")) {
                    record.kind = Kind::Describe;
                    record.image_mime = part["inlineData"].value("mimeType", std::string());
                    const auto bytes = services::decode_base64_strict(
                        part["inlineData"].value("data", std::string()));
                    // Data that fails the strict decoding leaves the picture fields at their
                    // initial values, while bytes that decode but are no readable picture set the
                    // width to -1. A test can thus tell the two apart.
                    if (bytes) {
                        try {
                            const vips::VImage img =
                                vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
                            record.image_width = img.width();
                            record.image_height = img.height();
                            record.image_bands = img.bands();
                        } catch (const vips::VError&) {
                            record.image_width = -1;
                        }
                    }
                }
            }
        }
        std::optional<Fault> fault;
        SpeechReply speech_reply;
        bool known_model = false;
        bool refused_model = false;
        {
            // Everything the reply depends on is copied in one locked step, so the reply can be
            // built without the mutex. The request is logged before it is answered, so a client
            // that has its answer can already find its request in the log.
            std::lock_guard lock(mutex);
            // Refusal applies to generateContent only; a GET for the same model is still answered
            // from the known models.
            refused_model = !is_get && refused_models.count(model) > 0;
            requests.push_back(record);
            // Each request with a readable body uses up one fault, GET requests included.
            if (!faults.empty()) {
                fault = faults.front();
                faults.pop_front();
            }
            speech_reply = speech;
            known_model = models.count(model) > 0;
        }
        // A wrong key replaces any queued fault, which has already been taken off the queue by
        // then.
        if (!record.key_ok) {
            fault = Fault::WrongKey;
        }
        if (fault) {
            reply_fault(*fault, res, model);
            return;
        }
        if (refused_model) {
            reply_json(res, 404,
                       error_body(404, "NOT_FOUND",
                                  "models/" + model +
                                      " is not found for API version v1beta, or is not supported "
                                      "for generateContent. Call ListModels to see the list of "
                                      "available models and their supported methods."));
            return;
        }
        {
            // A service that takes its time: each answer waits a while (the stand-in's end cuts
            // the wait short).
            std::unique_lock lock(mutex);
            if (latency_max > 0) {
                std::uniform_real_distribution<double> pick(latency_min, latency_max);
                const double wait = pick(latency_rng);
                // Waiting on the condition variable releases the mutex, so delayed requests
                // overlap instead of queueing behind each other. A plain sleep under this lock
                // would block all the others.
                stop_cv.wait_for(lock, std::chrono::duration<double>(wait),
                                 [this] { return stopping; });
            }
        }
        switch (record.kind) {
        case Kind::Model:
            // Only the GET route checks the known models; a generateContent call for an unknown
            // name gets a normal reply unless that name was refused.
            if (!known_model) {
                reply_json(res, 404,
                           error_body(404, "NOT_FOUND",
                                      "models/" + model +
                                          " is not found for API version v1beta, or is not "
                                          "supported for generateContent. Call ListModels to see "
                                          "the list of available models and their supported "
                                          "methods."));
                return;
            }
            reply_json(res, 200,
                       Json{{"name", "models/" + model},
                            {"version", "001"},
                            {"displayName", model},
                            {"inputTokenLimit", 1048576},
                            {"outputTokenLimit", 65536},
                            {"supportedGenerationMethods",
                             Json::array({"generateContent", "countTokens"})}});
            return;
        case Kind::Text:
            reply_json(res, 200, text_reply("OK", model));
            return;
        case Kind::Describe: {
            // The reply repeats the size and bands that were decoded, so a test can check which
            // picture arrived: a 640 by 480 picture with 4 bands gives "640x480 4-band". The
            // blanks and the newline around the sentence are part of the reply.
            const std::string layout = record.image_bands == 1 ? "L"
                                       : record.image_bands == 3
                                           ? "RGB"
                                           : std::to_string(record.image_bands) + "-band";
            reply_json(res, 200,
                       text_reply("  A stand-in description of a " +
                                      std::to_string(record.image_width) + "x" +
                                      std::to_string(record.image_height) + " " + layout +
                                      " picture.\n",
                                  model));
            return;
        }
        case Kind::Speech: {
            Json part;
            // The first setting that applies wins: no audio part at all, then a ready-made data
            // field, then given audio bytes, then a generated tone.
            if (speech_reply.omit_inline_data) {
                part = {{"text", "I cannot read that aloud."}};
            } else {
                std::string data;
                if (speech_reply.data_field) {
                    // Sent as it stands, without encoding, so a test can supply text that is not
                    // valid base64.
                    data = *speech_reply.data_field;
                } else if (speech_reply.audio) {
                    data = services::encode_base64(*speech_reply.audio);
                } else {
                    long long rate = 24000;
                    const auto at = speech_reply.mime.find("rate=");
                    if (at != std::string::npos) {
                        // Skips the five characters of "rate=" and reads digits up to the first
                        // other character: "audio/L16;rate=16000" gives 16000. Text without digits
                        // gives 0, which the range check below turns into the default.
                        rate = std::atoll(speech_reply.mime.c_str() + at + 5);
                    }
                    // The limits also bound the size of the generated audio. Only the tone's rate
                    // is replaced; the MIME type in the reply still says what the test set.
                    if (rate < 8000 || rate > 96000) {
                        rate = 24000;
                    }
                    data = services::encode_base64(speech_pcm(word_count(record.prompt), rate));
                }
                part = {{"inlineData", {{"mimeType", speech_reply.mime}, {"data", data}}}};
            }
            reply_json(res, 200,
                       Json{{"candidates",
                             Json::array(
                                 {{{"content", {{"parts", Json::array({part})}, {"role", "model"}}},
                                   {"finishReason", "STOP"},
                                   {"index", 0}}})},
                            {"usageMetadata", {{"promptTokenCount", 9}, {"totalTokenCount", 200}}},
                            {"modelVersion", model}});
            return;
        }
        }
    }
};

// The server is bound and running when the constructor returns, so base_url() can be used straight
// away and the destructor's stop() meets a running server.
GeminiStub::GeminiStub(std::string api_key) : state_(std::make_shared<State>()) {
    State* s = state_.get();
    s->api_key = std::move(api_key);
    // The configured models are read once, here; a test that changes the configuration later has
    // to add the new name with add_model.
    s->models = {config::get_string("GEMINI_MODEL"), config::get_string("GEMINI_TTS_MODEL")};
    // Hangs hold a worker each, so keep enough workers for the concurrent tests.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // The handlers hold a plain pointer to the state, which stays valid because the destructor
    // joins the listener before the state is released.
    s->server.Post(
        R"(/v1beta/models/([^/:]+):generateContent)",
        [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res, false); });
    s->server.Get(
        R"(/v1beta/models/([^/:]+))",
        [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res, true); });
    // The system picks a free port, so several stubs or test programs can run side by side.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    // Throwing here is possible because the listener has not started yet; a joinable thread
    // destroyed during unwinding would end the program.
    if (s->port <= 0) {
        throw std::runtime_error("The Gemini stand-in could not bind a loopback port.");
    }
    s->listener = std::thread([s] {
        // Writing to a client that left raises SIGPIPE; the worker threads inherit this mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // The pool's workers are created inside this call, so the signal mask has to be in place
        // first. The thread that built the stub keeps its own mask.
        s->server.listen_after_bind();
    });
    while (!s->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: the flag and the notice release handlers that are hanging or waiting, then
// the server stops, then the listener is joined. Without the flag, the join could last as long as
// the longest wait still running.
GeminiStub::~GeminiStub() {
    {
        // Setting the flag under the mutex closes the gap in which a handler has checked it but is
        // not yet asleep, and would miss the notice.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stop_cv.notify_all();
    state_->server.stop();
    if (state_->listener.joinable()) {
        state_->listener.join();
    }
}

std::string GeminiStub::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Appends to the queue, so successive calls play out in order: two RateLimited and then one Empty
// fail the next three requests. A count of zero or less adds nothing.
void GeminiStub::fail_next(Fault fault, int count) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < count; ++i) {
        state_->faults.push_back(fault);
    }
}

// Affects rate-limit replies built from now on; it queues no fault, so fail_next is still needed.
// An empty optional drops the RetryInfo detail.
void GeminiStub::set_rate_limit(std::string retry_sentence,
                                std::optional<std::string> retry_delay) {
    std::lock_guard lock(state_->mutex);
    state_->retry_sentence = std::move(retry_sentence);
    state_->retry_delay = std::move(retry_delay);
}

// A maximum of zero turns the wait off. The minimum must not exceed the maximum, as the
// distribution requires. Reseeding restarts the sequence, so the same seed gives the same waits.
void GeminiStub::set_latency(double min_seconds, double max_seconds, unsigned seed) {
    std::lock_guard lock(state_->mutex);
    state_->latency_min = min_seconds;
    state_->latency_max = max_seconds;
    state_->latency_rng.seed(seed);
}

// A hang that has already begun keeps the deadline it computed at its start.
void GeminiStub::set_hang_seconds(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->hang_seconds = seconds;
}

// Replaces the whole setting at once and holds for every later speech request until it is set
// again.
void GeminiStub::set_speech_reply(SpeechReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->speech = std::move(reply);
}

void GeminiStub::add_model(std::string model) {
    std::lock_guard lock(state_->mutex);
    state_->models.insert(std::move(model));
}

void GeminiStub::refuse_model(std::string model) {
    std::lock_guard lock(state_->mutex);
    state_->refused_models.insert(std::move(model));
}

// Requests answered with a fault are in the log too, so a call that succeeds on its third try
// counts as three.
int GeminiStub::count(Kind kind) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& r : state_->requests) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

// Returns a copy made under the lock, so the caller can walk through it while workers go on adding
// to the log.
std::vector<GeminiStub::Request> GeminiStub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

// A client that leaves is noticed only when a later write fails, so a test should allow some time
// for the count to rise.
int GeminiStub::abandoned_hangs() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

// The base class is built first, so the port is known by the time its address goes into the
// configuration.
GeminiSession::GeminiSession(const std::string& api_key) : GeminiStub(api_key) {
    config::set("GEMINI_API_BASE", base_url());
    config::set("GEMINI_API_DELAY_SECONDS", 0.0);
    services::set_api_key_cache_for_tests(api_key);
    services::configure_api(api_key);
}

// Runs before the base destructor, so the configuration stops pointing at the server while it is
// still up. It restores the defaults, not the earlier values, so sessions must not be nested: the
// inner one's end would undo the outer one's address.
GeminiSession::~GeminiSession() {
    services::set_api_key_cache_for_tests(std::nullopt, false);
    config::set("GEMINI_API_BASE", config::default_value("GEMINI_API_BASE"));
    config::set("GEMINI_API_DELAY_SECONDS", config::default_value("GEMINI_API_DELAY_SECONDS"));
}

} // namespace tav::test
