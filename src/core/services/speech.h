// Narration: a description turned into a WAV file by the Gemini speech model or the system voice.
#pragma once

#include "core/project/choices.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tav::services {

struct TTSResult {
    std::filesystem::path wav_path;
    long long duration_ms = 0;    // frames × 1000 ÷ rate, nearest millisecond (ties to even)
    std::string description_text; // the cleaned text that was spoken
};

// Gemini goes to synthesize_gemini, a speech server to synthesize_server, the system engine to the
// system voice. Absent (or empty) arguments take their settings; `speech_rate` is a percentage of
// the normal pace (SPEECH_RATE when absent, limited to 75-150).
TTSResult synthesize(const std::string& text, const std::filesystem::path& output_dir,
                     const std::string& file_name = "tts_output.wav",
                     const std::optional<std::string>& voice = std::nullopt,
                     std::optional<project::SpeechEngine> engine = std::nullopt,
                     const std::optional<std::string>& model = std::nullopt,
                     std::optional<int> speech_rate = std::nullopt);

// The desktop's speech engine: 16-bit PCM at TTS_SAMPLE_RATE, paced by the engine's own rate
// option.
TTSResult synthesize_macos(const std::string& text, const std::filesystem::path& output_dir,
                           const std::string& file_name = "tts_output.wav",
                           const std::optional<std::string>& voice = std::nullopt,
                           std::optional<int> speech_rate = std::nullopt);

// The Gemini speech model with a prebuilt voice: 16-bit mono PCM at the rate the reply names.
// Rate-limited requests are tried up to 4 times; the reply is checked before anything is written.
// A pace other than 100 % time-stretches the reply with FFmpeg (pitch kept).
TTSResult synthesize_gemini(const std::string& text, const std::filesystem::path& output_dir,
                            const std::string& file_name = "tts_output.wav",
                            const std::optional<std::string>& voice = std::nullopt,
                            const std::optional<std::string>& model = std::nullopt,
                            std::optional<int> speech_rate = std::nullopt);

// The speech server of the settings (SPEECH_SERVER_URL, its token from the keyring) through its
// OpenAI-compatible audio/speech API: WAV asked for, raw 16-bit PCM (at the rate its type names)
// when the server refuses WAV; busy replies are tried up to 4 times, waiting as long as the
// server's Retry-After asks. A text longer than the API takes is spoken in parts cut at
// sentences (split_speech_input) and joined. The reply is checked before anything is written and
// paced like a Gemini take.
TTSResult synthesize_server(const std::string& text, const std::filesystem::path& output_dir,
                            const std::string& file_name = "tts_output.wav",
                            const std::optional<std::string>& voice = std::nullopt,
                            const std::optional<std::string>& model = std::nullopt,
                            std::optional<int> speech_rate = std::nullopt);

// The installed system voices, in the engine's order (duplicates kept).
std::vector<std::string> list_voices(bool english_only = true);
// The voice names in lines of the form "<name words> <xx_YY> # <sample sentence>".
std::vector<std::string> parse_voice_list(const std::vector<std::string>& lines,
                                          bool english_only = true);

// The installed system voices that speak `language` (a code of core/language.h): those whose
// locale code is of the language, the voices of its standard locale first, each group in the
// engine's order, without duplicates.
std::vector<std::string> list_language_voices(const std::string& language);
std::vector<std::string> parse_language_voices(const std::vector<std::string>& lines,
                                               const std::string& language);
// The system voice for a language among its `voices`: `current` when it is one of them, else the
// first; `current` when there are none.
std::string voice_for_language(const std::vector<std::string>& voices, const std::string& current);

// (available, message) for `voice` (TTS_VOICE when absent).
std::pair<bool, std::string>
check_voice_available(const std::optional<std::string>& voice = std::nullopt);

// The shipped audition file "<voice>.m4a" of a Gemini voice, or nothing.
std::optional<std::filesystem::path> voice_sample_path(const std::string& voice);

// Control characters removed, backquotes made apostrophes, white space runs made one space,
// trimmed.
std::string sanitize_tts_text(std::string_view text);

// The delay the service asks for in an error text ("retry in 7.5s", "retryDelay: 13s").
std::optional<double> parse_retry_delay(std::string_view message);

// The most characters the OpenAI speech API takes as one input.
inline constexpr std::size_t kSpeechInputChars = 4096;
// `text` in parts of at most `limit` characters (code points), cut after the last sentence that
// fits, else after a clause, else at a space, else at the limit; the parts trimmed, in order.
std::vector<std::string> split_speech_input(std::string_view text,
                                            std::size_t limit = kSpeechInputChars);

// The sample rate named by a speech reply's MIME type (its "rate" parameter; 24000 when it names
// none).
long long sample_rate_from_mime(std::string_view mime);

// The 16-bit PCM bytes and sample rate of a speech reply, checked before anything is written;
// a reply without usable audio throws std::runtime_error with a readable sentence.
std::pair<std::string, int> reply_audio(const nlohmann::json& reply);

} // namespace tav::services
