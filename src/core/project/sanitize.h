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
// Lists the installed system voices by name; may throw when the engine cannot be listed.
using VoiceLister = std::function<std::vector<std::string>()>;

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

// Repairs `data` in place and returns it. The allowed system voices are `list_voices()` plus
// TTS_VOICE (only TTS_VOICE when the listing throws or is absent); the listing runs at most
// once per call. Throws std::invalid_argument only when `data` is not a JSON object.
Json& sanitize_project(Json& data, const LogFunction& log = {},
                       const VoiceLister& list_voices = {});

} // namespace tav::project
