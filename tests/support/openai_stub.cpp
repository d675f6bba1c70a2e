/*
 * Answers a small set of OpenAI-style routes over loopback HTTP so that a client can be tested
 * against known replies and failures. The constructor binds a port, starts a listener thread and
 * routes requests into State, whose handlers run on the server's worker threads. A chat or speech
 * request is checked for its token, then its shape, and recorded; then a queued fault may answer
 * it, and otherwise the success reply is built. The setters and getters reach the same State from
 * the test's thread, so one mutex guards what both sides touch. Destruction wakes the waiting
 * replies before it stops and joins the server.
 */
#include "support/openai_stub.h"

#include "core/services/base64.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vips/vips8>

namespace tav::test {

using Json = nlohmann::json;

namespace {

// Builds the error envelope that the handlers share. An empty code becomes JSON null rather than
// an empty string, so the key is present either way.
Json error_body(const std::string& message, const std::string& type,
                const std::string& code = std::string()) {
    Json e = {{"message", message}, {"type", type}, {"param", nullptr}};
    e["code"] = code.empty() ? Json(nullptr) : Json(code);
    return Json{{"error", e}};
}

// Counts a word at its first character, where a non-space follows a space or the start. Runs of
// blanks therefore add nothing: "a  b\n" gives 2, and an empty text gives 0.
int word_count(const std::string& text) {
    int words = 0;
    bool in_word = false;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        words += (!space && !in_word) ? 1 : 0;
        in_word = !space;
    }
    return words;
}

// The characters (code points) of UTF-8 text, as the API counts its input.
std::size_t char_count(const std::string& text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points. A two-byte "é" counts once.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A quiet 330 Hz tone, 0.3 s per word, as 16-bit little-endian samples at `rate`, each frame
// repeated on `channels` channels.
std::string speech_pcm(int words, long long rate = 24000, int channels = 1) {
    // At least one word is assumed, so a text without words still gets sound. Multiplying before
    // dividing keeps the integer result exact where it can be: two words at 24000 Hz give 2 *
    // 24000 * 3 / 10 = 14400 frames, which is 28800 bytes in mono.
    const long long frames = static_cast<long long>(std::max(words, 1)) * rate * 3 / 10;
    std::string pcm;
    pcm.reserve(static_cast<std::size_t>(frames * channels) * 2);
    for (long long i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            3000.0 * std::sin(2.0 * M_PI * 330.0 * static_cast<double>(i) / rate));
        // The bits are taken as unsigned so that the shift yields the plain high byte of a
        // negative sample: -2 is 0xFFFE and goes out as FE, then FF.
        const auto u = static_cast<std::uint16_t>(v);
        for (int c = 0; c < channels; ++c) {
            pcm.push_back(static_cast<char>(u & 0xFF));
            pcm.push_back(static_cast<char>(u >> 8));
        }
    }
    return pcm;
}

// Appends the value lowest byte first, as WAV headers need whatever the byte order of the host.
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

// The PCM as a stereo 24 kHz WAV file, so the client has to make it mono itself.
std::string stereo_wav(const std::string& mono) {
    std::string data;
    // Each two-byte sample is written twice, once for the left and once for the right channel. A
    // trailing odd byte would be left out.
    for (std::size_t i = 0; i + 1 < mono.size(); i += 2) {
        data.append(mono, i, 2);
        data.append(mono, i, 2);
    }
    std::string out = "RIFF";
    // The RIFF size counts what follows its own field: 4 bytes of "WAVE", 24 of the format chunk
    // and 8 of the data chunk's header make 36, plus the samples. One word has 7200 frames, so
    // 28800 data bytes and a size of 28836.
    put32(out, static_cast<std::uint32_t>(36 + data.size()));
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1);
    put16(out, 2);
    put32(out, 24000);
    // Bytes per second: a stereo frame of 16-bit samples takes 4 bytes, the same 4 that is written
    // next as the frame size.
    put32(out, 24000 * 4);
    put16(out, 4);
    put16(out, 16);
    out += "data";
    put32(out, static_cast<std::uint32_t>(data.size()));
    return out + data;
}

} // namespace

// What the handlers and the public methods share. The token and the port are set before the
// listener thread starts and only read afterwards, so they need no lock; the fields declared after
// the mutex do.
struct OpenAIStub::State {
    std::optional<std::string> token;
    httplib::Server server;
    std::thread listener;
    int port = 0;

