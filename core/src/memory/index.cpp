// The memory index on disk: loading the category folders, saving, merging, archiving and MEMORY.md.
#include "memory/index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "memory/entry_file.hpp"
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
using util::UniqueFd;

constexpr std::string_view kIndexFile = "MEMORY.md";
constexpr std::string_view kArchiveDir = "_archived";
// Entry files are small notes; anything larger is not read.
constexpr std::uint64_t kMaxEntryFileBytes = 8 * 1024 * 1024;

std::expected<UniqueFd, std::string> open_dir(const MemoryRoot& root, std::string_view dir, bool create) {
    return util::open_owned_dir(root.base, dir.empty() ? root.relative : root.relative / dir, create);
}

bool exists_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return sys::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string entry_file_name(std::string_view name) { return memory_slug(name) + ".md"; }

// Moves `file` into the archive folder without replacing an archived file: a
// taken name gets "-1", "-2"... before the extension. The error is an errno.
// The caller syncs the archive folder once it has moved what it moves.
std::expected<void, int> move_into_archive(int from_fd, const std::string& file, int archive_fd) {
    const std::string stem = file.ends_with(".md") ? file.substr(0, file.size() - 3) : file;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string target = attempt == 0 ? file : fmt::format("{}-{}.md", stem, attempt);
        int rc = sys::renameat2(from_fd, file.c_str(), archive_fd, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: link, which never replaces, then unlink.
            rc = sys::linkat(from_fd, file.c_str(), archive_fd, target.c_str(), 0);
            if (rc == 0 && sys::unlinkat(from_fd, file.c_str(), 0) != 0) {
                const int err = errno;
                sys::unlinkat(archive_fd, target.c_str(), 0);
                return std::unexpected(err);
            }
        }
        if (rc == 0) return {};
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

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
                    for (std::size_t at = 0; at < scans[dir]->files.size(); at += kStatsPerItem) chunks.emplace_back(dir, at);
        });
        for (std::size_t item; (item = next_chunk++) < chunks.size();) {
            auto& scan = *scans[chunks[item].first];
            scan.stamp(chunks[item].second, std::min(scan.files.size(), chunks[item].second + kStatsPerItem));
        }
    };
    // Beyond four threads the stats hardly go faster.
    std::vector<std::jthread> helpers;
    const std::size_t wanted = folder_bytes < kLargeFolders ? 0 : std::min(std::max(2u, std::thread::hardware_concurrency()) - 1, 3u);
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
    Loader(MemoryIndex& index, std::optional<IndexCacheLocation> cache_at, std::optional<IndexCache> cache)
        : index_(index),
          cache_at_(std::move(cache_at)),
          scan_stamped_(cache_at_.has_value()),
          now_ns_(wall_clock_ns()),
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

MemoryIndex MemoryIndex::load(MemoryRoot root, const std::optional<std::filesystem::path>& cache_folder) {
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
    Loader loader(index, std::move(cache_at), std::move(cache));
    for (std::uint8_t dir = 0; dir < std::size(kAllCategories); ++dir)
        if (scans[dir]) loader.folder(*scans[dir], dir);
    loader.write_cache();
    return index;
}

void MemoryIndex::materialize() {
    if (!compact_) return;
    Loader loader(*this, std::nullopt, std::move(compact_));
    compact_.reset();
    loader.take_all();
    for (auto& [name, body] : compact_bodies_) {
        entries_.find(name)->second.body = std::move(body);
        paths_.find(name)->second.unread_body.reset();
    }
    compact_bodies_.clear();
}

std::optional<std::size_t> MemoryIndex::compact_rank(std::string_view name) const {
    std::size_t low = 0, high = compact_->entry_count();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (compact_->name_of(compact_->entry_by_name(mid)) < name) low = mid + 1;
        else high = mid;
    }
    if (low < compact_->entry_count() && compact_->name_of(compact_->entry_by_name(low)) == name) return low;
    return std::nullopt;
}

bool MemoryIndex::contains(std::string_view name) const {
    return compact_ ? compact_rank(name).has_value() : entries_.contains(name);
}

namespace {

// The entry file's text, valid UTF-8, with the stamp it had when read; nothing when it cannot be read.
std::optional<std::pair<std::string, FileStamp>> read_entry_text(const MemoryRoot& root, std::string_view dir,
                                                                 const char* file) {
    auto folder = open_dir(root, dir, false);
    if (!folder) return std::nullopt;
    std::string text;
    struct stat st {};
    auto read = util::read_bounded_regular_file_into(folder->get(), file, kMaxEntryFileBytes, false, text, &st);
    if (!read || !*read || !util::is_valid_utf8(text)) return std::nullopt;
    return std::pair{std::move(text), FileStamp::of(st)};
}

}  // namespace

