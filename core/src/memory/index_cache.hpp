// The memory index cache: each entry file's front matter and search tokens, remembered by the file's identity.
#pragma once

#include <cstdint>
#include <cstring>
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

// What a load made of a file.
enum class CachedKind : std::uint8_t {
    NoEntry,     // read, and holds no readable entry
    Entry,       // holds the entry the index keeps
    Overridden,  // holds an entry of the same name as a later file, which wins
    NotRegular,  // no regular file (a link, a folder): never read; it has no stamp
};

// One entry file as the cache remembers it; its texts point into the cache's bytes.
struct CachedFile {
    std::uint8_t dir = 0;   // its category folder: an index into kAllCategories
    std::string_view file;  // "build-steps.md", followed by a NUL in the bytes
    CachedKind kind = CachedKind::NoEntry;
    FileStamp stamp;
    // Where its entry starts in the bytes (kind Entry only; 0 otherwise).
    std::size_t entry_at = 0;
};

// What a search and the maintenance plan need of one cached entry, read
// without building the entry.
struct CachedEntry {
    std::uint32_t file = 0;  // the index of its file
    std::uint32_t entry_at = 0;
    std::uint32_t tokens_at = 0;
    std::uint32_t times_used = 0;
    MemoryStatus status = MemoryStatus::Working;
    MemoryCategory category = MemoryCategory::Fact;
};

// The token numbers of one field of a cached entry, read in place.
class CachedTokens {
public:
    CachedTokens(const char* at, std::uint32_t count) : at_(at), count_(count) {}
    std::uint32_t size() const { return count_; }
    std::uint32_t operator[](std::uint32_t i) const {
        std::uint32_t number;
        std::memcpy(&number, at_ + std::size_t(i) * sizeof number, sizeof number);
        return number;
    }

private:
    const char* at_;
    std::uint32_t count_;
};

// A whole, undamaged cache of this format for one memory root, checked once
// through. The cache file is mapped, not copied, and read in place: tables
// at its end give each token, file and entry (in name order) directly, so a
// load that finds every file unchanged builds nothing per entry.
class IndexCache {
public:
    // Nothing unless `bytes` are such a cache made for the memory root
    // `root_key`. Every count, length, number, offset and order is checked
    // against what is left, so any bytes are safe.
    static std::optional<IndexCache> decode(std::string bytes, std::string_view root_key);
    // The same for the cache file; nothing when it is missing or unreadable.
    static std::optional<IndexCache> read(const IndexCacheLocation& at);

    IndexCache(IndexCache&&) noexcept;
    IndexCache& operator=(IndexCache&&) noexcept;
    ~IndexCache();

    // Distinct tokens, ascending: token i is number i.
    std::size_t token_count() const { return token_count_; }
    std::string_view token(std::uint32_t number) const;
    // By folder, then file name, ascending.
    std::size_t file_count() const { return file_count_; }
    CachedFile file(std::size_t index) const;
    // The entries, `rank` in ascending order of their names (which are distinct).
    std::size_t entry_count() const { return entry_count_; }
    CachedEntry entry_by_name(std::size_t rank) const { return entry_in_file_order(name_order(rank)); }
    // The same entries in the order of their files, which is the order of their bytes.
    CachedEntry entry_in_file_order(std::size_t index) const;
    std::string_view name_of(const CachedEntry& entry) const;
    // Field 0 name, 1 description, 2 tags, 3 body.
    CachedTokens tokens_of(const CachedEntry& entry, std::size_t field) const;
    // Whether `test` holds for one of the entry's tags, read in place.
    bool any_tag(const CachedEntry& entry, bool (*test)(std::string_view tag)) const;

    // The entry (without its body) of a file whose entry_at is set, and its tokens.
    void entry(const CachedFile& file, MemoryEntry& entry, TokenNumbers& tokens) const;
    // The entry without its body.
    void entry(const CachedEntry& cached, MemoryEntry& entry) const;

private:
    class Bytes;
    explicit IndexCache(std::unique_ptr<Bytes> bytes);
    bool check(std::string_view root_key);
    std::size_t name_order(std::size_t rank) const;

    std::unique_ptr<Bytes> bytes_;
    std::size_t token_count_ = 0;
    std::size_t file_count_ = 0;
    std::size_t entry_count_ = 0;
    // Where each table starts in the bytes.
    std::size_t token_table_ = 0;
    std::size_t file_table_ = 0;
    std::size_t entry_table_ = 0;
    std::size_t name_table_ = 0;
};

// Writes a cache one piece at a time, so the index need not copy its entries:
// the dictionary first, then the files in ascending (folder, file name).
class IndexCacheWriter {
public:
    IndexCacheWriter(std::string_view root_key, std::size_t token_count);
    void token(std::string_view text);
    // `entry` and `tokens` for kind Entry only. The body is not written.
    void file(std::uint8_t dir, std::string_view file, CachedKind kind, const FileStamp& stamp,
              const MemoryEntry* entry = nullptr, const TokenNumbers* tokens = nullptr);
    // The finished bytes: the tables, then the checksum.
    std::string finish() &&;

private:
    std::string out_;
    std::vector<std::uint32_t> tokens_;
    std::vector<std::uint32_t> files_;
    std::vector<CachedEntry> entries_;
};

// `bytes` with their last eight bytes replaced by the checksum of the rest:
// for tests that forge a cache whose damage the checksum would not show.
std::string reseal_index_cache(std::string bytes);

// Replaces the cache file (owner-only, temp file and rename); best effort.
void write_index_cache(const IndexCacheLocation& at, std::string_view bytes);

}  // namespace orvik::memory