    mutable std::mutex mutex;
    // Waited on by slow replies together with `stopping`, so that shutdown need not sit out their
    // delay.
    std::condition_variable stop_cv;
    bool stopping = false;
    // Taken from the front, one for each chat or speech request that gets past the earlier checks.
    // The listings of models and voices do not use up faults.
    std::deque<Fault> faults;
    std::optional<std::string> retry_after = "3";
    // Replaces the message of the RateLimited, Busy and ServerError replies; Unauthorized has a
    // fixed text.
    std::optional<std::string> fault_message;
    double slow_seconds = 20.0;
    // Model name to whether it takes pictures. A chat request for a name that is absent gets 404,
    // and one for a name mapped to false gets 400.
    std::map<std::string, bool> models = {{"vision-model", true}};
    std::vector<std::string> voices = {"alloy", "nova"};
    VoiceListing listing = VoiceListing::AudioVoices;
    bool refuses_wav = false;
    std::string pcm_type = "audio/pcm";
    int pcm_rate = 24000;
    int pcm_channels = 1;
    std::vector<Request> requests;
    int abandoned = 0;

    static void reply_json(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        // With a parameter the type is not one cpp-httplib compresses, so a slow reply's
        // trickle reaches the socket at once instead of waiting in the compressor.
        res.set_content(body.dump(), "application/json; charset=utf-8");
    }

    // Returns true when a fault was answered.
    bool answer_fault(httplib::Response& res, const std::function<void()>& late_reply) {
        std::optional<Fault> fault;
        std::optional<std::string> after;
        std::optional<std::string> message;
        double slow = 0;
        {
            // The fault is popped and the settings are copied in one locked step, so two requests
            // cannot take the same fault and the reply can be built without the lock.
            std::lock_guard lock(mutex);
            if (!faults.empty()) {
                fault = faults.front();
                faults.pop_front();
            }
            after = retry_after;
            message = fault_message;
            slow = slow_seconds;
        }
        if (!fault) {
            return false;
        }
        switch (*fault) {
        case Fault::RateLimited:
        // Both faults share the header and the body and differ in the status, 503 for Busy and 429
        // for RateLimited. Without a retry value the header is left out.
        case Fault::Busy:
            if (after) {
                res.set_header("Retry-After", *after);
            }
            reply_json(res, *fault == Fault::Busy ? 503 : 429,
                       error_body(message.value_or("Rate limit reached; please slow down."),
                                  "rate_limit_error"));
            return true;
        case Fault::ServerError:
            reply_json(
                res, 500,
                error_body(message.value_or("The model crashed while loading."), "server_error"));
            return true;
        case Fault::Unauthorized:
            reply_json(res, 401,
                       error_body("Incorrect API key provided.", "invalid_request_error",
                                  "invalid_api_key"));
            return true;
        case Fault::Malformed:
            res.status = 200;
            // A success status with JSON that stops in the middle, so the failure appears when the
            // client parses the body and not in the status.
            res.set_content("{\"choices\": [{\"message\": ", "application/json; charset=utf-8");
            return true;
        case Fault::Slow:
            slow_reply(res, slow, late_reply);
            return true;
        }
        return false;
    }

    // Headers go out at once and the body waits; a client that leaves shows as a failed write.
    void slow_reply(httplib::Response& res, double seconds, const std::function<void()>& late) {
        // The finished reply is built first, to learn its status, type and body. This runs inside
        // the handler, while the `res` that the callback refers to is still alive; the provider
        // below works from copies.
        late();
        const std::string body = res.body;
        const std::string type = res.get_header_value("Content-Type");
        // cpp-httplib sends a non-empty body in preference to a content provider, so the body has
        // to go or the reply would leave at once.
        res.body.clear();
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        res.set_chunked_content_provider(
            type.empty() ? "application/json" : type,
            [this, deadline, body, json = type.find("json") != std::string::npos || type.empty()](
                size_t, httplib::DataSink& sink) {
                // The wait gives up the mutex, so other requests and the setters carry on
                // meanwhile. Each call waits at most 100 ms: with a delay of 0.25 s the waits end
                // at about 100, 200 and 250 ms, so a JSON reply sends two spaces and then its
                // body.
                std::unique_lock lock(mutex);
                const bool ended =
                    stop_cv.wait_until(lock,
                                       std::min(deadline, std::chrono::steady_clock::now() +
                                                              std::chrono::milliseconds(100)),
                                       [this] { return stopping; });
                if (ended || std::chrono::steady_clock::now() >= deadline) {
                    // Writing can block on the client, so the lock is dropped first.
                    lock.unlock();
                    if (sink.write(body.data(), body.size())) {
                        sink.done();
                    }
                    return true;
                }
                lock.unlock();
                // White space is valid before a JSON value and shows when the client has left;
                // sound cannot carry any, so it just waits.
                if (json && !sink.write(" ", 1)) {
                    // The lock was released before the write, so it is taken again for the
                    // counter. Returning false ends the response, while the true below has the
                    // server call this provider again.
                    std::lock_guard again(mutex);
                    ++abandoned;
                    return false;
                }
                return true;
            });
    }

