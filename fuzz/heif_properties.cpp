// The HEIF item-property reader walks ISO boxes of a picture file by hand to learn whether the
// primary picture is rotated or mirrored. Bytes are presented to it as a file.
#include "core/imaging/intake.h"
#include "harness_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static tav::fuzz::MemoryFile file;
    file.fill(tav::fuzz::as_text(data, size));
    (void)tav::imaging::heif_has_transform(file.fd());
    return 0;
}
