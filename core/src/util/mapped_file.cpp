/*
 * Maps a file in one step and hands out an object that owns the mapping. The descriptor closes
 * when try_map returns, while the mapping stays until munmap. A null data_ means nothing to unmap,
 * which is the state of an empty file and of a moved-from object.
 */
#include "util/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <utility>

#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"

namespace orvik::util {

std::optional<MappedFile> MappedFile::try_map(const std::filesystem::path& path, std::uint64_t limit) {
    UniqueFd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        std::uint64_t(st.st_size) > limit)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file becomes a null view without a call.
    if (size == 0) return MappedFile(nullptr, 0);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<const char*>(mapped), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The old mapping must go before its address and size are overwritten.
        if (data_) ::munmap(const_cast<char*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace orvik::util