    // Checks the token and writes the 401 itself, so a caller that gets false must record the
    // request and return without touching the reply. The header is stored before the test, which
    // lets a refused request show what it carried. With no token set, whatever arrives is
    // accepted.
    bool authorised(const httplib::Request& req, Request& record, httplib::Response& res) {
        record.authorization = req.get_header_value("Authorization");
        if (token && record.authorization != "Bearer " + *token) {
            reply_json(res, 401,
                       error_body("Incorrect API key provided.", "invalid_request_error",
                                  "invalid_api_key"));
            return false;
        }
        return true;
    }

    // Takes the mutex itself, so a caller must not hold it already; the mutex is not recursive.
    void keep(const Request& record) {
        std::lock_guard lock(mutex);
        requests.push_back(record);
    }

    // The shape the API defines for a description request; "" when it is right.
    std::string check_chat(const Json& body, Request& record) {
        // Parsing also accepts a bare list or number, so this comes before the lookups by key.
        // Fields are stored in the record as they pass, so a request refused later keeps what was
        // read up to then.
        if (!body.is_object())
            return "the body is not a JSON object";
        if (!body.contains("model") || !body["model"].is_string() ||
            body["model"].get<std::string>().empty()) {
            return "model is missing";
        }
        record.model = body["model"].get<std::string>();
        // The number must be written as an integer: 300 passes, while 300.0 is parsed as a float
        // and is refused, as is 0.
        if (!body.contains("max_tokens") || !body["max_tokens"].is_number_integer() ||
            body["max_tokens"].get<long long>() <= 0) {
            return "max_tokens must be a positive integer";
        }
        record.max_tokens = body["max_tokens"].get<long long>();
        if (body.contains("temperature") && !body["temperature"].is_number()) {
            return "temperature must be a number";
        }
        if (!body.contains("messages") || !body["messages"].is_array() ||
            body["messages"].size() != 1) {
            return "messages must hold one message";
        }
        const Json& message = body["messages"][0];
        if (message.value("role", std::string()) != "user" || !message.contains("content") ||
            !message["content"].is_array()) {
            return "the message must be a user message with a list of content parts";
        }
        bool text = false;
        bool image = false;
        // The parts may come in either order, and a part of another kind refuses the request. If
        // there are several text parts, the last one stays in the record.
        for (const Json& part : message["content"]) {
            const std::string type = part.value("type", std::string());
            if (type == "text" && part.contains("text") && part["text"].is_string()) {
                text = true;
                record.prompt = part["text"].get<std::string>();
            } else if (type == "image_url" && part.contains("image_url") &&
                       part["image_url"].is_object() && part["image_url"].contains("url") &&
                       part["image_url"]["url"].is_string()) {
                const std::string url = part["image_url"]["url"].get<std::string>();
                const std::string prefix = "data:image/jpeg;base64,";
                // Searching backwards from position 0 can match only at the start, so this is a
                // starts-with test.
                if (url.rfind(prefix, 0) != 0) {
                    return "the picture is not a JPEG data URI";
                }
                const auto bytes = services::decode_base64_strict(url.substr(prefix.size()));
                if (!bytes) {
                    return "the data URI is not valid base64";
                }
                try {
                    // libvips reads from the given buffer without copying it, so `bytes` has to
                    // outlive the image; being declared first, it is destroyed last.
                    const vips::VImage img =
                        vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
                    record.image_width = img.width();
                    record.image_height = img.height();
                } catch (const vips::VError&) {
                    return "the data URI does not decode to a picture";
                }
                image = true;
            } else {
                return "a content part has an unknown shape";
            }
        }
        if (!text || !image) {
            return "the content needs one text part and one image_url part";
        }
        return {};
    }

