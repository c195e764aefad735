#pragma once
// How the process's allocator treats large buffers.

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace common::heap {

// Buffers of a few hundred KiB that a process makes again and again (a transfer chunk's text, a
// reply line, decoded bytes) stay on the heap and are not trimmed, so each is reused: mapped
// afresh every time, most of the work would go to faulting in their pages.
inline void keep_large_buffers() {
    (void)::mallopt(M_MMAP_THRESHOLD, 8 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 16 << 20);
}

// The opposite need: buffers of 1 MiB and more, made now and then on whichever thread runs the
// work (a remote call's output of up to 16 MiB), are mapped and handed back after use. Left to
// glibc's moving threshold they come from per-thread arenas that keep their pages.
inline void return_large_buffers() { (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// Gives the kernel `advice` for the whole pages within [p, p + n): the partial pages at either
// end may hold other data and are left alone. Only a hint: a failure changes nothing.
inline void advise_whole_pages(void* p, std::size_t n, int advice) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// Brings in the pages of the whole pages within [p, p + n) in one call. A fresh mapping
// otherwise takes a fault per page as it is first written, which on a virtual machine is most of
// the cost of filling a buffer of a few MiB. Only a hint: where the kernel lacks it, the pages
// arrive as they are written.
inline void prefault(void* p, std::size_t n) {
#ifdef MADV_POPULATE_WRITE
    advise_whole_pages(p, n, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace common::heap
