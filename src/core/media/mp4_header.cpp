#include "core/media/mp4_header.h"

#include "core/iso_boxes.h"
#include "core/unique_fd.h"

#include <fcntl.h>

namespace tav::media {

std::optional<long long> mp4_duration_ms(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    // The movie box holds the sample tables too: a few hundred KB for an hour of video.
    const auto movie = iso::read_top_level(fd.get(), "moov", 1024, 256u << 20);
    if (!movie) {
        return std::nullopt;
    }
    const std::vector<unsigned char>& data = *movie;
    const auto moov = iso::box_at(data, 0, data.size());
    const auto mvhd = moov ? iso::find_child(data, moov->body, moov->end, "mvhd") : std::nullopt;
    // Version 0 holds 32-bit times and length, version 1 64-bit ones; the time scale is 32-bit.
    if (!mvhd || mvhd->end - mvhd->body < 20) {
        return std::nullopt;
    }
    const unsigned char* body = &data[mvhd->body];
    const bool wide = body[0] == 1;
    if (wide && mvhd->end - mvhd->body < 32) {
        return std::nullopt;
    }
    const std::uint64_t scale = iso::be32(body + (wide ? 20 : 12));
    const std::uint64_t length =
        wide ? (std::uint64_t{iso::be32(body + 24)} << 32) | iso::be32(body + 28)
             : iso::be32(body + 16);
    const bool unknown = wide ? length == ~std::uint64_t{0} : length == 0xFFFFFFFFu;
    if (scale == 0 || unknown || length > (std::uint64_t{1} << 52)) {
        return std::nullopt;
    }
    return static_cast<long long>(length * 1000 / scale);
}

} // namespace tav::media
