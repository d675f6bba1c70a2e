/*
 * Turns text into narration WAV files through the system's voices, Gemini or a speech server, and
 * parses the voice lists used to choose among system voices. synthesize() picks the engine; each
 * engine cleans the text and returns the cleaned text with the file's path and its measured
 * length. The two network engines first turn a reply into checked 16-bit mono PCM and a sample
 * rate, then share write_paced_take() to write, stretch and measure the take. Missing voice,
 * model, engine or rate arguments fall back to the settings. Failures are reported as exceptions,
 * with a sentence for the user where the check is made here.
 */
#include "core/services/speech.h"

#include "core/config.h"
#include "core/disk_space.h"
#include "core/json_io.h"
#include "core/language.h"
#include "core/media/encode.h"
#include "core/media/tools.h"
#include "core/platform/espeak_voices.h"
#include "core/platform/platform.h"
#include "core/services/base64.h"
#include "core/services/gemini.h"
#include "core/services/openai.h"
#include "core/services/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sndfile.h>
#include <stdexcept>
#include <unistd.h>

namespace tav::services {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Upper bound on one reply's decoded sound, 104857600 bytes. It is checked for Gemini's data and
// for WAV replies after they are mixed down to mono.
constexpr std::size_t kMaxAudioBytes = 100u * 1024u * 1024u;
// Both network engines refuse rates outside 8000 to 96000 Hz. The check is made while the rate is
// still a wide integer, so the later narrowing to int cannot lose anything.
constexpr long long kMinRate = 8000;
constexpr long long kMaxRate = 96000;
// Tries per request when a service says it is busy. The speech server's loop uses the same number,
// so changing it changes both engines.
constexpr int kGeminiAttempts = 4;
const char* const kNoAudio = "Gemini TTS returned no audio (possibly content-filtered).";

// An empty string counts as "not given", just like an absent value, so a caller can pass a blank
// field and still get the setting stored under `key`.
std::string value_or_setting(const std::optional<std::string>& value, const char* key) {
    return (value && !value->empty()) ? *value : config::get_string(key);
}

// Changes the letters A to Z and nothing else. It does not consult the locale, and the bytes of
// multi-byte UTF-8 characters pass through untouched, so it suits MIME types and error texts.
std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

// Splits on code points rather than bytes, so a multi-byte character is never cut in two. Runs of
// spaces, and spaces at either end, produce no empty words.
std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::u32string word;
    for (const char32_t c : to_code_points(line)) {
        if (is_unicode_space(c)) {
            if (!word.empty()) {
                words.push_back(to_utf8(word));
                word.clear();
            }
        } else {
            word.push_back(c);
        }
    }
    // The last word has no space after it to trigger the push in the loop, so it is added here.
    if (!word.empty()) {
        words.push_back(to_utf8(word));
    }
    return words;
}

// Accepts exactly the shape "en_US": two lower-case letters, an underscore, two upper-case
// letters. The size test comes first, which makes the fixed indexes valid. Longer forms such as
// "en_US_X" are taken as ordinary words.
bool is_language_code(const std::string& w) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    return w.size() == 5 && lower(w[0]) && lower(w[1]) && w[2] == '_' && upper(w[3]) && upper(w[4]);
}

// frames × 1000 ÷ rate, to the nearest millisecond with ties to even.
long long duration_ms(long long frames, long long rate) {
    // Whole-number arithmetic avoids floating-point drift. At 24000 Hz, 36 frames are 1.5 ms: q is
    // 1 and r is 12000, an exact tie, and since 1 is odd the result is 2. 12 frames are 0.5 ms: q
    // is 0, which is even, so the result stays 0. `rate` must be positive; measure() checks that
    // first.
    const long long num = frames * 1000;
    long long q = num / rate;
    const long long r = num % rate;
    if (2 * r > rate || (2 * r == rate && (q % 2) != 0)) {
        ++q;
    }
    return q;
}

// A rate is a percentage, with 100 meaning the voice's normal pace. The caller's value and the
// setting both pass through limit_rate(), so neither route skips the limits.
int rate_or_setting(std::optional<int> rate) {
    return language::limit_rate(rate ? *rate : config::get_int("SPEECH_RATE"));
}

struct VoiceLine {
    std::string name;
    std::string code; // xx_YY, or "" when the line has none
};

// The name is made of the words before the language code, so names of several words stay whole:
// "Bad News en_US # Hello" gives "Bad News" and "en_US". A "#" met first ends the line with an
// empty code, which keeps sample text out of the name. Lines that yield no name, blank ones
// included, are dropped. The order of the lines is kept.
std::vector<VoiceLine> parse_lines(const std::vector<std::string>& lines) {
    std::vector<VoiceLine> voices;
    for (const std::string& line : lines) {
        const std::vector<std::string> words = split_words(line);
        VoiceLine voice;
        for (const std::string& w : words) {
            if (is_language_code(w)) {
                voice.code = w;
                break;
            }
            if (w == "#") {
                break;
            }
            voice.name += (voice.name.empty() ? "" : " ") + w;
        }
        if (!voice.name.empty()) {
            voices.push_back(std::move(voice));
        }
    }
    return voices;
}

