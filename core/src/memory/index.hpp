// The memory index: every entry of a memory root by name, written through to its files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/entry.hpp"
#include "memory/index_cache.hpp"
#include "memory/maintenance.hpp"
#include "memory/relevance.hpp"

namespace orvik::memory {

// Where a memory lives: `base` is a folder the user chose (it may be a
// link); `relative` (".orvik/memory") is opened below it one folder at a time
// and never through a link.
struct MemoryRoot {
    std::filesystem::path base;
    std::filesystem::path relative;

    std::filesystem::path path() const { return base / relative; }
};

// An entry file relative to the root: "facts" and "build-steps.md".
struct EntryLocation {
    std::string dir;
    std::string file;

    std::string text() const { return dir + "/" + file; }
    bool operator==(const EntryLocation&) const = default;
};

struct UpsertOutcome {
    bool merged = false;
    // The name the entry is stored under: the existing entry's when the new
    // one was merged into it by description.
    std::string name;
};

// The in-memory view of one memory root: name -> entry and name -> file.
// Every change goes to disk at once: entry files, MEMORY.md and the
// _archived folder, each written atomically. Not thread-safe and unaware of
// other processes: MemoryStore adds the locks and the reload.
//
// With a cache folder, loading reads each unchanged entry file's front
// matter and search tokens from the cache (index_cache.hpp) instead of the
// file, and the file's body only when an operation hands the entry out. When
// no file changed, nothing is built per entry until an operation needs it.
class MemoryIndex {
public:
    // Reads every readable entry file of the five category folders, creating
    // the root. Never fails: what cannot be read is left out (and on disk).
    // `cache_folder`: where this user's index caches are kept; the cache is
    // rewritten there when what it remembers no longer matches the files.
    // `now_ns`: the wall-clock time the load takes for now, which decides
    // which files are old enough to be remembered; the clock's by default.
    static MemoryIndex load(MemoryRoot root, const std::optional<std::filesystem::path>& cache_folder = std::nullopt,
                            std::optional<std::int64_t> now_ns = std::nullopt);

    const MemoryRoot& root() const { return root_; }
    // Whether everything still comes from the cache in place: the load found
    // every file as the cache remembers it and nothing has needed more since.
    bool reads_cache_in_place() const { return compact_.has_value(); }
    // Whether the load met an atomic writer's temp file in a category folder.
    bool found_temp_files() const { return temp_files_; }
    // Every entry, bodies included.
    const std::map<std::string, MemoryEntry, std::less<>>& entries();
    bool contains(std::string_view name) const;
    const MemoryEntry* find(std::string_view name);
    std::optional<MemoryEntry> get(std::string_view name);
    std::optional<EntryLocation> location(std::string_view name);

    // Stores the entry in its own file (category folder, slug of the name),
    // replacing the entry of that name. Refuses to replace a file that holds
    // another entry or no readable entry. A moved entry's old file is removed
    // only after the new one is written.
    std::expected<void, std::string> save(const MemoryEntry& entry);
    // Merges into the entry of the same name, else the first whose description
    // matches ignoring ASCII case; otherwise saves the entry as it is.
    std::expected<UpsertOutcome, std::string> upsert(const MemoryEntry& entry);
    // A name that is not indexed succeeds and changes nothing (all three).
    std::expected<void, std::string> record_use(std::string_view name);
    std::expected<void, std::string> set_status(std::string_view name, MemoryStatus status);
    // Moves the file into _archived (never over an archived file), then drops
    // the entry; on failure the entry stays indexed.
    std::expected<void, std::string> archive(std::string_view name);
    // archive() for each name in order, with one MEMORY.md rewrite for all of
    // them; the first failure stops the batch, and what was moved before it
    // is left out of the index as its own archive() would have.
    std::expected<void, std::string> archive_all(std::span<const std::string> names);
    // MEMORY.md: one line per entry, in byte order of the names.
    std::expected<void, std::string> write_index_file();

    MaintenanceReport plan_maintenance(const MaintenanceOptions& options);
    std::expected<MaintenanceReport, std::string> apply_maintenance(const MaintenanceOptions& options);

    // Copies of the best-scoring entries, best first (see relevance.hpp).
    std::vector<MemoryEntry> search_relevant(std::string_view query, std::size_t limit, double min_score);

private:
    explicit MemoryIndex(MemoryRoot root) : root_(std::move(root)) {}

    // An entry's file and, while its body is not read yet, the stamp the file
    // had when its front matter came from the cache.
    struct Located {
        EntryLocation location;
        std::optional<FileStamp> unread_body;
    };
    class Loader;

    // Reads the entry's body when the load left it unread.
    void read_body(std::string_view name);
    // Builds the maps from the cache the load left the index on; nothing once built.
    void materialize();
    std::optional<std::size_t> compact_rank(std::string_view name) const;
    // The entry with its body from its file, as the load found the file;
    // nothing when the file is no longer that, which the maps then settle.
    std::optional<MemoryEntry> compact_entry(const CachedEntry& cached);
    // The search over the cache; nothing when the maps must answer.
    std::optional<std::vector<MemoryEntry>> search_compact(std::string_view query, std::size_t limit, double min_score);

    MemoryRoot root_;
    std::map<std::string, Located, std::less<>> paths_;
    std::map<std::string, MemoryEntry, std::less<>> entries_;
    // Search tokens of unchanged entries; an entry's are dropped when it is
    // saved or archived. Every entry whose body is unread has its tokens here.
    SearchTokenCache search_tokens_;
    // Set while the load found every file as the cache remembers it: searches
    // and the start-up maintenance plan read the cache in place, and anything
    // else first builds the maps from it (materialize).
    std::optional<IndexCache> compact_;
    bool temp_files_ = false;
    // The bodies handed out meanwhile, which the maps then keep as read.
    std::map<std::string, std::string, std::less<>> compact_bodies_;
};

// `existing` followed by each incoming item that no item before it equals ignoring ASCII case.
std::vector<std::string> merge_unique(std::vector<std::string> existing, const std::vector<std::string>& incoming);
// The body of `target` after merging `incoming` into it.
std::string merge_body(const std::string& target, const std::string& incoming);

}  // namespace orvik::memory
