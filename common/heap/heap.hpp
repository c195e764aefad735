#pragma once
// How the process's allocator treats large buffers.

#include <malloc.h>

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

}  // namespace common::heap