// Takes the length from the finished file instead of the PCM in memory, because the system engine
// never hands over its samples and stretching changes the frame count. The text is carried along
// into the result unchanged.
TTSResult measure(const fs::path& wav_path, std::string text) {
    // Zeroed because libsndfile expects an empty format field when a file is opened for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(wav_path.c_str(), SFM_READ, &info);
    if (f == nullptr) {
        throw std::runtime_error("The narration file " + wav_path.string() +
                                 " could not be read: " + sf_strerror(nullptr) + ".");
    }
    sf_close(f);
    if (info.samplerate <= 0) {
        throw std::runtime_error("The narration file " + wav_path.string() +
                                 " has no valid sample rate.");
    }
    return TTSResult{wav_path, duration_ms(info.frames, info.samplerate), std::move(text)};
}

// Writes raw 16-bit little-endian mono PCM as a WAV beside the target and renames it into place,
// so a failure never leaves a half-written narration under the target name.
void write_pcm_wav(const fs::path& wav_path, const std::string& pcm, int rate) {
    // The process number tells processes apart and the counter tells calls within one process
    // apart, so two takes written at the same time do not share a temporary file. Being atomic,
    // the counter needs no lock.
    static std::atomic<unsigned> counter{0};
    // The temporary file sits in the target's own folder so that the rename stays on one file
    // system, where it replaces the target in a single step.
    const fs::path tmp =
        wav_path.parent_path() / (wav_path.filename().string() + ".part-" +
                                  std::to_string(::getpid()) + "-" + std::to_string(counter++));
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        throw_if_disk_full(wav_path.parent_path(),
                           "couldn't write the narration " + wav_path.filename().string());
        throw std::runtime_error("The narration file " + wav_path.string() +
                                 " could not be written: " + sf_strerror(nullptr) + ".");
    }
    // Two bytes make one sample; an odd last byte would be left out. Both callers' checks have
    // already refused such data.
    std::vector<short> samples(pcm.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The detour through unsigned char stops bytes of 0x80 and above from being sign-extended
        // and spoiling the other half of the sample. The low byte comes first: 0x34 then 0x12
        // gives 0x1234, which is 4660. Assembling by hand makes the result independent of the
        // machine's byte order.
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i + 1]));
        samples[i] = static_cast<short>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    const sf_count_t written =
        sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    // Closing completes the WAV header and may still write to the disk, so its result counts as
    // much as the number of samples written. It must also happen before the file is removed or
    // renamed.
    const int close_rc = sf_close(f);
    std::error_code ec;
    if (written != static_cast<sf_count_t>(samples.size()) || close_rc != 0) {
        fs::remove(tmp, ec);
        throw_if_disk_full(wav_path.parent_path(),
                           "couldn't write the narration " + wav_path.filename().string());
        throw std::runtime_error("The narration file " + wav_path.string() +
                                 " could not be written completely.");
    }
    fs::rename(tmp, wav_path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error("The narration file " + wav_path.string() +
                                 " could not be put in place.");
    }
}

// A service's reply as the take at `wav_path`: written whole, then brought to the speaking rate
// by stretching it in time (neither service has a pace of its own that every model honours).
TTSResult write_paced_take(const fs::path& wav_path, const std::string& pcm, int rate,
                           int rate_percent, std::string text) {
    // The folder must exist before write_pcm_wav() opens its temporary file in it.
    fs::create_directories(wav_path.parent_path());
    write_pcm_wav(wav_path, pcm, rate);
    // At 100 percent the samples are left exactly as the service sent them. Otherwise the file is
    // stretched in place: 150 becomes a factor of 1.5. Dividing by 100.0 matters, since a
    // whole-number division would turn 150 into 1.
    if (rate_percent != 100) {
        try {
            media::change_tempo(wav_path, wav_path, rate_percent / 100.0);
        } catch (...) {
            // By now the target holds a complete take at the wrong pace. It is removed so that it
            // cannot be mistaken for the requested one, and the non-throwing remove lets the
            // original exception go on to the caller.
            std::error_code ec;
            fs::remove(wav_path, ec);
            throw;
        }
    }
    // Measured last, so the duration is that of the stretched sound.
    return measure(wav_path, std::move(text));
}

// Reads a WAV file held in memory through libsndfile's virtual I/O.
struct MemoryFile {
    // Borrowed, not owned: the string must outlive the SNDFILE that reads through this struct.
    const std::string* bytes;
    sf_count_t at = 0;
};

