// Loading the memory index: one scan of the category folders (on a few threads when
// they are large), each file the cache remembers unchanged taken from it, the rest read.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <latch>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "memory/entry_file.hpp"
#include "memory/index.hpp"
#include "memory/index_files.hpp"
#include "memory/relevance.hpp"
#include "util/ascii.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/owned_dir.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::memory {

namespace {

namespace sys = util::sys;
using namespace index_files;

// The entry files of one category folder, in name order, with their stamps
// (nothing for one that is no regular file, or when not asked for). The
// names are kept NUL-terminated in one buffer.
struct FolderScan {
    util::UniqueFd fd;
    std::string names;
    std::vector<std::string_view> files;
    std::vector<std::optional<FileStamp>> stamps;
    bool temp_files = false;

    void list() {
        std::vector<std::size_t> starts;
        const auto listed = util::visit_dir_entries_at(fd.get(), [&](std::string_view name, unsigned char) {
            temp_files = temp_files || util::is_atomic_temp_name(name);
            if (!name.ends_with(".md")) return 0;
            starts.push_back(names.size());
            names.append(name).push_back('\0');
            return 0;
        });
        // A folder that cannot be listed gives nothing; sorted, so that loading is repeatable.
        if (!listed) starts.clear();
        files.reserve(starts.size());
        for (const auto start : starts) files.emplace_back(names.data() + start);
        std::ranges::sort(files);
        stamps.resize(files.size());
    }

    void stamp(std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            struct stat st {};
            if (sys::fstatat(fd.get(), files[i].data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                stamps[i] = FileStamp::of(st);
        }
    }
};

using FolderScans = std::array<std::optional<FolderScan>, std::size(kAllCategories)>;

// Lists the category folders and, when `stamped`, stats every entry file
// while `meanwhile` runs. A stat is a system call per file, so large folders
// (by their own size, which grows with their entries) are listed and
// stat'ed on a few threads; each thread costs its start, which a small
// memory does not make up for.
FolderScans scan_folders(int root_fd, bool stamped, const std::function<void()>& meanwhile) {
    constexpr std::size_t kFolders = std::size(kAllCategories);
    constexpr std::size_t kStatsPerItem = 256;
    constexpr std::uint64_t kLargeFolders = 64 * 1024;
    FolderScans scans;
    std::uint64_t folder_bytes = 0;
    for (std::uint8_t dir = 0; dir < kFolders; ++dir) {
        // From the root just opened, never through a link.
        auto folder = util::open_subdir_at(root_fd, category_dir(kAllCategories[dir]));
        if (!folder) continue;
        struct stat st {};
        if (stamped && sys::fstat(folder->get(), &st) == 0) folder_bytes += std::uint64_t(st.st_size);
        scans[dir].emplace().fd = std::move(*folder);
    }
    std::atomic<std::size_t> next_listing{0}, next_chunk{0};
    std::latch listed(kFolders);
    // Every folder's files in chunks, folder after folder; made once all are listed.
    std::once_flag chunked;
    std::vector<std::pair<std::uint8_t, std::size_t>> chunks;
    const auto work = [&] {
        for (std::size_t dir; (dir = next_listing++) < kFolders; listed.count_down())
            if (scans[dir]) scans[dir]->list();
        listed.wait();
        if (!stamped) return;
        std::call_once(chunked, [&] {
            for (std::uint8_t dir = 0; dir < kFolders; ++dir)
                if (scans[dir])
                    for (std::size_t at = 0; at < scans[dir]->files.size(); at += kStatsPerItem)
                        chunks.emplace_back(dir, at);
        });
        for (std::size_t item; (item = next_chunk++) < chunks.size();) {
            auto& scan = *scans[chunks[item].first];
            scan.stamp(chunks[item].second, std::min(scan.files.size(), chunks[item].second + kStatsPerItem));
        }
    };
    // Beyond four threads the stats hardly go faster.
    std::vector<std::jthread> helpers;
    const std::size_t wanted =
        folder_bytes < kLargeFolders ? 0 : std::min(std::max(2u, std::thread::hardware_concurrency()) - 1, 3u);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    meanwhile();
    work();
    // A helper may still be on its last chunk.
    helpers.clear();
    return scans;
}

// Whether a file that a scan stamped (nothing: no regular file) is as the cache remembers it.
bool still_as_cached(const CachedFile& file, const std::optional<FileStamp>& scanned) {
    if (file.kind == CachedKind::NotRegular) return !scanned;
    return scanned && *scanned == file.stamp;
}

// Whether the scans found exactly the cache's files, each as the cache remembers it.
bool scans_match(const FolderScans& scans, const IndexCache& cache) {
    std::size_t at = 0;
    for (std::uint8_t dir = 0; dir < std::size(kAllCategories); ++dir) {
        if (!scans[dir]) continue;
        const auto& scan = *scans[dir];
        for (std::size_t i = 0; i < scan.files.size(); ++i, ++at) {
            if (at == cache.file_count()) return false;
            const auto file = cache.file(at);
            if (file.dir != dir || file.file != scan.files[i]) return false;
            if (!still_as_cached(file, scan.stamps[i])) return false;
        }
    }
    return at == cache.file_count();
}

}  // namespace

// One load of the category folders: each file whose stamp the cache
// remembers is taken from the cache, every other one is read; then the cache
// is written again when it no longer says what the files say.
class MemoryIndex::Loader {
public:
    Loader(MemoryIndex& index, std::optional<IndexCacheLocation> cache_at, std::optional<IndexCache> cache,
           std::int64_t now_ns)
        : index_(index),
          cache_at_(std::move(cache_at)),
          scan_stamped_(cache_at_.has_value()),
          now_ns_(now_ns),
          cache_(std::move(cache)) {
        if (!cache_) return;
        std::vector<std::string_view> dictionary(cache_->token_count());
        for (std::uint32_t i = 0; i < dictionary.size(); ++i) dictionary[i] = cache_->token(i);
        index_.search_tokens_.adopt_dictionary(dictionary);
        scanned_.reserve(cache_->file_count());
    }

