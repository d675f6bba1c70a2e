#include "core/pipeline/decode_gate.h"

#include "core/config.h"
#include "core/processors.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vips/vips.h>

namespace tav::pipeline {

namespace {

// Measured on 24 camera photos (12-megapixel baseline and 24-megapixel progressive JPEGs) on 15
// processors: 3 or 4 decoders took 0.55 s, 6 and 15 no less, while each one more held about
// 50 MB and spent more processor time in the kernel mapping memory. 160 MB lets two progressive
// 24-megapixel decodes run together (one at a time took 0.65 s instead of 0.55 s); the import
// stayed at 190-235 MB whatever the machine's size.
constexpr std::size_t kMostImportWorkers = 3;
constexpr std::uint64_t kDecodeBudgetBytes = 144ull << 20;

} // namespace

std::uint64_t available_memory_bytes() {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            // The label is 13 characters long and the value is in KiB, so 2048 becomes 2,097,152
            // bytes.
            std::istringstream fields(line.substr(13));
            std::uint64_t kib = 0;
            if (fields >> kib) {
                return kib * 1024;
            }
        }
    }
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
    return 0;
}

std::size_t import_workers() {
    const long long chosen = config::get_int("IMPORT_CONCURRENCY");
    if (chosen > 0) {
        return static_cast<std::size_t>(chosen);
    }
    return std::min<std::size_t>(usable_processors(), kMostImportWorkers);
}

std::uint64_t decode_budget_bytes() {
    return std::min<std::uint64_t>(kDecodeBudgetBytes, available_memory_bytes() / 2);
}

std::uint64_t decode_peak_bytes(int width, int height, bool streams_reduced) {
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(1, width)) *
                                 static_cast<std::uint64_t>(std::max(1, height));
    return streams_reduced ? pixels * 3 / 4 : pixels * 3;
}

OneThreadPerPicture::OneThreadPerPicture(std::size_t pictures_at_once)
    : previous_(vips_concurrency_get()) {
    if (pictures_at_once > 1) {
        vips_concurrency_set(1);
    }
}

OneThreadPerPicture::~OneThreadPerPicture() {
    vips_concurrency_set(previous_);
}

DecodeGate::DecodeGate(std::size_t slots, std::uint64_t budget_bytes)
    : slots_(std::max<std::size_t>(1, slots)), budget_(budget_bytes) {}

DecodeGate::Pass::Pass(DecodeGate& gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) {
    std::unique_lock lock(gate_.mutex_);
    // First come, first served, so that a large picture is not passed over by smaller ones.
    const std::uint64_t ticket = gate_.next_ticket_++;
    gate_.freed_.wait(lock, [&] {
        if (ticket != gate_.serving_) {
            return false;
        }
        // An idle gate admits any size; otherwise a picture above the budget would wait forever.
        return gate_.running_ == 0 ||
               (gate_.running_ < gate_.slots_ && gate_.held_ + bytes_ <= gate_.budget_);
    });
    ++gate_.serving_;
    ++gate_.running_;
    gate_.held_ += bytes_;
    lock.unlock();
    // Wakes all waiters, since only the one holding the next ticket can go on.
    gate_.freed_.notify_all();
}

DecodeGate::Pass::~Pass() {
    {
        std::lock_guard lock(gate_.mutex_);
        --gate_.running_;
        gate_.held_ -= bytes_;
    }
    gate_.freed_.notify_all();
}

} // namespace tav::pipeline