// This and the four functions below are callbacks that libsndfile calls with the MemoryFile as
// `user`. They work in bytes, not in samples.
sf_count_t mem_length(void* user) {
    return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes->size());
}
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(f->bytes->size());
    // SEEK_SET needs no branch, as the offset is then already the position.
    sf_count_t to = offset;
    if (whence == SEEK_CUR) {
        to = f->at + offset;
    } else if (whence == SEEK_END) {
        to = size + offset;
    }
    // Positions outside the data are pulled back to its ends, so mem_read() can rely on `at` lying
    // between 0 and the size even when a damaged header asks for a jump far away.
    f->at = std::clamp<sf_count_t>(to, 0, size);
    return f->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(f->bytes->size());
    // Near the end fewer bytes are handed over than were asked for, and at the end none, which is
    // how libsndfile learns that the data is over. With 10 bytes, `at` 8 and a count of 4, 2 bytes
    // are copied.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - f->at));
    std::memcpy(ptr, f->bytes->data() + f->at, static_cast<std::size_t>(n));
    f->at += n;
    return n;
}
// The file is opened for reading only, so there is nothing to write; the entry just fills its
// place in the callback table.
sf_count_t mem_write(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t mem_tell(void* user) {
    return static_cast<MemoryFile*>(user)->at;
}

// A speech server's WAV reply as 16-bit mono PCM and its rate, checked like every other take.
std::pair<std::string, int> wav_reply_audio(const std::string& bytes) {
    // The table is filled by position, in the order libsndfile declares it: length, seek, read,
    // write, tell.
    SF_VIRTUAL_IO io{&mem_length, &mem_seek, &mem_read, &mem_write, &mem_tell};
    MemoryFile file{&bytes};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (f == nullptr) {
        throw std::runtime_error("The speech server sent a WAV file that cannot be read.");
    }
    // Closes the handle on each of the throws below as well as on success. It is declared after
    // `file`, so it is destroyed first and the callbacks still have their data while closing.
    std::unique_ptr<SNDFILE, decltype(&sf_close)> guard(f, &sf_close);
    if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
        throw std::runtime_error("The speech server sent sound at " +
                                 std::to_string(info.samplerate) +
                                 " Hz; only 8000 to 96000 Hz can be narrated.");
    }
    // Zero channels would divide by zero in the averaging below, and the upper limit keeps the
    // block buffer small.
    if (info.channels < 1 || info.channels > 8) {
        throw std::runtime_error("The speech server sent sound with an unusable channel count.");
    }
    std::vector<short> frames;
    std::vector<short> block(4096 * static_cast<std::size_t>(info.channels));
    for (;;) {
        // The count is in frames, not samples: with two channels, 4096 frames fill 8192 entries of
        // `block`. libsndfile converts whatever sample format the WAV uses to 16-bit here.
        const sf_count_t got = sf_readf_short(f, block.data(), 4096);
        if (got <= 0) {
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) {
            long sum = 0;
            for (int c = 0; c < info.channels; ++c) {
                sum += block[static_cast<std::size_t>(i * info.channels + c)];
            }
            // The average of 16-bit values fits into 16 bits again, so no clipping is needed. The
            // division rounds toward zero: 100 and 201 give 150, -3 and 0 give -1.
            frames.push_back(static_cast<short>(sum / info.channels));
        }
        // Tested after each block rather than from the header's frame count, so the limit rests on
        // what was really decoded and is passed by at most one block.
        if (frames.size() * 2 > kMaxAudioBytes) {
            throw std::runtime_error("The speech server sent more than 100 MiB of audio.");
        }
    }
    if (frames.empty()) {
        throw std::runtime_error("The speech server sent no sound.");
    }
    // Written back low byte first, the form write_pcm_wav() reads, whatever the machine's own byte
    // order.
    std::string pcm(frames.size() * 2, '\0');
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(frames[i]);
        pcm[2 * i] = static_cast<char>(u & 0xFF);
        pcm[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return {std::move(pcm), info.samplerate};
}

// A MIME type's parameter `name` as a number ("rate" in "audio/L16;rate=24000"; names in any case,
// values may be quoted), the last when given twice; nothing when absent or not a number. A
// number too large to hold is LLONG_MAX.
std::optional<long long> mime_number(std::string_view mime, std::string_view name) {
    // `name` must be given in lower case, since only the name found in the MIME type is lowered
    // before comparing.
    std::optional<long long> found;
    std::size_t start = mime.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = mime.find(';', start + 1);
        const std::string_view piece =
            mime.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        // Moves on before the tests, so that a `continue` below goes to the next parameter and not
        // round the same one again.
        start = end;
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos ||
            lower_ascii(trim_text(piece.substr(0, equals))) != name) {
            continue;
        }
        std::string value = trim_text(piece.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // std::from_chars does not accept a leading plus sign, so "+24000" would otherwise count
        // as no number.
        if (!value.empty() && value[0] == '+') {
            value.erase(0, 1);
        }
        long long parsed = 0;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        // The whole value must be digits: "24000Hz" is passed over and an earlier valid value
        // stays. A number too large to hold still gets past this test, because from_chars then
        // reports the end of its digits, and it is dealt with below.
        if (value.empty() || p != value.data() + value.size()) {
            continue;
        }
        if (ec == std::errc()) {
            found = parsed;
        } else if (ec == std::errc::result_out_of_range) {
            // Reporting a huge value instead of nothing matters: "nothing" would make the callers
            // use their default, while LLONG_MAX fails their range checks and the reply is
            // refused.
            found = LLONG_MAX;
        }
    }
    return found;
}