    // Every entry of a cache that says what the files say, nothing read.
    void take_all() {
        for (std::size_t i = 0; i < cache_->file_count(); ++i) {
            const auto file = cache_->file(i);
            if (file.kind == CachedKind::Entry) take_cached(file.dir, file.file, file);
        }
    }

    void folder(const FolderScan& scan, std::uint8_t dir) {
        for (std::size_t i = 0; i < scan.files.size(); ++i) {
            if (const auto hit = cached(dir, scan.files[i], scan.stamps[i])) {
                take_cached(dir, scan.files[i], *hit);
            } else {
                read(scan.fd.get(), dir, scan.files[i], scan_stamped_ && !scan.stamps[i],
                     std::exchange(overridden_hit_, false));
            }
        }
    }

    void write_cache() {
        if (!cache_at_) return;
        const auto kept = kept_files();
        const std::size_t cached_count = cache_ ? cache_->file_count() : 0;
        const bool fresh = std::ranges::any_of(kept, [](const auto& file) { return !file.first->from_cache; });
        if (!fresh && hits_ == cached_count && kept.size() == cached_count) return;
        write_index_cache(*cache_at_, encode(kept));
    }

private:
    // One entry file that the load met, in scan order. The texts point into
    // the folder scans, the cache and the index's keys, all of which outlive it.
    struct Scanned {
        std::uint8_t dir;
        std::string_view file;
        FileStamp stamp;
        CachedKind kind;        // NoEntry, Entry (overridden or not) or NotRegular
        std::string_view name;  // the entry it gave
        bool from_cache;
    };

