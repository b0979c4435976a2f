#include "provider/deepseek/sse_splitter.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace orvik::deepseek {

bool populate_for_writing(char* begin, std::size_t size) noexcept {
    // Linux before 5.14 refuses the advice; after one refusal it is not asked again.
    static std::atomic<bool> refused = false;
    if (refused.load(std::memory_order_relaxed)) return false;
    static const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(begin) + size;
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) return true;
    if (errno == EINVAL) refused.store(true, std::memory_order_relaxed);
    return false;
}

}  // namespace orvik::deepseek
