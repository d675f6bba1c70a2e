// A picture's entry as the pipeline reads it: each member the pipeline uses by its own getter, of
// the type it needs, so that a mistyped member name does not compile. A member that is missing or
// of another type gives the default the getter names. The view holds a reference: the entry must
// outlive it.
#pragma once

#include "core/project/document.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tav::project {

class EntryView {
public:
    explicit EntryView(const Json& entry) : entry_(&entry) {}

    // The picture's id; 0 when it has none.
    long long id() const;
    std::optional<long long> id_if_any() const;
    // "approved", "rejected", "pending"; empty when it has none.
    std::string status() const;
    bool approved() const { return status() == "approved"; }
    bool rejected() const { return status() == "rejected"; }
    bool pending() const { return status() == "pending"; }
    // The description as stored.
    std::string description() const;
    // What is spoken and shown of it: the white space around it removed, fit for a document.
    std::string spoken_text() const;
    bool has_text() const { return !spoken_text().empty(); }
    // The picture file, byte for byte (see source_file.h), and the name it shows ("source_path").
    std::filesystem::path source_file() const;
    std::string source_path() const;
    // Its framed thumbnail file as the document names it; empty when it has none.
    std::string thumb_path() const;
    // Its place in the project's order; 0 when it has none.
    double order_index() const;
    // The length of its stored narration in milliseconds, when it has one.
    std::optional<long long> tts_ms() const;
    // Why another voice read its take, when one did ("audio_fallback").
    std::string audio_fallback() const;
    // The voice that read its take, and the engine (absent when the entry names none).
    std::string audio_voice() const;
    std::optional<SpeechEngine> audio_engine() const;

    const Json& json() const { return *entry_; }

private:
    const Json* entry_;
};

} // namespace tav::project
