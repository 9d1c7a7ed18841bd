#include "demod/track.h"

#include <sys/mman.h>

#include <cstdint>

namespace tolvane {

void advise_large_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
    // Only a block of several large pages gains; the whole pages inside it are advised.
    constexpr size_t kPage = 4096;
    constexpr size_t kLarge = size_t{2} << 20;
    if (bytes < 4 * kLarge) return;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t first = (a + kPage - 1) / kPage * kPage;
    const uintptr_t last = (a + bytes) / kPage * kPage;
    // Advice only: where it is refused, the pages are the ordinary ones.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace tolvane
