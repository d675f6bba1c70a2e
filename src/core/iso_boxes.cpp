/*
 * Walks the size-and-type headers of ISO media boxes, both in a buffer already in memory and
 * directly in an open file. read_top_level hops from header to header on disk through read_at and
 * loads just the one box asked for; box_at and find_child then step through such a buffer with the
 * same size rules. No state is kept between calls, and damaged or truncated input yields an empty
 * result instead of an exception.
 */
#include "core/iso_boxes.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace tav::iso {

std::uint32_t be32(const unsigned char* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t be16(const unsigned char* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool read_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // pread takes its own offset and leaves the descriptor's file position alone. It may
        // return fewer bytes than asked, so the loop continues from where it stopped.
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended early; the buffer may then be partly filled.
        if (n <= 0) {
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The returned type is a view into `data`, so the buffer must outlive the Box and not be
// reallocated. Example: size bytes 00 00 00 18 at 0 give body 8 and end 24.
std::optional<Box> box_at(const std::vector<unsigned char>& data, std::size_t at, std::size_t end) {
    if (at + 8 > end) {
        return std::nullopt;
    }
    std::uint64_t size = be32(&data[at]);
    std::size_t header = 8;
    // Size 1 announces a 64-bit size after the type, making the header 16 bytes; size 0 means the
    // box fills the rest of the range.
    if (size == 1) {
        if (at + 16 > end) {
            return std::nullopt;
        }
        size = (std::uint64_t{be32(&data[at + 8])} << 32) | be32(&data[at + 12]);
        header = 16;
    } else if (size == 0) {
        size = end - at;
    }
    // Compared by subtraction because `at` plus a huge 64-bit size could wrap round. Refusing
    // sizes below the header also guarantees that find_child moves forward.
    if (size < header || size > end - at) {
        return std::nullopt;
    }
    return Box{std::string_view(reinterpret_cast<const char*>(&data[at + 4]), 4), at + header,
               at + static_cast<std::size_t>(size)};
}

std::optional<Box> find_child(const std::vector<unsigned char>& data, std::size_t begin,
                              std::size_t end, std::string_view type) {
    for (std::size_t at = begin; at < end;) {
        const auto box = box_at(data, at, end);
        if (!box) {
            return std::nullopt;
        }
        if (box->type == type) {
            return box;
        }
        at = box->end;
    }
    return std::nullopt;
}

std::optional<std::vector<unsigned char>> read_top_level(int fd, std::string_view type,
                                                         int most_boxes, std::uint64_t most_bytes) {
    std::uint64_t offset = 0;
    for (int boxes = 0; boxes < most_boxes; ++boxes) {
        unsigned char head[16];
        if (!read_at(fd, offset, head, 8)) {
            return std::nullopt;
        }
        std::uint64_t size = be32(head);
        if (size == 1) {
            if (!read_at(fd, offset + 8, head + 8, 8)) {
                return std::nullopt;
            }
            size = (std::uint64_t{be32(head + 8)} << 32) | be32(head + 12);
        }
        if (std::string_view(reinterpret_cast<const char*>(head + 4), 4) == type) {
            if (size < 8 || size > most_bytes) {
                return std::nullopt;
            }
            std::vector<unsigned char> data(static_cast<std::size_t>(size));
            if (!read_at(fd, offset, data.data(), data.size())) {
                return std::nullopt;
            }
            return data;
        }
        // The size counts the header, so a smaller value could not lead to a next box.
        if (size < 8) { // a box running to the end of the file, or a damaged one
            return std::nullopt;
        }
        offset += size;
    }
    return std::nullopt;
}

} // namespace tav::iso
