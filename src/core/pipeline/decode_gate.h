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

// What decoding a picture of width x height may hold at its peak: a progressive JPEG keeps every
// coefficient (two bytes a sample, 1.5 samples a pixel) and a HEIF decodes at full size, whatever
// the output scale; a decoder that streams at a reduced size (`streams_reduced`, a baseline JPEG
// shrunk on load) holds at most the half-size copy.
std::uint64_t decode_peak_bytes(int width, int height, bool streams_reduced = false);

// The decoders a plain import runs at once: the IMPORT_CONCURRENCY setting when it is above 0,
// otherwise the processors this process may use, up to the few beyond which more decoders only
// add memory and contention.
std::size_t import_workers();

// What the decodes running at once may hold together: a fixed budget, or half of the memory the
// system has free when that is less, so that the rest of the system keeps room.
std::uint64_t decode_budget_bytes();

// While several pictures decode side by side, each picture's image pipeline runs on one thread:
// the pictures already keep the processors busy, and libvips' own worker threads per picture
// only added processor time (about a tenth of an import's). The previous setting returns when
// this ends.
class OneThreadPerPicture {
public:
    explicit OneThreadPerPicture(std::size_t pictures_at_once);
    ~OneThreadPerPicture();
    OneThreadPerPicture(const OneThreadPerPicture&) = delete;
    OneThreadPerPicture& operator=(const OneThreadPerPicture&) = delete;

private:
    int previous_ = 0;
};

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
