#include "core/heap.h"

#include <malloc.h>

namespace tav {

void keep_freed_memory_for_reuse() {
    // One arena: the others are limited to 64 MB each, so a decoder's block would be mapped
    // afresh whatever the thresholds.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void return_freed_memory() {
    malloc_trim(0);
}

} // namespace tav