    // The request is recorded before faults are looked at, so refused and faulted requests count
    // as well. One with a bad token or a bad shape leaves the fault queue as it was.
    void chat(const httplib::Request& req, httplib::Response& res) {
        Request record;
        record.kind = Kind::Chat;
        if (!authorised(req, record, res)) {
            keep(record);
            return;
        }
        Json body;
        try {
            body = Json::parse(req.body);
        } catch (const Json::exception&) {
            record.shape_error = "the body is not JSON";
        }
        if (record.shape_error.empty()) {
            record.shape_error = check_chat(body, record);
        }
        keep(record);
        if (!record.shape_error.empty()) {
            reply_json(res, 400, error_body(record.shape_error, "invalid_request_error"));
            return;
        }
        // The success reply, kept as a callback because it is sent either directly at the end or
        // through slow_reply. It repeats the decoded picture size, "64x48" for such an upload, and
        // pads the sentence with blanks and a newline that the client has to trim for the bare
        // text.
        const auto late = [&res, record] {
            reply_json(
                res, 200,
                Json{{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"model", record.model},
                     {"choices",
                      Json::array({{{"index", 0},
                                    {"message",
                                     {{"role", "assistant"},
                                      {"content", "  A stand-in description of a " +
                                                      std::to_string(record.image_width) + "x" +
                                                      std::to_string(record.image_height) +
                                                      " picture.\n"}}},
                                    {"finish_reason", "stop"}}})},
                     {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 9}}}});
        };
        // Faults come before the model lookup, so a queued fault hides the 404 or 400 that the
        // model would otherwise get.
        if (answer_fault(res, late)) {
            return;
        }
        bool known = false;
        bool vision = false;
        {
            std::lock_guard lock(mutex);
            const auto it = models.find(record.model);
            known = it != models.end();
            // The iterator may be read only when the model was found, hence the short-circuit.
            vision = known && it->second;
        }
        if (!known) {
            reply_json(res, 404,
                       error_body("model '" + record.model + "' not found", "not_found_error"));
            return;
        }
        if (!vision) {
            reply_json(
                res, 400,
                error_body("This model does not support image input.", "invalid_request_error"));
            return;
        }
        late();
    }

    void speech(const httplib::Request& req, httplib::Response& res) {
        Request record;
        record.kind = Kind::Speech;
        if (!authorised(req, record, res)) {
            keep(record);
            return;
        }
        Json body;
        try {
            body = Json::parse(req.body);
            // A missing key gives an empty string, which the check for required fields catches. A
            // value of the wrong type, such as a number for the model, throws and is reported as a
            // shape error.
            record.model = body.value("model", std::string());
            record.voice = body.value("voice", std::string());
            record.input = body.value("input", std::string());
            record.response_format = body.value("response_format", std::string());
        } catch (const Json::exception&) {
            record.shape_error = "the body is not JSON with model, input, voice";
        }
        if (record.shape_error.empty() &&
            (record.model.empty() || record.voice.empty() || record.input.empty())) {
            record.shape_error = "model, input and voice are required";
        }
        // The limit is in code points: 4096 two-byte characters pass although they take 8192
        // bytes, and 4097 characters fail.
        if (record.shape_error.empty() && char_count(record.input) > 4096) {
            record.shape_error = "input: String should have at most 4096 characters";
        }
        bool refuse_wav = false;
        bool voice_known = false;
        std::string type;
        int rate = 0;
        int channels = 0;
        {
            // The voice settings are copied under one lock, so a reply keeps the rate, channels
            // and type that were in force when its request came in, even if a setter runs
            // meanwhile.
            std::lock_guard lock(mutex);
            refuse_wav = refuses_wav;
            voice_known = std::find(voices.begin(), voices.end(), record.voice) != voices.end();
            type = pcm_type;
            rate = pcm_rate;
            channels = pcm_channels;
        }
        // This stands after the locked block because keep takes the same mutex and would otherwise
        // deadlock.
        keep(record);
        if (!record.shape_error.empty()) {
            reply_json(res, 400, error_body(record.shape_error, "invalid_request_error"));
            return;
        }
        if (record.response_format != "wav" && record.response_format != "pcm") {
            reply_json(res, 400,
                       error_body("Unsupported response_format '" + record.response_format + "'.",
                                  "invalid_request_error"));
            return;
        }
        // Format refusals come before the fault queue, so a client that retries with pcm after a
        // refused wav meets the queued fault on its second request.
        if (refuse_wav && record.response_format == "wav") {
            reply_json(res, 400,
                       error_body("Unsupported response_format 'wav'; use mp3 or pcm.",
                                  "invalid_request_error"));
            return;
        }
        const auto late = [&res, record, type, rate, channels] {
            res.status = 200;
            if (record.response_format == "wav") {
                // The WAV header has a fixed rate of 24000, so the samples are made with the
                // default rate; the values from set_pcm_reply apply to raw pcm alone.
                res.set_content(stereo_wav(speech_pcm(word_count(record.input))), "audio/wav");
            } else {
                res.set_content(speech_pcm(word_count(record.input), rate, channels), type);
            }
        };
        if (answer_fault(res, late)) {
            return;
        }
        // Checked after the faults, like the model in chat, so an unknown voice is reported once
        // no fault is waiting.
        if (!voice_known) {
            reply_json(
                res, 400,
                error_body("Voice '" + record.voice + "' not found.", "invalid_request_error"));
            return;
        }
        late();
    }

    // `path` is where the request went: the models, or one of the places voices are listed.
    void list(const httplib::Request& req, httplib::Response& res, Kind kind,
              VoiceListing path = VoiceListing::AudioVoices) {
        Request record;
        record.kind = kind;
        record.query_model = req.get_param_value("model");
        if (!authorised(req, record, res)) {
            keep(record);
            return;
        }
        // The record is stored before the lock below, since keep locks the same mutex. That lock
        // is then held until the reply is built from the models or voices.
        keep(record);
        std::lock_guard lock(mutex);
        if (kind == Kind::Models) {
            Json data = Json::array();
            for (const auto& [name, vision] : models) {
                data.push_back({{"id", name}, {"object", "model"}, {"owned_by", "stand-in"}});
            }
            reply_json(res, 200, Json{{"object", "list"}, {"data", data}});
            return;
        }
        // The per-model listing has no path value of its own and is served on the plain audio
        // voices path. With PerModel set, a request there passes the next test although `listing`
        // and `path` differ, while one to the speech voices path gets 404.
        const bool per_model =
            listing == VoiceListing::PerModel && path == VoiceListing::AudioVoices;
        if (listing != path && !per_model) {
            // This body has a `detail` key and not the `error` object of the other failures, so a
            // client cannot count on finding a message there.
            reply_json(res, 404, Json{{"detail", "Not Found"}});
        } else if (listing == VoiceListing::SpeechVoices) {
            // speaches' shape: a list of voice objects.
            Json list = Json::array();
            for (const auto& voice : voices) {
                list.push_back({{"voice_id", voice}, {"model_id", "kokoro"}, {"object", "voice"}});
            }
            reply_json(res, 200, list);
        } else if (!per_model) {
            // Here the setting and the path are both AudioVoices, and the voices go out as plain
            // strings.
            reply_json(res, 200, Json{{"voices", voices}});
        } else if (record.query_model.empty()) {
            // Leaving out the model is not an error: the reply is a 200 with no voices, so a
            // client has to name a model to get any.
            reply_json(res, 200, Json{{"voices", Json::array()}});
        } else if (record.query_model != "tts-1" && record.query_model != "kokoro") {
            reply_json(
                res, 404,
                error_body("model '" + record.query_model + "' not found", "not_found_error"));
        } else {
            // The same voices are listed for either accepted model, each entry repeating the model
            // that was asked for.
            Json list = Json::array();
            for (const auto& voice : voices) {
                list.push_back(
                    {{"name", voice}, {"language", "en_US"}, {"model", record.query_model}});
            }
            reply_json(res, 200, Json{{"voices", list}});
        }
    }
};

