/*
 * Repairs text so that it can be stored as JSON, serialises JSON values, and replaces files on
 * disk in one step. The UTF-8 functions all rest on sequence_length, which judges one sequence at
 * a time, while replace_lone_surrogates works on the escapes in JSON text before it is parsed.
 * dump_json turns to the repair code only when the library rejects a string. write_file_atomic
 * relies on a fixed order: write, flush, close, rename, then tidy up. It shares its temporary name
 * pattern with the clean-up, so the two must change together.
 */
#include "core/json_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace tav {

namespace {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    // Range allowed for the second byte. The lead bytes E0 and F0 raise the lower limit to exclude
    // overlong forms, ED lowers the upper one to exclude surrogates, and F4 to stay within
    // U+10FFFF. So ED A0 80, which would be U+D800, is malformed.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed; this check also keeps the reads
    // below in bounds.
    if (i + len > s.size()) {
        return 0;
    }
    if (byte(i + 1) < lo || byte(i + 1) > hi) {
        return 0;
    }
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return len;
}

// The value of the four hex digits at s[i], or nothing.
std::optional<unsigned> hex4(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const char c = s[k];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // "00e9" runs through 0, 0, 14 and 14 * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

bool is_high_surrogate(unsigned u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

bool is_low_surrogate(unsigned u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Works in place and depth first, so values are already repaired when an object with a broken key
// is rebuilt.
void repair_strings(nlohmann::ordered_json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        s = repair_utf8(s);
    } else if (value.is_structured()) {
        if (value.is_object()) {
            // Keys cannot be modified in place; rebuild only when one is broken.
            bool broken_key = false;
            for (auto& [k, v] : value.items()) {
                repair_strings(v);
                if (repair_utf8(k) != k) {
                    broken_key = true;
                }
            }
            if (broken_key) {
                nlohmann::ordered_json fixed = nlohmann::ordered_json::object();
                for (auto& [k, v] : value.items()) {
                    // Order is kept, but two keys that become equal once repaired collapse into
                    // one entry holding the later value.
                    fixed[repair_utf8(k)] = std::move(v);
                }
                value = std::move(fixed);
            }
        } else {
            for (auto& v : value) {
                repair_strings(v);
            }
        }
    }
}

// Our temporary files: ".tav-", eight lower-case hexadecimal digits, ".tmp".
constexpr std::string_view kTempPrefix = ".tav-";
constexpr std::string_view kTempSuffix = ".tmp";

bool is_temporary_name(std::string_view name) {
    // The exact length, 5 + 8 + 4 = 17, is tested first so that prefix and suffix cannot overlap
    // and the middle is exactly the eight digits.
    if (name.size() != kTempPrefix.size() + 8 + kTempSuffix.size() ||
        !name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) {
        return false;
    }
    const std::string_view digits = name.substr(kTempPrefix.size(), 8);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes what saves killed before their rename left in `folder`: only regular files under our
// temporary names, and only those untouched for over a minute, since a younger one may belong to
// a save running now in another program. Tidying only: every failure is ignored.
void remove_stale_temporaries(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link is never taken for a regular file.
        // last_write_time returns the earliest possible time on failure, which would pass as old;
        // hence the final test of entry_ec.
        if (is_temporary_name(it->path().filename().string()) &&
            it->symlink_status(entry_ec).type() == fs::file_type::regular &&
            fs::last_write_time(it->path(), entry_ec) < cutoff && !entry_ec) {
            fs::remove(it->path(), entry_ec);
        }
    }
}

} // namespace

std::string repair_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = sequence_length(text, i);
        if (len == 0) {
            // Only one byte is skipped, so a valid sequence right after a broken one survives: 61
            // C3 62 becomes "a", U+FFFD, "b". The output can grow, as one bad byte turns into
            // three.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only unescaped quotes get here, because the branch below consumes an escaped one
        // together with its backslash.
        if (c == '"') {
            in_string = !in_string;
        } else if (in_string && c == '\\' && i + 1 < text.size()) {
            const auto unit = text[i + 1] == 'u' ? hex4(text, i + 2) : std::nullopt;
            if (!unit || !(is_high_surrogate(*unit) || is_low_surrogate(*unit))) {
                // Any other escape, copied whole so that its second character is not read again.
                out.append(text.substr(i, 2));
                ++i;
                continue;
            }
            const bool escape_follows = i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u";
            const auto next = escape_follows ? hex4(text, i + 8) : std::nullopt;
            if (is_high_surrogate(*unit) && next && is_low_surrogate(*next)) {
                out.append(text.substr(i, 12));
                i += 11;
            } else {
                out.append("\\ufffd");
                // Skips just this escape of six characters, so the one after it is examined afresh
                // and may still begin a proper pair.
                i += 5;
            }
            continue;
        }
        out += c;
    }
    return out;
}

std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < max_chars) {
        const std::size_t len = sequence_length(text, i);
        // A malformed byte counts as one character, which keeps the loop advancing; a valid
        // sequence is never split.
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

std::string dump_json(const nlohmann::ordered_json& value) {
    try {
        // The library's default handling throws type_error on invalid UTF-8. Sound values thus
        // avoid the copy, and the caller's value is never altered.
        return value.dump(2, ' ', true);
    } catch (const nlohmann::json::type_error&) {
        nlohmann::ordered_json copy = value;
        repair_strings(copy);
        return copy.dump(2, ' ', true);
    }
}

void write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    namespace fs = std::filesystem;
    // A bare file name has no parent, so the current folder is used. Staying in the target's
    // folder keeps the rename within one directory.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::random_device rd;
    std::string tmp_name;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // A short name of fixed length: the target's own name may already be the longest the
        // file system allows.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", rd());
        tmp_name =
            (folder / (std::string(kTempPrefix) + digits + std::string(kTempSuffix))).string();
        // O_EXCL refuses a name that already exists, so another writer's file is never opened;
        // just that case is retried with a new random name, up to 16 times.
        fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(errno));
    }
    // Takes the error number as an argument because close and unlink may overwrite errno. It
    // always throws, so code after a call to it does not run.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp_name.c_str());
        throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Must come before the rename, or a crash could leave the target's name on incomplete data.
    if (::fsync(fd) != 0) {
        fail(errno);
    }
    // close can still report a write error. `fail` is not used here, as it would close the
    // descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp_name.c_str());
        throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(err));
    }
    if (::rename(tmp_name.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp_name.c_str());
        throw std::runtime_error("Couldn't write " + target.string() + ": " + std::strerror(err));
    }
    // Make the rename itself durable; a failure here cannot undo the write, so it is ignored.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    // Runs last, when the new content is in place and this call's own temporary name is gone.
    remove_stale_temporaries(folder);
}

std::string safe_excerpt(std::string_view text, std::size_t max_chars) {
    // Repair comes first, so the limit counts each replacement character as one.
    return utf8_prefix(repair_utf8(text), max_chars);
}

std::string trim_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-space character is known to exist here, so the second search succeeds: "  ab " gives 2
    // and 3, a length of 2.
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

} // namespace tav