// Interleaved 16-bit little-endian samples of `channels` channels as mono, by averaging.
std::string mono_pcm(const std::string& pcm, int channels) {
    if (channels == 1) {
        return pcm;
    }
    const auto sample = [&](std::size_t i) {
        const auto lo = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i]));
        const auto hi = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[2 * i + 1]));
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    };
    // Rounds down to whole frames. The caller has already refused data that does not divide
    // evenly, so nothing is lost for it. Ten stereo frames are 40 bytes in and 20 bytes out.
    const std::size_t frames = pcm.size() / 2 / static_cast<std::size_t>(channels);
    std::string out(frames * 2, '\0');
    for (std::size_t f = 0; f < frames; ++f) {
        long sum = 0;
        for (int c = 0; c < channels; ++c) {
            sum += sample(f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c));
        }
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum / channels));
        out[2 * f] = static_cast<char>(u & 0xFF);
        out[2 * f + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

// The sound of one speech reply: a WAV file whatever was asked for (servers may ignore the
// format), else raw 16-bit PCM, when its type says so (audio/pcm, audio/L16) or when PCM was
// asked for, at the rate and channel count its type names (24 kHz mono, the API's, when it names
// none). Samples are little-endian, as the API's PCM and Gemini's audio/L16 are.
std::pair<std::string, int> server_reply_audio(const ServerClient::Reply& reply, bool asked_pcm) {
    // A WAV file begins with "RIFF", four bytes of size, then "WAVE", hence the offsets 0 and 8
    // and the least size of 12. Looking at the bytes before the declared type means that a WAV
    // labelled as something else is still read as one and its header is not narrated as samples.
    if (reply.body.size() >= 12 && reply.body.compare(0, 4, "RIFF") == 0 &&
        reply.body.compare(8, 4, "WAVE") == 0) {
        return wav_reply_audio(reply.body);
    }
    const std::string type = lower_ascii(reply.content_type);
    const std::string base = trim_text(type.substr(0, type.find(';')));
    const bool says_pcm = base == "audio/pcm" || base == "audio/l16";
    const std::string shown_type = reply.content_type.empty()
                                       ? std::string("no type")
                                       : utf8_prefix(repair_utf8(reply.content_type), 80);
    // Bytes of an unnamed or unknown type are believed to be PCM only after PCM was asked for.
    // Even then JSON and text are refused, because an error message sent with a success status
    // would otherwise be played as noise.
    if (!says_pcm && (!asked_pcm || type.find("json") != std::string::npos ||
                      type.find("text") != std::string::npos)) {
        throw std::runtime_error("The speech server sent something other than WAV sound (" +
                                 shown_type + ").");
    }
    if (reply.body.empty()) {
        throw std::runtime_error("The speech server sent no sound.");
    }
    const long long rate = sample_rate_from_mime(reply.content_type);
    if (rate < kMinRate || rate > kMaxRate) {
        throw std::runtime_error("The speech server sent sound at an unusable sample rate (" +
                                 shown_type + "); only 8000 to 96000 Hz can be narrated.");
    }
    const long long channels = mime_number(reply.content_type, "channels").value_or(1);
    if (channels < 1 || channels > 8) {
        throw std::runtime_error("The speech server sent sound with an unusable channel count (" +
                                 shown_type + ").");
    }
    // One frame takes 2 bytes per channel, so stereo needs a multiple of 4. A remainder means that
    // the data was cut off or is not 16-bit, and reading it would put samples into the wrong
    // channel.
    if (reply.body.size() % static_cast<std::size_t>(2 * channels) != 0) {
        throw std::runtime_error("The speech server sent an odd number of audio bytes, which is "
                                 "not 16-bit PCM.");
    }
    return {mono_pcm(reply.body, static_cast<int>(channels)), static_cast<int>(rate)};
}

} // namespace

