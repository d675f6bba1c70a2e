// Reading the boxes of ISO base media files (MP4, QuickTime, HEIF): big-endian numbers, box
// headers, and whole boxes read from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tav::iso {

std::uint32_t be32(const unsigned char* p);
std::uint16_t be16(const unsigned char* p);

// Reads exactly `size` bytes at `offset` of the file open as `fd`; false when they are not there.
bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// One box inside [begin, end) of a buffer: its four-letter type, where its contents start and
// where it ends.
struct Box {
    std::string_view type;
    std::size_t body = 0; // first byte after the header
    std::size_t end = 0;
};

// The box whose header starts at `at`, or nullopt when it does not fit before `end`.
std::optional<Box> box_at(const std::vector<unsigned char>& data, std::size_t at, std::size_t end);
// The first box of `type` among those from `begin` to `end`.
std::optional<Box> find_child(const std::vector<unsigned char>& data, std::size_t begin,
                              std::size_t end, std::string_view type);

// The whole top-level box of `type` (its header included) of the file open as `fd`, when it is
// among the file's first `most_boxes` boxes and holds at most `most_bytes`.
std::optional<std::vector<unsigned char>> read_top_level(int fd, std::string_view type,
                                                         int most_boxes, std::uint64_t most_bytes);

} // namespace tav::iso
