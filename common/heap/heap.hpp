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

}  // namespace common::heap
