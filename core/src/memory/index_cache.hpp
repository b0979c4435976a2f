// The memory index cache: each entry file's front matter and search tokens, remembered by the file's identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.hpp"
#include "memory/relevance.hpp"
#include "util/file_stamp.hpp"

namespace orvik::memory {

using util::FileStamp;
using util::wall_clock_ns;

// Where the cache of one memory root lives: in `folder` (the user's data
// folder, never a project), named by a digest of the root's real path, which
// the cache also holds in full.
struct IndexCacheLocation {
    std::filesystem::path file;
    std::string root_key;
};
std::optional<IndexCacheLocation> index_cache_location(const std::filesystem::path& folder,
                                                       const std::filesystem::path& root);
// `$XDG_DATA_HOME/orvik/memory-index`; nothing when no data folder is known.
std::optional<std::filesystem::path> default_index_cache_folder();

// One entry file as the cache remembers it; its texts point into the cache's bytes.
struct CachedFile {
    std::uint8_t dir = 0;   // its category folder: an index into kAllCategories
    std::string_view file;  // "build-steps.md"
    FileStamp stamp;
    // Where its entry starts in the bytes; 0 when the file holds no readable entry.
    std::size_t entry_at = 0;
};

// A whole, undamaged cache of this format for one memory root, checked once
// through; entries are only built from it when a load takes them.
class IndexCache {
public:
    // Nothing unless `bytes` are such a cache made for the memory root
    // `root_key`. Every count, length, number and order is checked against
    // what is left, so any bytes are safe.
    static std::optional<IndexCache> decode(std::string bytes, std::string_view root_key);
    // The same for the cache file; nothing when it is missing or unreadable.
    static std::optional<IndexCache> read(const IndexCacheLocation& at);

    IndexCache(IndexCache&&) noexcept;
    IndexCache& operator=(IndexCache&&) noexcept;
    ~IndexCache();

    // Distinct tokens, ascending: token i is number i.
    const std::vector<std::string_view>& dictionary() const { return dictionary_; }
    // By folder, then file name, ascending.
    const std::vector<CachedFile>& files() const { return files_; }
    // The entry (without its body) of a file whose entry_at is set, and its tokens.
    void entry(const CachedFile& file, MemoryEntry& entry, TokenNumbers& tokens) const;

private:
    class Bytes;
    explicit IndexCache(std::unique_ptr<Bytes> bytes);
    bool check(std::string_view root_key);

    std::unique_ptr<Bytes> bytes_;
    std::vector<std::string_view> dictionary_;
    std::vector<CachedFile> files_;
};

// Writes a cache one piece at a time, so the index need not copy its entries:
// the dictionary first, then the files in ascending (folder, file name).
class IndexCacheWriter {
public:
    IndexCacheWriter(std::string_view root_key, std::size_t token_count);
    void token(std::string_view text);
    void file_count(std::size_t count);
    // `entry` null: the file holds no readable entry. Its body is not written.
    void file(std::uint8_t dir, std::string_view file, const FileStamp& stamp, const MemoryEntry* entry,
              const TokenNumbers* tokens);
    // The finished bytes, checksum included.
    std::string finish() &&;

private:
    std::string out_;
};

// `bytes` with their last eight bytes replaced by the checksum of the rest:
// for tests that forge a cache whose damage the checksum would not show.
std::string reseal_index_cache(std::string bytes);

// Replaces the cache file (owner-only, temp file and rename); best effort.
void write_index_cache(const IndexCacheLocation& at, std::string_view bytes);

}  // namespace orvik::memory
