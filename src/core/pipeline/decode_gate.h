// How many pictures are decoded at once: no more than the processors can work on, and no more
// than a memory budget can hold. An import of large photos on a small machine otherwise
// keeps several full-resolution decoder buffers alive together (a 24-megapixel progressive JPEG
// holds about 70 MB of coefficients until it is read, however small the output).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tav::pipeline {

// The memory the system can hand out without swapping (MemAvailable), in bytes; the free
// physical pages when that is unknown.
std::uint64_t available_memory_bytes();

// What decoding a picture of width x height may hold at its peak, whatever the output scale:
// a progressive JPEG keeps every coefficient (two bytes a sample, 1.5 samples a pixel) and a
// HEIF decodes at full size.
std::uint64_t decode_peak_bytes(int width, int height);

// The decoders a plain import runs at once: the IMPORT_CONCURRENCY setting when it is above 0,
// otherwise the processors this process may use, up to the few beyond which more decoders only
// add memory and contention.
std::size_t import_workers();

// What the decodes running at once may hold together: a fixed budget, or half of the memory the
// system has free when that is less, so that the rest of the system keeps room.
std::uint64_t decode_budget_bytes();

class DecodeGate {
public:
    // At most `slots` decodes at once (at least one) whose estimates add up to at most
    // `budget_bytes`; a single picture larger than the whole budget still runs, alone.
    DecodeGate(std::size_t slots, std::uint64_t budget_bytes);

    // Held for the length of one decode; waits for its turn (in the order of arrival) when made.
    class Pass {
    public:
        Pass(DecodeGate& gate, std::uint64_t bytes);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        DecodeGate& gate_;
        std::uint64_t bytes_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t slots_;
    std::uint64_t budget_;
    std::size_t running_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

} // namespace tav::pipeline
