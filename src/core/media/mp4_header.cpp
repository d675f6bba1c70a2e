#include "core/media/mp4_header.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>

namespace tav::media {

namespace {

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

struct Box {
    std::string_view type;
    std::uint64_t body_start = 0; // offset of the box's contents
    std::uint64_t end = 0;        // offset just past the box
};

// The box starting at `at`, or nullopt when none fits before `limit`.
std::optional<Box> box_at(std::ifstream& in, std::uint64_t at, std::uint64_t limit,
                          std::array<char, 4>& type) {
    unsigned char head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (at + 8 > limit || !in.read(reinterpret_cast<char*>(head), 8)) {
        return std::nullopt;
    }
    std::uint64_t size = big_endian(head, 4);
    std::uint64_t header = 8;
    if (size == 1) { // a 64-bit size follows the type
        if (at + 16 > limit || !in.read(reinterpret_cast<char*>(head + 8), 8)) {
            return std::nullopt;
        }
        size = big_endian(head + 8, 8);
        header = 16;
    } else if (size == 0) { // the box runs to the end of its container
        size = limit - at;
    }
    if (size < header || size > limit - at) {
        return std::nullopt;
    }
    for (int i = 0; i < 4; ++i) {
        type[static_cast<std::size_t>(i)] = static_cast<char>(head[4 + i]);
    }
    return Box{std::string_view(type.data(), 4), at + header, at + size};
}

// The first box of `wanted` type among those from `from` to `limit`.
std::optional<Box> find_box(std::ifstream& in, std::uint64_t from, std::uint64_t limit,
                            std::string_view wanted) {
    std::array<char, 4> type{};
    for (std::uint64_t at = from; at < limit;) {
        const auto box = box_at(in, at, limit, type);
        if (!box) {
            return std::nullopt;
        }
        if (box->type == wanted) {
            return box;
        }
        at = box->end;
    }
    return std::nullopt;
}

} // namespace

std::optional<long long> mp4_duration_ms(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (!in || ec) {
        return std::nullopt;
    }
    const auto movie = find_box(in, 0, file_size, "moov");
    if (!movie) {
        return std::nullopt;
    }
    const auto header = find_box(in, movie->body_start, movie->end, "mvhd");
    if (!header) {
        return std::nullopt;
    }
    // Version 0 holds 32-bit times and length, version 1 64-bit ones; the time scale is 32-bit.
    unsigned char body[32];
    const std::uint64_t available = header->end - header->body_start;
    in.seekg(static_cast<std::streamoff>(header->body_start));
    if (available < 20 || !in.read(reinterpret_cast<char*>(body), 1)) {
        return std::nullopt;
    }
    const bool wide = body[0] == 1;
    const std::uint64_t needed = wide ? 32 : 20;
    if (available < needed || !in.read(reinterpret_cast<char*>(body + 1),
                                        static_cast<std::streamsize>(needed - 1))) {
        return std::nullopt;
    }
    const std::uint64_t scale = big_endian(body + (wide ? 20 : 12), 4);
    const std::uint64_t length = wide ? big_endian(body + 24, 8) : big_endian(body + 16, 4);
    const bool unknown = wide ? length == ~std::uint64_t{0} : length == 0xFFFFFFFFu;
    if (scale == 0 || unknown || length > (std::uint64_t{1} << 52)) {
        return std::nullopt;
    }
    return static_cast<long long>(length * 1000 / scale);
}

} // namespace tav::media