// Takes the sound from the first part of the first candidate. Each level is checked for presence
// and kind before it is entered, because indexing a const JSON object with a missing key is
// undefined in this library. A gap at any level ends in the same "no audio" error.
std::pair<std::string, int> reply_audio(const Json& reply) {
    const Json* part = nullptr;
    if (reply.is_object() && reply.contains("candidates") && reply["candidates"].is_array() &&
        !reply["candidates"].empty()) {
        const Json& cand = reply["candidates"][0];
        if (cand.is_object() && cand.contains("content") && cand["content"].is_object() &&
            cand["content"].contains("parts") && cand["content"]["parts"].is_array() &&
            !cand["content"]["parts"].empty()) {
            part = &cand["content"]["parts"][0];
        }
    }
    if (part == nullptr || !part->is_object()) {
        throw std::runtime_error(kNoAudio);
    }
    // Both the camel-case and the underscore spelling of the keys are accepted, here and for the
    // MIME type below.
    const char* inline_key = part->contains("inlineData") ? "inlineData" : "inline_data";
    if (!part->contains(inline_key) || !(*part)[inline_key].is_object()) {
        throw std::runtime_error(kNoAudio);
    }
    const Json& inline_data = (*part)[inline_key];
    std::string mime;
    for (const char* key : {"mimeType", "mime_type"}) {
        if (inline_data.contains(key) && inline_data[key].is_string()) {
            mime = inline_data[key].get<std::string>();
            break;
        }
    }
    const std::string data = inline_data.contains("data") && inline_data["data"].is_string()
                                 ? inline_data["data"].get<std::string>()
                                 : std::string();
    if (data.empty()) {
        throw std::runtime_error(kNoAudio);
    }
    const std::string shown_mime = utf8_prefix(repair_utf8(mime), 100);
    const std::string base = lower_ascii(trim_text(mime.substr(0, mime.find(';'))));
    if (base != "audio/l16" && base != "audio/pcm") {
        throw std::runtime_error("Gemini TTS returned audio of type '" + shown_mime +
                                 "', which is not 16-bit PCM and cannot be narrated.");
    }
    const long long rate = sample_rate_from_mime(mime);
    if (rate < kMinRate || rate > kMaxRate) {
        throw std::runtime_error("Gemini TTS returned audio with an unusable sample rate ('" +
                                 shown_mime + "'); only 8000 to 96000 Hz can be narrated.");
    }
    // A check on the encoded length spares decoding a reply that is far too large. Four characters
    // hold up to three bytes, and padding makes the estimate slightly high: exactly 104857600
    // bytes are encoded in groups that suggest 104857602, which the extra 3 lets through. The
    // exact test follows after decoding.
    if (data.size() / 4 * 3 > kMaxAudioBytes + 3) {
        throw std::runtime_error("Gemini TTS returned more than 100 MiB of audio.");
    }
    auto pcm = decode_base64_strict(data);
    if (!pcm) {
        throw std::runtime_error("Gemini TTS returned audio data that is not valid base64.");
    }
    if (pcm->empty()) {
        throw std::runtime_error(kNoAudio);
    }
    if (pcm->size() > kMaxAudioBytes) {
        throw std::runtime_error("Gemini TTS returned more than 100 MiB of audio.");
    }
    if (pcm->size() % 2 != 0) {
        throw std::runtime_error("Gemini TTS returned an odd number of audio bytes, which is not "
                                 "16-bit PCM.");
    }
    return {std::move(*pcm), static_cast<int>(rate)};
}