// Returns once the server is accepting requests, and throws if no port can be bound. The route
// handlers hold a plain pointer to State, because a shared one stored in the server that State
// owns would keep State alive for good; the destructor's join makes the plain pointer valid for as
// long as they run.
OpenAIStub::OpenAIStub(std::optional<std::string> token) : state_(std::make_shared<State>()) {
    State* s = state_.get();
    s->token = std::move(token);
    // The server takes ownership of the pool. A slow reply occupies its worker until it ends, so
    // several workers are needed for other requests to be answered meanwhile.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    s->server.Post("/v1/chat/completions",
                   [s](const httplib::Request& req, httplib::Response& res) { s->chat(req, res); });
    s->server.Post("/v1/audio/speech", [s](const httplib::Request& req, httplib::Response& res) {
        s->speech(req, res);
    });
    s->server.Get("/v1/models", [s](const httplib::Request& req, httplib::Response& res) {
        s->list(req, res, Kind::Models);
    });
    s->server.Get("/v1/audio/voices", [s](const httplib::Request& req, httplib::Response& res) {
        s->list(req, res, Kind::Voices, VoiceListing::AudioVoices);
    });
    s->server.Get("/v1/audio/speech/voices",
                  [s](const httplib::Request& req, httplib::Response& res) {
                      s->list(req, res, Kind::Voices, VoiceListing::SpeechVoices);
                  });
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) {
        throw std::runtime_error("The model server stand-in could not bind a loopback port.");
    }
    s->listener = std::thread([s] {
        // A thread inherits the signal mask of the one that starts it, so blocking SIGPIPE before
        // listening covers the workers too. Writing to a connection the client has closed then
        // returns an error, which slow_reply counts, and does not end the process.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        s->server.listen_after_bind();
    });
    // cpp-httplib's stop acts only on a running server, so without this wait a stub destroyed
    // straight away could miss the stop and hang in the join.
    while (!s->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

OpenAIStub::~OpenAIStub() {
    {
        // The flag is set under the mutex so that a slow reply cannot miss it between testing it
        // and going to sleep. Woken replies then try to send their body at once.
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stop_cv.notify_all();
    state_->server.stop();
    if (state_->listener.joinable()) {
        // The handlers use State through a plain pointer, so it may be released only after the
        // listener has ended.
        state_->listener.join();
    }
}

std::string OpenAIStub::base_url() const {
    // The /v1 prefix is part of the base, so a client appends paths such as /chat/completions to
    // it.
    return "http://127.0.0.1:" + std::to_string(state_->port) + "/v1";
}

// Adds to the end of the queue, so calls with different faults play out in the order they were
// made. A count of zero or less adds nothing.
void OpenAIStub::fail_next(Fault fault, int count) {
    std::lock_guard lock(state_->mutex);
    for (int i = 0; i < count; ++i) {
        state_->faults.push_back(fault);
    }
}

void OpenAIStub::set_fault_message(std::string message) {
    std::lock_guard lock(state_->mutex);
    state_->fault_message = std::move(message);
}

void OpenAIStub::set_retry_after(std::optional<std::string> value) {
    std::lock_guard lock(state_->mutex);
    state_->retry_after = std::move(value);
}

// Read when the fault is taken from the queue, so a slow reply already under way keeps its
// deadline.
void OpenAIStub::set_slow_seconds(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->slow_seconds = seconds;
}

// A name that is already listed gets its vision flag replaced, so passing "vision-model" with
// false makes the built-in model refuse pictures.
void OpenAIStub::add_model(std::string model, bool vision) {
    std::lock_guard lock(state_->mutex);
    state_->models[std::move(model)] = vision;
}

// Replaces the whole list, the two default voices included. Speech requests are checked against
// the same list, so a voice left out here is refused there too.
void OpenAIStub::set_voices(std::vector<std::string> voices, VoiceListing listing) {
    std::lock_guard lock(state_->mutex);
    state_->voices = std::move(voices);
    state_->listing = listing;
}

void OpenAIStub::set_pcm_reply(std::string content_type, int rate, int channels) {
    std::lock_guard lock(state_->mutex);
    state_->pcm_type = std::move(content_type);
    state_->pcm_rate = rate;
    state_->pcm_channels = channels;
}

void OpenAIStub::set_refuses_wav(bool refuses) {
    std::lock_guard lock(state_->mutex);
    state_->refuses_wav = refuses;
}

// Counts what was recorded, including requests that were refused or answered with a fault, so each
// retry by the client adds one.
int OpenAIStub::count(Kind kind) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& r : state_->requests) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

// Returns a copy made under the lock, so the caller can go through it while further requests
// arrive.
std::vector<OpenAIStub::Request> OpenAIStub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

int OpenAIStub::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

} // namespace tav::test