void MemoryIndex::read_body(std::string_view name) {
    auto where = paths_.find(name);
    if (where == paths_.end() || !where->second.unread_body) return;
    const auto stamp = *where->second.unread_body;
    where->second.unread_body.reset();
    auto entry = entries_.find(name);
    if (entry == entries_.end()) return;
    auto read = read_entry_text(root_, where->second.location.dir, where->second.location.file.c_str());
    if (!read) return;
    const auto& [text, read_stamp] = *read;
    if (read_stamp == stamp) {
        if (const auto parts = split_memory_file(text)) entry->second.body = std::string(parts->body);
        return;
    }
    // Changed since the load by someone else: taken whole while it still holds this entry.
    auto fresh = parse_memory_file(text);
    if (fresh && fresh->name == entry->first) {
        entry->second = std::move(*fresh);
        search_tokens_.forget(entry->first);
    }
}

std::optional<MemoryEntry> MemoryIndex::compact_entry(const CachedEntry& cached) {
    MemoryEntry entry;
    compact_->entry(cached, entry);
    if (auto kept = compact_bodies_.find(entry.name); kept != compact_bodies_.end()) {
        entry.body = kept->second;
        return entry;
    }
    const auto file = compact_->file(cached.file);
    auto read = read_entry_text(root_, category_dir(kAllCategories[file.dir]), file.file.data());
    // Anything but the file the load found is for the maps' own rules.
    if (!read || read->second != file.stamp) return std::nullopt;
    if (const auto parts = split_memory_file(read->first)) entry.body = std::string(parts->body);
    compact_bodies_.emplace(entry.name, entry.body);
    return entry;
}

const std::map<std::string, MemoryEntry, std::less<>>& MemoryIndex::entries() {
    materialize();
    for (const auto& [name, where] : paths_)
        if (where.unread_body) read_body(name);
    return entries_;
}

const MemoryEntry* MemoryIndex::find(std::string_view name) {
    materialize();
    auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    read_body(name);
    return &found->second;
}

std::optional<MemoryEntry> MemoryIndex::get(std::string_view name) {
    const auto* entry = find(name);
    return entry ? std::optional<MemoryEntry>(*entry) : std::nullopt;
}

std::optional<EntryLocation> MemoryIndex::location(std::string_view name) {
    materialize();
    auto found = paths_.find(name);
    return found == paths_.end() ? std::nullopt : std::optional<EntryLocation>(found->second.location);
}

std::expected<void, std::string> MemoryIndex::save(const MemoryEntry& entry) {
    materialize();
    const EntryLocation target{std::string(category_dir(entry.category)), entry_file_name(entry.name)};
    const auto previous = location(entry.name);
    auto dir = open_dir(root_, target.dir, true);
    if (!dir) return std::unexpected(dir.error());

    if (previous != target) {
        // The slug folds case and punctuation, so two names can share a file;
        // and a file skipped at load (unreadable) may sit there. Neither is ours to replace.
        for (const auto& [other, other_where] : paths_) {
            if (other_where.location == target) {
                return std::unexpected(fmt::format("memory '{}' cannot be saved: {} already holds memory '{}'",
                                                   entry.name, target.text(), other));
            }
        }
        if (exists_at(dir->get(), target.file)) {
            return std::unexpected(
                fmt::format("memory '{}' cannot be saved: {} already exists and is not a readable memory entry",
                            entry.name, target.text()));
        }
    }

    auto text = render_memory_file(entry);
    if (!text) return std::unexpected(text.error());
    if (auto written = util::write_file_atomically_at(dir->get(), target.file, *text); !written) return written;

    // The new file is in place; only now does the old one go. An old folder
    // that cannot be opened (gone, or a link) leaves nothing of ours to remove.
    std::expected<void, std::string> removed;
    if (previous && previous != target) {
        if (auto old_dir = open_dir(root_, previous->dir, false);
            old_dir && sys::unlinkat(old_dir->get(), previous->file.c_str(), 0) != 0 && errno != ENOENT) {
            removed = std::unexpected(fmt::format("removing {}: {}", previous->text(), util::os_error_text(errno)));
        }
    }
    paths_.insert_or_assign(entry.name, Located{target, {}});
    entries_.insert_or_assign(entry.name, entry);
    search_tokens_.forget(entry.name);
    if (auto index = write_index_file(); !index) return index;
    return removed;
}

std::vector<std::string> merge_unique(std::vector<std::string> existing, const std::vector<std::string>& incoming) {
    for (const auto& item : incoming) {
        if (std::ranges::none_of(existing, [&](const std::string& have) { return util::ascii_iequal(have, item); })) {
            existing.push_back(item);
        }
    }
    return existing;
}

