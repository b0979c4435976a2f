// A regular file mapped read-only: for large files that are only ever replaced by a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvik::util {

// The file's bytes as the page cache holds them, populated at once: no copy and
// no fresh memory per page. A file that shrank under the mapping would fault on
// access, so it is only for files whose writers replace them by a rename.
// Move-only; unmapped when it goes.
class MappedFile {
public:
    // Nothing when `path` cannot be opened (a FIFO never blocks it), is no regular
    // file, holds more than `limit` bytes, or cannot be mapped. An empty file maps to no bytes.
    static std::optional<MappedFile> try_map(const std::filesystem::path& path, std::uint64_t limit);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    std::string_view text() const { return {data_, size_}; }

private:
    MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}

    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvik::util