    // The cache's record of this file when the file is unchanged since. The
    // cache is in scan order, so one cursor walks it beside the folders.
    std::optional<CachedFile> cached(std::uint8_t dir, std::string_view file, const std::optional<FileStamp>& stamp) {
        if (!cache_) return std::nullopt;
        const auto count = cache_->file_count();
        const auto before = [&](const CachedFile& c) { return c.dir < dir || (c.dir == dir && c.file < file); };
        while (next_ < count && before(cache_->file(next_))) ++next_;
        if (next_ == count) return std::nullopt;
        const auto candidate = cache_->file(next_);
        if (candidate.dir != dir || candidate.file != file) return std::nullopt;
        ++next_;
        // What was overridden is settled by reading it again (an unchanged
        // one still counts as remembered); what was no regular file is left
        // out again while the scan finds none there.
        if (!still_as_cached(candidate, stamp)) return std::nullopt;
        ++hits_;
        if (candidate.kind != CachedKind::Overridden) return candidate;
        overridden_hit_ = true;
        return std::nullopt;
    }

    void take_cached(std::uint8_t dir, std::string_view file, const CachedFile& hit) {
        if (hit.kind != CachedKind::Entry) {
            scanned_.push_back({dir, file, hit.stamp, hit.kind, {}, true});
            return;
        }
        MemoryEntry entry;
        TokenNumbers tokens;
        cache_->entry(hit, entry, tokens);
        const auto& name = keep(dir, file, std::move(entry), hit.stamp);
        index_.search_tokens_.adopt(name, std::move(tokens));
        scanned_.push_back({dir, file, hit.stamp, CachedKind::Entry, name, true});
    }

    // `not_regular`: the scan found no regular file there; `remembered`: the
    // cache holds the file as it is.
    void read(int dir_fd, std::uint8_t dir, std::string_view file, bool not_regular, bool remembered) {
        struct stat st {};
        // The scan keeps each name NUL-terminated.
        auto read = util::read_bounded_regular_file_into(dir_fd, file.data(), kMaxEntryFileBytes, false, buffer_, &st);
        // Not read (gone, a link, too large, an error): left out. Remembered only
        // when no regular file was there, which the next scan sees again.
        if (!read || !*read) {
            if (not_regular) scanned_.push_back({dir, file, {}, CachedKind::NotRegular, {}, false});
            return;
        }
        std::optional<MemoryEntry> entry;
        if (util::is_valid_utf8(buffer_)) entry = parse_memory_file(buffer_);
        if (!entry) {
            scanned_.push_back({dir, file, FileStamp::of(st), CachedKind::NoEntry, {}, false});
            return;
        }
        const auto& name = keep(dir, file, std::move(*entry), std::nullopt);
        index_.search_tokens_.forget(name);
        scanned_.push_back({dir, file, FileStamp::of(st), CachedKind::Entry, name, remembered});
    }

    // Indexes the entry, replacing one of the same name read before; gives the index's key.
    const std::string& keep(std::uint8_t dir, std::string_view file, MemoryEntry entry,
                            std::optional<FileStamp> unread_body) {
        auto [at, added] = index_.entries_.try_emplace(entry.name);
        at->second = std::move(entry);
        index_.paths_.insert_or_assign(
            at->first, Located{{std::string(category_dir(kAllCategories[dir])), std::string(file)}, unread_body});
        return at->first;
    }

    // What the next cache holds: every settled file, each with what it gave
    // (an entry the index did not keep was overridden: a later file of the same name wins).
    std::vector<std::pair<const Scanned*, CachedKind>> kept_files() const {
        std::vector<std::pair<const Scanned*, CachedKind>> kept;
        for (const auto& file : scanned_) {
            if (file.kind != CachedKind::NotRegular && !file.stamp.is_settled(now_ns_)) continue;
            auto kind = file.kind;
            if (kind == CachedKind::Entry) {
                const auto where = index_.paths_.find(file.name);
                if (where == index_.paths_.end() || where->second.location.file != file.file ||
                    where->second.location.dir != category_dir(kAllCategories[file.dir]))
                    kind = CachedKind::Overridden;
            }
            kept.emplace_back(&file, kind);
        }
        return kept;
    }