std::string merge_body(const std::string& target, const std::string& incoming) {
    const auto trimmed = util::trim_white_space(incoming);
    if (trimmed.empty() || target.find(trimmed) != std::string::npos) return target;
    if (util::trim_white_space(target).empty()) return incoming;
    const auto head = util::trim_white_space_end(target);
    const auto tail = util::trim_white_space_start(incoming);
    return fmt::format("{}\n\n---\n\n{}", head, tail);
}

std::expected<UpsertOutcome, std::string> MemoryIndex::upsert(const MemoryEntry& entry) {
    materialize();
    const MemoryEntry* target = find(entry.name);
    if (!target) {
        for (const auto& [name, existing] : entries_) {
            if (util::ascii_iequal(existing.description, entry.description)) {
                target = &existing;
                break;
            }
        }
    }
    if (!target) {
        if (auto saved = save(entry); !saved) return std::unexpected(saved.error());
        return UpsertOutcome{false, entry.name};
    }
    read_body(target->name);
    MemoryEntry merged = *target;
    if (!entry.description.empty()) merged.description = entry.description;
    merged.category = entry.category;
    merged.tags = merge_unique(std::move(merged.tags), entry.tags);
    merged.updated = entry.updated;
    merged.status = entry.status;
    if (entry.confidence) merged.confidence = entry.confidence;
    merged.related = merge_unique(std::move(merged.related), entry.related);
    if (entry.source_session) merged.source_session = entry.source_session;
    merged.body = merge_body(target->body, entry.body);
    if (auto saved = save(merged); !saved) return std::unexpected(saved.error());
    return UpsertOutcome{true, merged.name};
}

std::expected<void, std::string> MemoryIndex::record_use(std::string_view name) {
    auto entry = get(name);
    if (!entry) return {};
    if (entry->times_used < UINT32_MAX) ++entry->times_used;
    entry->updated = unix_timestamp_string();
    return save(*entry);
}

std::expected<void, std::string> MemoryIndex::set_status(std::string_view name, MemoryStatus status) {
    auto entry = get(name);
    if (!entry) return {};
    entry->status = status;
    return save(*entry);
}

std::expected<void, std::string> MemoryIndex::archive(std::string_view name) {
    const std::string names[] = {std::string(name)};
    return archive_all(names);
}

std::expected<void, std::string> MemoryIndex::archive_all(std::span<const std::string> names) {
    if (names.empty()) return {};
    materialize();
    if (std::ranges::none_of(names, [&](const std::string& name) { return contains(name) && location(name); }))
        return {};
    auto archive_dir = open_dir(root_, kArchiveDir, true);
    if (!archive_dir) return std::unexpected(archive_dir.error());
    // Each folder is opened once, and the folder and MEMORY.md are synced
    // once for the whole batch: archiving thousands of entries stays linear.
    std::map<std::string, UniqueFd, std::less<>> folders;
    std::expected<void, std::string> result;
    std::size_t moved_count = 0;
    for (const auto& name : names) {
        const auto where = location(name);
        if (!where || !contains(name)) continue;
        auto folder = folders.find(where->dir);
        if (folder == folders.end()) {
            auto from = open_dir(root_, where->dir, false);
            if (!from) {
                result = std::unexpected(from.error());
                break;
            }
            folder = folders.emplace(where->dir, std::move(*from)).first;
        }
        // A file that is already gone has nothing left to move: the entry still leaves the index.
        if (auto moved = move_into_archive(folder->second.get(), where->file, archive_dir->get());
            !moved && moved.error() != ENOENT) {
            result =
                std::unexpected(fmt::format("archiving {}: {}", where->text(), util::os_error_text(moved.error())));
            break;
        }
        entries_.erase(entries_.find(name));
        paths_.erase(paths_.find(name));
        search_tokens_.forget(name);
        ++moved_count;
    }
    if (moved_count == 0) return result;
    sys::fsync(archive_dir->get());
    if (auto index = write_index_file(); !index && result) return index;
    return result;
}

std::expected<void, std::string> MemoryIndex::write_index_file() {
    materialize();
    std::string text;
    for (const auto& [name, entry] : entries_) {
        if (!paths_.contains(name)) continue;
        if (!text.empty()) text += '\n';
        text += fmt::format("- [{}]({}/{}) \u2014 {}", name, category_dir(entry.category), entry_file_name(name),
                            entry.description);
    }
    auto root = open_dir(root_, "", true);
    if (!root) return std::unexpected(root.error());
    return util::write_file_atomically_at(root->get(), kIndexFile, text);
}

