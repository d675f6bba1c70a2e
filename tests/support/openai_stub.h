// An in-process loopback stand-in for a model server's OpenAI-compatible API: chat completions
// with a picture, audio/speech, the model and voice lists, and scripted faults. It is strict about
// the request's shape and answers a malformed request with 400, as real servers do.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tav::test {

class OpenAIStub {
public:
    enum class Kind { Chat, Speech, Models, Voices };
    enum class Fault {
        RateLimited,  // 429 with Retry-After (see set_retry_after)
        Busy,         // 503 with Retry-After
        ServerError,  // 500
        Unauthorized, // 401 whatever the token
        Malformed,    // 200 with a body that is not JSON
        Slow,         // the reply comes only after set_slow_seconds; a client that leaves is noted
    };

    struct Request {
        Kind kind = Kind::Chat;
        std::string model;
        std::string authorization; // the Authorization header as sent ("" when none)
        std::string shape_error;   // why the request's shape was refused ("" when it was right)
        std::string prompt;        // chat: the text part
        int image_width = 0;       // chat: the picture the data URI decodes to
        int image_height = 0;
        long long max_tokens = 0;
        std::string voice;           // speech
        std::string input;           // speech
        std::string query_model;     // voices: the ?model= of the request
        std::string response_format; // speech
    };

    // Listens on 127.0.0.1 at a free port. With a token, every request must carry it as a bearer
    // token; without one, none is asked for.
    explicit OpenAIStub(std::optional<std::string> token = std::nullopt);
    ~OpenAIStub();
    OpenAIStub(const OpenAIStub&) = delete;
    OpenAIStub& operator=(const OpenAIStub&) = delete;

    // "http://127.0.0.1:<port>/v1", the API's base address.
    std::string base_url() const;

    void fail_next(Fault fault, int count = 1);
    // The server's own words in its 429, 503 and 500 replies.
    void set_fault_message(std::string message);
    // The Retry-After header of 429 and 503 replies (absent: none sent).
    void set_retry_after(std::optional<std::string> value);
    void set_slow_seconds(double seconds);
    // Chat models the server has ("vision-model" by default) and ones that take no pictures.
    void add_model(std::string model, bool vision = true);
    // Where a server lists its voices: GET audio/voices (Kokoro-FastAPI and most others), GET
    // audio/speech/voices (speaches), GET audio/voices?model=… (LocalAI, whose list without a
    // model names only models that declare voices: here none), or nowhere.
    enum class VoiceListing { AudioVoices, SpeechVoices, PerModel, Unlisted };
    // Speech: the voices it has ("alloy", "nova" by default) and where it lists them; the models
    // that speak ("tts-1" and "kokoro"; the per-model list knows only these); whether it refuses
    // WAV (then only raw PCM is made).
    void set_voices(std::vector<std::string> voices,
                    VoiceListing listing = VoiceListing::AudioVoices);
    void set_refuses_wav(bool refuses);
    // Raw PCM replies: made at `rate` with `channels` interleaved and labelled `content_type`
    // ("audio/pcm" at 24 kHz mono by default, as the API's own).
    void set_pcm_reply(std::string content_type, int rate, int channels = 1);

    int count(Kind kind) const;
    std::vector<Request> requests() const;
    // Slow replies whose client left before the reply was sent.
    int abandoned() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tav::test