// Cleans text for the voices: control characters vanish, backticks become apostrophes, and each
// run of whitespace becomes one space, with none at the ends. "  a`b   c " becomes "a'b c".
std::string sanitize_tts_text(std::string_view text) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : to_code_points(text)) {
        // Tab, line feed and carriage return are left out of this list on purpose of the
        // whitespace test below: they separate words, and deleting them would join the words on
        // either side.
        if (c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) {
            continue;
        }
        if (c == U'`') {
            c = U'\'';
        }
        if (is_unicode_space(c)) {
            // The space is only remembered here and written when another character follows.
            // Whitespace at the start is therefore never noted, and whitespace at the end never
            // written.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(U' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return to_utf8(out);
}

// Finds how many seconds a rate-limit message asks the caller to wait, or nothing when it holds no
// usable number. synthesize_gemini() then falls back to its own growing delay.
std::optional<double> parse_retry_delay(std::string_view message) {
    // Scanned by hand: std::regex recurses once per character matched and overflows the stack on
    // a long run of digits or spaces, which a reply can hold.
    const auto seconds_run = [&](std::size_t at) -> std::optional<std::string_view> {
        const std::size_t end =
            std::min(message.find_first_not_of("0123456789.", at), message.size());
        // The digits must be followed directly by "s": "7.5s" gives "7.5", while "500ms" and a
        // number at the very end of the message give nothing. The size test guards the index after
        // it.
        if (end == at || end == message.size() || message[end] != 's') {
            return std::nullopt;
        }
        return message.substr(at, end - at);
    };
    // "retry in 7.5s" anywhere, else "retryDelay" then ', :, spaces and ' each optional, then
    // "13s".
    std::optional<std::string_view> number;
    constexpr std::string_view kRetryIn = "retry in ";
    for (std::size_t at = message.find(kRetryIn); at != std::string_view::npos && !number;
         at = message.find(kRetryIn, at + 1)) {
        // An occurrence without a valid number does not end the search; the loop tries the next
        // one until a number is found.
        number = seconds_run(at + kRetryIn.size());
    }
    constexpr std::string_view kRetryDelay = "retryDelay";
    for (std::size_t at = message.find(kRetryDelay); at != std::string_view::npos && !number;
         at = message.find(kRetryDelay, at + 1)) {
        std::size_t p = at + kRetryDelay.size();
        const auto skip = [&](char c) {
            if (p < message.size() && message[p] == c) {
                ++p;
            }
        };
        skip('\'');
        skip(':');
        while (p < message.size() && std::isspace(static_cast<unsigned char>(message[p]))) {
            ++p;
        }
        skip('\'');
        number = seconds_run(p);
    }
    if (!number) {
        return std::nullopt;
    }
    double value = 0;
    const char* last = number->data() + number->size();
    const auto [end, ec] = std::from_chars(number->data(), last, value);
    // The run may hold several dots. "1.2.3s" passes the scan, but parsing stops at the second
    // dot, so the value is rejected instead of being read as 1.2.
    if (ec != std::errc() || end != last) {
        return std::nullopt;
    }
    return value;
}

// With no usable rate the answer is 24000. A rate too large to hold comes back as LLONG_MAX, so
// callers must check the range before narrowing to int.
long long sample_rate_from_mime(std::string_view mime) {
    return mime_number(mime, "rate").value_or(24000);
}

// Cuts text into parts of at most `limit` code points, not bytes, in their original order. `limit`
// must be at least 1, since a cut has to lie beyond `start` for the loop to move on. Text that is
// empty after trimming gives no parts.
std::vector<std::string> split_speech_input(std::string_view text, std::size_t limit) {
    const std::u32string all = to_code_points(trim_text(text));
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t cut = all.size();
        if (all.size() - start > limit) {
            // The latest cut that fits, of the best kind there is: after a sentence, after a
            // clause, at a space; a text without any is cut at the limit.
            int best = 0;
            cut = start + limit;
            // `at` is the index just after the part, so a part of exactly `limit` characters is
            // possible when a space follows it. More than `limit` characters remain here, which
            // keeps all[at] within the text.
            for (std::size_t at = start + 1; at <= start + limit; ++at) {
                const std::u32string_view before(all.data() + start, at - start);
                const bool space = is_unicode_space(all[at]);
                // Scripts written without spaces end sentences with a full-width mark.
                const bool wide_stop = before.back() == U'\u3002' || before.back() == U'\uFF01' ||
                                       before.back() == U'\uFF1F';
                if (!space && !wide_stop) {
                    continue;
                }
                const int kind = ends_sentence(before) ? 3 : ends_clause(before) ? 2 : 1;
                // The ">=" lets a later cut of equal kind win, which makes parts as long as
                // possible, while a weaker kind never replaces a better one. With a limit of 10,
                // "Hi there. Go on now" is first cut at the space after "Hi", then after "there.",
                // and gives "Hi there." and "Go on now".
                if (kind >= best) {
                    best = kind;
                    cut = at;
                }
            }
        }
        const std::string part =
            trim_text(to_utf8(std::u32string_view(all).substr(start, cut - start)));
        if (!part.empty()) {
            parts.push_back(part);
        }
        start = cut;
        // Skips the spaces at the cut so that they do not use up the next part's limit.
        while (start < all.size() && is_unicode_space(all[start])) {
            ++start;
        }
    }
    return parts;
}

// Passes the speaking rate to the system's synthesizer itself, so there is no stretching
// afterwards, unlike with the two network engines.
TTSResult synthesize_macos(const std::string& text, const fs::path& output_dir,
                           const std::string& file_name, const std::optional<std::string>& voice,
                           std::optional<int> speech_rate) {
    const std::string chosen = value_or_setting(voice, "TTS_VOICE");
    std::string clean = sanitize_tts_text(text);
    fs::create_directories(output_dir);
    const fs::path wav_path = output_dir / file_name;
    platform::speak_to_file(chosen, clean, wav_path,
                            static_cast<int>(config::get_int("TTS_SAMPLE_RATE")),
                            rate_or_setting(speech_rate));
    return measure(wav_path, std::move(clean));
}

