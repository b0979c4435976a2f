#include "util/freed_memory.hpp"

#include <malloc.h>

#include <cstddef>

namespace orvik::util {

void return_freed_memory() noexcept {
    // Below this the walk over the heap costs more than the pages are worth.
    constexpr std::size_t kWorthTrimming = std::size_t(4) << 20;
    if (::mallinfo2().fordblks >= kWorthTrimming) ::malloc_trim(0);
}

}  // namespace orvik::util
