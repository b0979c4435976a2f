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
namespace {

// One huge page: enough to take the traps off the copy, and all a long line's peak holds past its bytes.
constexpr std::size_t kAhead = std::size_t(2) << 20;

// Linux before 5.14 refuses to fault pages in ahead; after one refusal it is not asked again.
std::atomic<bool> refused = false;

std::uintptr_t page_size() {
    static const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    return page;
}

// Faults in the pages of [begin, begin + size) as if written, without writing them.
void fault_in(char* begin, std::size_t size) noexcept {
    if (size == 0) return;
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page_size() - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(begin) + size;
    if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        refused.store(true, std::memory_order_relaxed);
}

// Hands the whole pages inside [begin, begin + size) back; they read as zeros after.
void release(char* begin, std::size_t size) noexcept {
    const auto first = (reinterpret_cast<std::uintptr_t>(begin) + page_size() - 1) & ~(page_size() - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(begin) + size) & ~(page_size() - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

bool can_fault_in() { return !refused.load(std::memory_order_relaxed); }

}  // namespace

void SseLineSplitter::hold(std::string_view bytes) {
    const std::size_t needed = buffer_.size() + bytes.size();
    if (needed > buffer_.capacity() && needed > block_) {
        // Past 64 MB the reservations only double: address space is not unlimited.
        const std::size_t capacity = std::max(buffer_.capacity(), block_);
        grow(std::max(needed, capacity * (capacity < (std::size_t(64) << 20) ? 16 : 2)));
    }
    if (buffer_.capacity() > block_) fault_ahead(bytes.size());
    buffer_.append(bytes);
}

void SseLineSplitter::grow(std::size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    // Faulted in before the line is copied over, so the copy takes no trap a page.
    faulted_ = 0;
    if (can_fault_in()) {
        faulted_ = std::min(bigger.capacity(), buffer_.size() + kAhead);
        fault_in(bigger.data(), faulted_);
    }
    bigger.append(buffer_);
    buffer_ = std::move(bigger);
}

void SseLineSplitter::fault_ahead(std::size_t incoming) {
    // Topped up once the line comes within half a stretch of the pages faulted in.
    const std::size_t size = buffer_.size();
    if (size + incoming + kAhead / 2 < faulted_ || faulted_ >= buffer_.capacity() || !can_fault_in()) return;
    const std::size_t from = std::max(faulted_, size);
    const std::size_t to = std::min(buffer_.capacity(), size + incoming + kAhead);
    if (to <= from) return;
    fault_in(buffer_.data() + from, to - from);
    faulted_ = to;
}

std::string SseLineSplitter::take_line() {
    // The pages faulted in past the line's end would stay with its text.
    if (faulted_ > buffer_.size() + 1) release(buffer_.data() + buffer_.size() + 1, faulted_ - buffer_.size() - 1);
    faulted_ = 0;
    std::string whole = std::move(buffer_);
    buffer_.clear();
    return whole;
}

}  // namespace orvik::deepseek
