// An in-process loopback stand-in for the Gemini API that speaks its REST wire format:
// generateContent for pictures, plain text and speech, models.get, and scripted faults.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav::test {

class GeminiStub {
public:
    enum class Kind { Describe, Text, Speech, Model };
    enum class Fault {
        RateLimited, // 429 RESOURCE_EXHAUSTED with a RetryInfo retryDelay
        Hang,     // headers, then white space trickling until the client leaves (or a late reply)
        Empty,    // 200 with an empty candidate list
        WrongKey, // 400 INVALID_ARGUMENT, API_KEY_INVALID
        ServerError, // 500 INTERNAL
        Overloaded,  // 503 UNAVAILABLE "The model is overloaded. Please try again later."
    };

    // How speech requests are answered; the default is 16-bit PCM at 24000 Hz, 0.3 s per word.
    struct SpeechReply {
        std::string mime = "audio/L16;codec=pcm;rate=24000";
        std::optional<std::string> audio;      // these raw bytes instead of the generated PCM
        std::optional<std::string> data_field; // this text verbatim as the base64 field
        bool omit_inline_data = false;         // a text part instead of the audio part
    };

    struct Request {
        Kind kind = Kind::Text;
        std::string model;       // as the path named it, decoded
        bool key_ok = false;     // the x-goog-api-key header carried the expected key
        bool key_in_url = false; // the key appeared in the path or query (it never may)
        std::string prompt;      // the first text part
        int image_width = 0;     // the uploaded picture, decoded
        int image_height = 0;
        int image_bands = 0;
        std::string image_mime;
        std::string voice; // speech: the prebuilt voice name
        bool has_generation_config = false;
        std::chrono::steady_clock::time_point received;
    };

    // Listens on 127.0.0.1 at a free port; requests must carry `api_key`.
    explicit GeminiStub(std::string api_key);
    ~GeminiStub();
    GeminiStub(const GeminiStub&) = delete;
    GeminiStub& operator=(const GeminiStub&) = delete;

    // "http://127.0.0.1:<port>", the value for GEMINI_API_BASE.
    std::string base_url() const;

    // The next `count` requests of any kind fail this way (queued after earlier faults).
    void fail_next(Fault fault, int count = 1);
    // The rate-limit reply's closing sentence and RetryInfo delay (absent: no RetryInfo).
    void set_rate_limit(std::string retry_sentence, std::optional<std::string> retry_delay);
    // How long a hang lasts before its late reply (default 20 s; the stand-in's end cuts it short).
    void set_hang_seconds(double seconds);
    // Every answer after this waits a time drawn from [min, max] seconds (seeded, so a run can
    // be repeated); 0, 0 answers at once.
    void set_latency(double min_seconds, double max_seconds, unsigned seed = 7);
    void set_speech_reply(SpeechReply reply);
    // Models that models.get reports as accessible, besides the default models of the settings.
    void add_model(std::string model);
    // generateContent for this model is answered 404 NOT_FOUND, as the service answers a model
    // it does not have.
    void refuse_model(std::string model);

    int count(Kind kind) const;
    std::vector<Request> requests() const;
    // Hangs whose client closed the connection before the late reply was sent.
    int abandoned_hangs() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A stand-in the whole process talks to while this object lives: GEMINI_API_BASE points at it,
// the start spacing is off and the key cache holds its key.
class GeminiSession : public GeminiStub {
public:
    explicit GeminiSession(const std::string& api_key);
    ~GeminiSession();
};

} // namespace tav::test
