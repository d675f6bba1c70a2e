// Release archives come from the network, and the listing runs on them before anything else may
// trust them (after their signature, but a signed archive is no proof against a bug here). Bytes
// are listed as a release archive; the listing must end with exactly one verdict, an accepted
// archive must keep every rule, and a second listing must agree with the first.
#include "core/update/release_archive.h"
#include "harness_support.h"

#include <algorithm>

namespace {

tav::fuzz::MemoryFile* g_file = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = new tav::fuzz::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tav;
    g_file->fill(fuzz::as_text(data, size));
    const update::ArchiveListing listing = update::list_release_archive(g_file->path());
    fuzz::require(listing.unreadable.empty() || listing.refusal.empty(),
                  "an archive was both unreadable and refused");
    if (listing.unreadable.empty() && listing.refusal.empty()) {
        const long long limit = std::min(update::kMaxExpandedBytes,
                                         static_cast<long long>(size) * update::kMaxExpansionRatio);
        fuzz::require(listing.entries >= 1 && listing.entries <= update::kMaxArchiveEntries,
                      "an accepted archive has no entries or too many");
        fuzz::require(listing.expanded_bytes <= limit, "an accepted archive expands past the cap");
        if (listing.version) {
            fuzz::require(listing.version->size() <= 256, "a version longer than one short line");
        }
    }
    const update::ArchiveListing again = update::list_release_archive(g_file->path());
    fuzz::require(again.unreadable == listing.unreadable && again.refusal == listing.refusal &&
                      again.version == listing.version && again.entries == listing.entries,
                  "two listings of the same bytes disagree");
    return 0;
}