    // The cache of the kept files, its dictionary only the tokens they use,
    // numbered in ascending order.
    std::string encode(const std::vector<std::pair<const Scanned*, CachedKind>>& kept) {
        auto& tokens = index_.search_tokens_;
        std::vector<const TokenNumbers*> numbers(kept.size(), nullptr);
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i].second == CachedKind::Entry)
                numbers[i] = &tokens.tokens_of(index_.entries_.find(kept[i].first->name)->second);
        constexpr auto kUnused = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> rank(tokens.token_count(), kUnused);
        for (const auto* list : numbers)
            if (list)
                for (const auto number : list->numbers) rank[number] = 0;
        std::uint32_t used = 0;
        const auto ascending = tokens.ascending_numbers();
        for (const auto number : ascending)
            if (rank[number] != kUnused) rank[number] = used++;
        IndexCacheWriter writer(cache_at_->root_key, used);
        for (const auto number : ascending)
            if (rank[number] != kUnused) writer.token(tokens.token(number));
        TokenNumbers ranked;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& [file, kind] = kept[i];
            if (kind != CachedKind::Entry) {
                writer.file(file->dir, file->file, kind, file->stamp);
                continue;
            }
            ranked.ends = numbers[i]->ends;
            ranked.numbers.clear();
            for (const auto number : numbers[i]->numbers) ranked.numbers.push_back(rank[number]);
            writer.file(file->dir, file->file, kind, file->stamp, &index_.entries_.find(file->name)->second, &ranked);
        }
        return std::move(writer).finish();
    }

    MemoryIndex& index_;
    std::optional<IndexCacheLocation> cache_at_;
    // Whether the scans stat'ed the files (they do for a cache).
    bool scan_stamped_;
    std::int64_t now_ns_;
    std::optional<IndexCache> cache_;
    std::size_t next_ = 0;
    std::size_t hits_ = 0;
    bool overridden_hit_ = false;
    std::vector<Scanned> scanned_;
    std::string buffer_;
};

MemoryIndex MemoryIndex::load(MemoryRoot root, const std::optional<std::filesystem::path>& cache_folder,
                              std::optional<std::int64_t> now_ns) {
    MemoryIndex index(std::move(root));
    auto root_dir = open_dir(index.root_, "", true);
    if (!root_dir) return index;
    std::optional<IndexCacheLocation> cache_at;
    std::optional<IndexCache> cache;
    // The cache is read while the folders are scanned.
    auto scans = scan_folders(root_dir->get(), cache_folder.has_value(), [&] {
        if (cache_folder) cache_at = index_cache_location(*cache_folder, index.root_.path());
        if (cache_at) cache = IndexCache::read(*cache_at);
    });
    index.temp_files_ = std::ranges::any_of(scans, [](const auto& scan) { return scan && scan->temp_files; });
    // The usual start: nothing changed, and nothing is built until asked for.
    if (cache && scans_match(scans, *cache)) {
        index.compact_ = std::move(cache);
        return index;
    }
    Loader loader(index, std::move(cache_at), std::move(cache), now_ns ? *now_ns : wall_clock_ns());
    for (std::uint8_t dir = 0; dir < std::size(kAllCategories); ++dir)
        if (scans[dir]) loader.folder(*scans[dir], dir);
    loader.write_cache();
    return index;
}

void MemoryIndex::materialize() {
    if (!compact_) return;
    Loader loader(*this, std::nullopt, std::move(compact_), wall_clock_ns());
    compact_.reset();
    loader.take_all();
    for (auto& [name, body] : compact_bodies_) {
        entries_.find(name)->second.body = std::move(body);
        paths_.find(name)->second.unread_body.reset();
    }
    compact_bodies_.clear();
}

}  // namespace orvik::memory