MaintenanceReport MemoryIndex::plan_maintenance(const MaintenanceOptions& options) {
    // The start-up plan (no overall cap) read from the cache when it plans nothing, as it almost always does.
    if (compact_ && !options.max_active_entries) {
        bool acts = false;
        std::size_t auto_learned = 0;
        for (std::size_t index = 0; index < compact_->entry_count() && !acts; ++index) {
            const auto cached = compact_->entry_in_file_order(index);
            acts = options.archive_deprecated && cached.status == MemoryStatus::Deprecated;
            if (options.max_auto_learned_commands && may_be_auto_learned_command(cached.category, cached.status) &&
                compact_->any_tag(cached, is_auto_learned_tag))
                acts = acts || ++auto_learned > *options.max_auto_learned_commands;
        }
        if (!acts) return MaintenanceReport{.active_before = compact_->entry_count()};
    }
    materialize();
    return memory::plan_maintenance(entries_, options);
}

std::expected<MaintenanceReport, std::string> MemoryIndex::apply_maintenance(const MaintenanceOptions& options) {
    auto report = plan_maintenance(options);
    std::vector<std::string> names;
    names.reserve(report.actions.size());
    for (const auto& action : report.actions) names.push_back(action.name);
    if (auto archived = archive_all(names); !archived) return std::unexpected(archived.error());
    report.applied = true;
    report.archived_count = report.actions.size();
    return report;
}

std::optional<std::vector<MemoryEntry>> MemoryIndex::search_compact(std::string_view query, std::size_t limit,
                                                                    double min_score) {
    const SearchQuery search(query);
    const auto& tokens = search.tokens;
    const auto& cache = *compact_;
    if (tokens.empty() || cache.entry_count() == 0) return std::vector<MemoryEntry>{};
    if (tokens.size() > 64) return std::nullopt;
    // The dictionary is sorted and token i is number i: the tokens answering a
    // query token follow the first one not below it. Few answer anything, so
    // they are kept as a sorted list beside one bit per token.
    std::vector<std::uint64_t> answers_any((cache.token_count() + 63) / 64);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> answers;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string_view q = tokens[i];
        std::uint32_t low = 0, high = static_cast<std::uint32_t>(cache.token_count());
        while (low < high) {
            const std::uint32_t mid = low + (high - low) / 2;
            if (cache.token(mid) < q) low = mid + 1;
            else high = mid;
        }
        for (std::uint32_t n = low; n < cache.token_count() && cache.token(n).starts_with(q); ++n) {
            if (!answers_query_token(cache.token(n), q)) continue;
            answers.emplace_back(n, std::uint64_t{1} << i);
            answers_any[n / 64] |= std::uint64_t{1} << (n % 64);
        }
    }
    std::ranges::sort(answers);
    const auto answer = [&](std::uint32_t n) {
        std::uint64_t mask = 0;
        for (auto at = std::ranges::lower_bound(answers, std::pair{n, std::uint64_t{0}});
             at != answers.end() && at->first == n; ++at)
            mask |= at->second;
        return mask;
    };
    // In file order, the order of the bytes; the ranking orders by name.
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t index = 0; index < cache.entry_count(); ++index) {
        const auto entry = cache.entry_in_file_order(index);
        if (entry.status == MemoryStatus::Deprecated) continue;
        std::array<std::size_t, 4> answered{};
        for (std::size_t f = 0; f < answered.size(); ++f) {
            const auto field = cache.tokens_of(entry, f);
            std::uint64_t mask = 0;
            for (std::uint32_t k = 0; k < field.size(); ++k) {
                const auto n = field[k];
                if (answers_any[n / 64] >> (n % 64) & 1) mask |= answer(n);
            }
            answered[f] = static_cast<std::size_t>(std::popcount(mask));
        }
        // keep_best drops what scores below the floor: kept from the start, the list stays
        // as short as the matches (fresh pages are dear at start-up).
        const double score = relevance_score(entry.times_used, entry.status, answered, tokens.size());
        if (score >= min_score) scored.emplace_back(score, index);
    }
    keep_best(scored, limit, min_score,
              [&](std::size_t index) { return cache.name_of(cache.entry_in_file_order(index)); });
    std::vector<MemoryEntry> out;
    for (const auto& [score, index] : scored) {
        auto entry = compact_entry(cache.entry_in_file_order(index));
        if (!entry) return std::nullopt;
        out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<MemoryEntry> MemoryIndex::search_relevant(std::string_view query, std::size_t limit, double min_score) {
    if (compact_) {
        if (auto found = search_compact(query, limit, min_score)) return std::move(*found);
    }
    materialize();
    std::vector<MemoryEntry> out;
    for (const auto* entry : rank_relevant(entries_, query, limit, min_score, &search_tokens_)) {
        read_body(entry->name);
        out.push_back(*entry);
    }
    return out;
}

}  // namespace orvik::memory
