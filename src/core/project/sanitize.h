// Repairs a project document that came from anywhere, so that every value the rest of the
// system reads has the type and range it expects.
#pragma once

#include "core/project/document.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tav::project {

// Receives one line per note.
using LogFunction = std::function<void(const std::string&)>;
// Lists by name the installed system voices that speak a language (a code of core/language.h),
// the language's standard voice first; may throw when the engine cannot be listed.
using VoiceLister = std::function<std::vector<std::string>(const std::string& language)>;

// Integer coercion: an integer as is, a number truncated toward zero, true/false as 1/0, a
// string of an optional sign and decimal digits (white space around allowed); else nothing.
// Values beyond the 64-bit range saturate.
std::optional<long long> coerce_int(const Json& value);
// Number coercion: a number as is, true/false as 1.0/0.0, a string holding a decimal or
// exponent number (white space around allowed); else, or when not finite, nothing.
std::optional<double> coerce_number(const Json& value);

// A frame-rate token: 1-6 digits, optionally "/" and 1-6 digits, with a rate of 1 to 240.
// A string or an integer; any other type fails.
bool is_valid_fps(const Json& value);

// Repairs `data` in place and returns it. The allowed system voices are those `list_voices`
// gives for the project's description_language, plus TTS_VOICE for English (only TTS_VOICE when
// the listing throws or is absent); the listing runs at most once per call. A project whose
// voice does not speak its language falls back to that language's voice (TTS_VOICE when it is
// one, else the first listed) with a note. Throws std::invalid_argument only when `data` is not
// a JSON object.
Json& sanitize_project(Json& data, const LogFunction& log = {},
                       const VoiceLister& list_voices = {});

} // namespace tav::project