TTSResult synthesize_gemini(const std::string& text, const fs::path& output_dir,
                            const std::string& file_name, const std::optional<std::string>& voice,
                            const std::optional<std::string>& model,
                            std::optional<int> speech_rate) {
    const int rate_percent = rate_or_setting(speech_rate);
    const std::string chosen_voice = value_or_setting(voice, "GEMINI_TTS_VOICE");
    const std::string chosen_model = value_or_setting(model, "GEMINI_TTS_MODEL");
    std::string clean = sanitize_tts_text(text);
    // Must come before get_client(), which hands out the client that this call sets up.
    configure_api();
    const auto client = get_client();
    const Json parts = Json::array({Json{{"text", clean}}});
    const Json generation = {
        {"responseModalities", Json::array({"AUDIO"})},
        {"speechConfig",
         {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", chosen_voice}}}}}}}};

    std::optional<Json> reply;
    std::string last_error;
    for (int attempt = 1; attempt <= kGeminiAttempts; ++attempt) {
        try {
            reply = client->generate_content(chosen_model, parts, generation);
            break;
        } catch (const std::exception& e) {
            const std::string message = e.what();
            // The client's exception is judged by its text: only the two signs of a rate limit
            // lead to another try, and other errors go straight to the caller.
            if (message.find("429") == std::string::npos &&
                message.find("RESOURCE_EXHAUSTED") == std::string::npos) {
                throw;
            }
            last_error = message;
            std::optional<double> delay = parse_retry_delay(message);
            // A missing or zero delay is replaced by 2 to the power of the attempt. The half
            // second is then added and the sum capped at 30: the first wait is 2.5 seconds, the
            // third 8.5, and a requested 60 becomes 30.
            if (!delay || *delay == 0) {
                delay = std::pow(2.0, attempt);
            }
            pause_for(std::min(*delay + 0.5, 30.0));
        }
    }
    if (!reply) {
        throw std::runtime_error("Gemini TTS rate-limited after retries: " + last_error);
    }
    auto [pcm, rate] = reply_audio(*reply);
    return write_paced_take(output_dir / file_name, pcm, rate, rate_percent, std::move(clean));
}

TTSResult synthesize_server(const std::string& text, const fs::path& output_dir,
                            const std::string& file_name, const std::optional<std::string>& voice,
                            const std::optional<std::string>& model,
                            std::optional<int> speech_rate) {
    const int rate_percent = rate_or_setting(speech_rate);
    const std::string chosen_voice = trim_text(value_or_setting(voice, "SPEECH_SERVER_VOICE"));
    const std::string chosen_model = trim_text(value_or_setting(model, "SPEECH_SERVER_MODEL"));
    // Names are checked before anything is sent, so an unset voice or model produces advice about
    // the settings and not a server's error.
    if (!config::is_valid_server_name(chosen_voice)) {
        throw std::runtime_error("No voice is set for the speech server. Choose one of its voices "
                                 "in the settings.");
    }
    if (!config::is_valid_server_name(chosen_model)) {
        throw std::runtime_error("No model is set for the speech server. Enter its speech model "
                                 "in the settings.");
    }
    std::string clean = sanitize_tts_text(text);
    if (clean.empty()) {
        throw std::runtime_error("There is no text to narrate.");
    }
    const ServerClient client = speech_server();
    // Shared by all parts of this narration. Only "input" changes from part to part, and
    // "response_format" at most once.
    Json request = {{"model", chosen_model}, {"voice", chosen_voice}, {"response_format", "wav"}};
    bool asked_pcm = false;
    // One part's sound: busy replies are waited out, a refused WAV is asked for again as PCM.
    const auto speak = [&](const std::string& part) {
        request["input"] = part;
        std::string last_error;
        for (int attempt = 1; attempt <= kGeminiAttempts; ++attempt) {
            try {
                return server_reply_audio(client.post_raw("audio/speech", request), asked_pcm);
            } catch (const ServerError& e) {
                const std::string said = lower_ascii(e.what());
                // Status 415 means an unsupported media type; other servers say it only in words,
                // so the message is searched for "format" or "wav" too. The test of asked_pcm
                // allows one switch per narration and so rules out an endless loop.
                if (e.failure() == ServerFailure::Refused && !asked_pcm &&
                    (e.http_status() == 415 || said.find("format") != std::string::npos ||
                     said.find("wav") != std::string::npos)) {
                    // Some servers make no WAV; raw PCM is the API's other lossless form.
                    asked_pcm = true;
                    request["response_format"] = "pcm";
                    // Undoes the loop's increment, so changing the format does not use up one of
                    // the tries meant for a busy server. asked_pcm stays set, and later parts ask
                    // for PCM at once.
                    --attempt;
                    continue;
                }
                if (e.failure() != ServerFailure::Busy) {
                    throw;
                }
                last_error = e.what();
                const double delay = e.retry_after().value_or(std::pow(2.0, attempt));
                pause_for(std::min(delay + 0.5, 30.0));
            }
        }
        throw std::runtime_error("The speech server was still busy after " +
                                 std::to_string(kGeminiAttempts) + " attempts: " + last_error);
    };
    // The API takes at most kSpeechInputChars characters at a time: a longer narration is spoken
    // in parts cut at sentences, and the parts' sound joined into one take.
    std::string pcm;
    int rate = 0;
    for (const std::string& part : split_speech_input(clean)) {
        auto [sound, part_rate] = speak(part);
        // Zero means that no part has been spoken yet; a real rate is never below 8000. Raw
        // samples can be joined end to end only at one rate, as the finished WAV has a single rate
        // and some parts would otherwise play too fast or too slow.
        if (rate != 0 && part_rate != rate) {
            throw std::runtime_error("The speech server sent the parts of a long narration at "
                                     "different sample rates (" +
                                     std::to_string(rate) + " and " + std::to_string(part_rate) +
                                     " Hz).");
        }
        rate = part_rate;
        pcm += sound;
    }
    return write_paced_take(output_dir / file_name, pcm, rate, rate_percent, std::move(clean));
}

TTSResult synthesize(const std::string& text, const fs::path& output_dir,
                     const std::string& file_name, const std::optional<std::string>& voice,
                     std::optional<project::SpeechEngine> engine,
                     const std::optional<std::string>& model, std::optional<int> speech_rate) {
    // An engine given by the caller wins over the TTS_ENGINE setting. The system engine has no
    // models, so `model` has no effect there.
    switch (engine.value_or(project::speech_engine(config::get_string("TTS_ENGINE")))) {
    case project::SpeechEngine::Gemini:
        return synthesize_gemini(text, output_dir, file_name, voice, model, speech_rate);
    case project::SpeechEngine::Server:
        return synthesize_server(text, output_dir, file_name, voice, model, speech_rate);
    case project::SpeechEngine::System:
        break;
    }
    return synthesize_macos(text, output_dir, file_name, voice, speech_rate);
}

std::vector<std::string> parse_voice_list(const std::vector<std::string>& lines,
                                          bool english_only) {
    std::vector<std::string> voices;
    for (VoiceLine& voice : parse_lines(lines)) {
        // Voices whose line carries no language code have an empty code and so appear only in the
        // unfiltered list.
        if (!english_only || voice.code.rfind("en_", 0) == 0) {
            voices.push_back(std::move(voice.name));
        }
    }
    return voices;
}

std::vector<std::string> list_voices(bool english_only) {
    return parse_voice_list(platform::list_system_voices(), english_only);
}

// Lists the voices of one language, those of its standard locale first and those of other regions
// after them, each group in the order of the lines. If the standard is en_US, an en_GB "Daniel"
// listed before an en_US "Samantha" still comes second. An unknown language gives an empty list.
std::vector<std::string> parse_language_voices(const std::vector<std::string>& lines,
                                               const std::string& language) {
    const language::Language* row = language::find(language);
    if (row == nullptr) {
        return {};
    }
    const std::string standard = platform::locale_for_language(std::string(row->espeak));
    const std::string prefix = std::string(row->code) + "_";
    std::vector<std::string> first;
    std::vector<std::string> rest;
    for (VoiceLine& voice : parse_lines(lines)) {
        if (voice.code.rfind(prefix, 0) != 0) {
            continue;
        }
        auto& group = voice.code == standard ? first : rest;
        // Both groups are searched, so a name appears once in the result, in the group where it
        // was first met.
        if (std::find(first.begin(), first.end(), voice.name) == first.end() &&
            std::find(rest.begin(), rest.end(), voice.name) == rest.end()) {
            group.push_back(std::move(voice.name));
        }
    }
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

std::vector<std::string> list_language_voices(const std::string& language) {
    return parse_language_voices(platform::list_system_voices(), language);
}

// Keeps the current voice when the list contains it, and also when the list is empty, as there is
// then nothing better to offer. Otherwise the first entry is taken, which for
// parse_language_voices() is a standard-locale voice if there is one.
std::string voice_for_language(const std::vector<std::string>& voices, const std::string& current) {
    if (voices.empty() || std::find(voices.begin(), voices.end(), current) != voices.end()) {
        return current;
    }
    return voices.front();
}

std::pair<bool, std::string> check_voice_available(const std::optional<std::string>& voice) {
    const std::string chosen = value_or_setting(voice, "TTS_VOICE");
    for (const std::string& line : platform::list_system_voices()) {
        // A line goes on after the name with the language code and a sample text, so the name is
        // compared with the start of the line and not with the whole of it.
        if (trim_text(line).rfind(chosen, 0) == 0) {
            return {true, "Voice '" + chosen + "' is available."};
        }
    }
    return {false, "Voice '" + chosen + "' is not installed. Available voices: run '" +
                       platform::voice_list_command() + "'"};
}

// Maps a voice name to its bundled sample, "Samantha" to assets/voice_samples/Samantha.m4a, or to
// nothing when there is none. The forbidden characters are built with an explicit length of 2
// because the second is a NUL, which would otherwise end the string and go unchecked.
std::optional<fs::path> voice_sample_path(const std::string& voice) {
    // The name becomes part of a path: only a plain file-name component may.
    if (voice.empty() || voice == "." || voice == ".." ||
        voice.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return std::nullopt;
    }
    const fs::path found =
        media::find_resource(fs::path("assets/voice_samples") / (voice + ".m4a"));
    if (found.empty()) {
        return std::nullopt;
    }
    return found;
}

} // namespace tav::services
