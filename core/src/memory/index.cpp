// The memory index on disk: loading the category folders, saving, merging, archiving and MEMORY.md.
#include "memory/index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "memory/entry_file.hpp"
#include "memory/relevance.hpp"
#include "util/ascii.hpp"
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

// The names of the entries of an open folder, sorted so that loading is
// repeatable; none when it cannot be listed.
std::vector<std::string> list_dir(int dir_fd) {
    auto names = util::list_dir_at(dir_fd);
    if (!names) return {};
    std::ranges::sort(*names);
    return std::move(*names);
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
// (nothing for one that is no regular file, or when not asked for).
struct FolderScan {
    util::UniqueFd fd;
    std::vector<std::string> files;
    std::vector<std::optional<FileStamp>> stamps;

    void scan(bool stamped) {
        for (auto& file : list_dir(fd.get()))
            if (file.ends_with(".md")) files.push_back(std::move(file));
        stamps.resize(files.size());
        if (!stamped) return;
        for (std::size_t i = 0; i < files.size(); ++i) {
            struct stat st {};
            if (sys::fstatat(fd.get(), files[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                stamps[i] = FileStamp::of(st);
        }
    }
};

}  // namespace

// One load of the category folders: each file whose stamp the cache
// remembers is taken from the cache, every other one is read; then the cache
// is written again when it no longer says what the files say.
class MemoryIndex::Loader {
public:
    Loader(MemoryIndex& index, std::optional<IndexCacheLocation> cache_at)
        : index_(index), cache_at_(std::move(cache_at)), now_ns_(wall_clock_ns()) {
        if (cache_at_) cache_ = IndexCache::read(*cache_at_);
        if (!cache_) return;
        index_.search_tokens_.adopt_dictionary(cache_->dictionary());
        scanned_.reserve(cache_->files().size());
    }

    void folder(const FolderScan& scan, std::uint8_t dir) {
        for (std::size_t i = 0; i < scan.files.size(); ++i) {
            if (const auto* hit = cached(dir, scan.files[i], scan.stamps[i])) {
                take_cached(dir, scan.files[i], *hit);
            } else {
                read(scan.fd.get(), dir, scan.files[i]);
            }
        }
    }

    void write_cache() {
        if (!cache_at_) return;
        const auto kept = kept_files();
        const std::size_t cached_count = cache_ ? cache_->files().size() : 0;
        const bool fresh = std::ranges::any_of(kept, [](const Scanned* file) { return !file->from_cache; });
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
        bool is_entry;
        std::string_view name;  // the entry it gave
        bool from_cache;
    };

    // The cache's record of this file when the file is unchanged since. The
    // cache is in scan order, so one cursor walks it beside the folders.
    const CachedFile* cached(std::uint8_t dir, const std::string& file, const std::optional<FileStamp>& stamp) {
        if (!cache_) return nullptr;
        const auto& files = cache_->files();
        const auto before = [&](const CachedFile& c) { return c.dir < dir || (c.dir == dir && c.file < file); };
        while (next_ < files.size() && before(files[next_])) ++next_;
        if (next_ == files.size() || files[next_].dir != dir || files[next_].file != file) return nullptr;
        const auto& candidate = files[next_++];
        if (!stamp || *stamp != candidate.stamp) return nullptr;
        ++hits_;
        return &candidate;
    }

    void take_cached(std::uint8_t dir, const std::string& file, const CachedFile& hit) {
        if (!hit.entry_at) {
            scanned_.push_back({dir, file, hit.stamp, false, {}, true});
            return;
        }
        MemoryEntry entry;
        TokenNumbers tokens;
        cache_->entry(hit, entry, tokens);
        const auto& name = keep(dir, file, std::move(entry), hit.stamp);
        index_.search_tokens_.adopt(name, std::move(tokens));
        scanned_.push_back({dir, file, hit.stamp, true, name, true});
    }

    void read(int dir_fd, std::uint8_t dir, const std::string& file) {
        struct stat st {};
        auto read = util::read_bounded_regular_file_into(dir_fd, file.c_str(), kMaxEntryFileBytes, false, buffer_, &st);
        // Not read (gone, a link, too large, an error): left out, and not remembered either.
        if (!read || !*read) return;
        std::optional<MemoryEntry> entry;
        if (util::is_valid_utf8(buffer_)) entry = parse_memory_file(buffer_);
        if (!entry) {
            scanned_.push_back({dir, file, FileStamp::of(st), false, {}, false});
            return;
        }
        const auto& name = keep(dir, file, std::move(*entry), std::nullopt);
        index_.search_tokens_.forget(name);
        scanned_.push_back({dir, file, FileStamp::of(st), true, name, false});
    }

    // Indexes the entry, replacing one of the same name read before; gives the index's key.
    const std::string& keep(std::uint8_t dir, const std::string& file, MemoryEntry entry,
                            std::optional<FileStamp> unread_body) {
        auto [at, added] = index_.entries_.try_emplace(entry.name);
        at->second = std::move(entry);
        index_.paths_.insert_or_assign(at->first,
                                       Located{{std::string(category_dir(kAllCategories[dir])), file}, unread_body});
        return at->first;
    }

    // What the next cache holds: every settled file that gave no entry or
    // gave the entry the index kept (a later file of the same name wins).
    std::vector<const Scanned*> kept_files() const {
        std::vector<const Scanned*> kept;
        for (const auto& file : scanned_) {
            if (!file.stamp.is_settled(now_ns_)) continue;
            if (file.is_entry) {
                const auto where = index_.paths_.find(file.name);
                if (where == index_.paths_.end() || where->second.location.file != file.file ||
                    where->second.location.dir != category_dir(kAllCategories[file.dir]))
                    continue;
            }
            kept.push_back(&file);
        }
        return kept;
    }

    // The cache of the kept files, its dictionary only the tokens they use,
    // numbered in ascending order.
    std::string encode(const std::vector<const Scanned*>& kept) {
        auto& tokens = index_.search_tokens_;
        std::vector<const TokenNumbers*> numbers(kept.size(), nullptr);
        for (std::size_t i = 0; i < kept.size(); ++i)
            if (kept[i]->is_entry) numbers[i] = &tokens.tokens_of(index_.entries_.find(kept[i]->name)->second);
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
        writer.file_count(kept.size());
        TokenNumbers ranked;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const auto& file = *kept[i];
            if (!file.is_entry) {
                writer.file(file.dir, file.file, file.stamp, nullptr, nullptr);
                continue;
            }
            ranked.ends = numbers[i]->ends;
            ranked.numbers.clear();
            for (const auto number : numbers[i]->numbers) ranked.numbers.push_back(rank[number]);
            writer.file(file.dir, file.file, file.stamp, &index_.entries_.find(file.name)->second, &ranked);
        }
        return std::move(writer).finish();
    }

    MemoryIndex& index_;
    std::optional<IndexCacheLocation> cache_at_;
    std::int64_t now_ns_;
    std::optional<IndexCache> cache_;
    std::size_t next_ = 0;
    std::size_t hits_ = 0;
    std::vector<Scanned> scanned_;
    std::string buffer_;
};

MemoryIndex MemoryIndex::load(MemoryRoot root, const std::optional<std::filesystem::path>& cache_folder) {
    MemoryIndex index(std::move(root));
    auto root_dir = open_dir(index.root_, "", true);
    if (!root_dir) return index;
    const bool stamped = cache_folder.has_value();
    std::array<std::optional<FolderScan>, std::size(kAllCategories)> scans;
    {
        // With a cache, each folder is listed and its files stat'ed on a thread
        // of its own while the cache is read: a stat is a system call per file.
        std::vector<std::jthread> scanners;
        for (std::uint8_t dir = 0; dir < std::size(kAllCategories); ++dir) {
            // From the root just opened, never through a link.
            auto folder = util::open_subdir_at(root_dir->get(), category_dir(kAllCategories[dir]));
            if (!folder) continue;
            auto& slot = scans[dir].emplace();
            slot.fd = std::move(*folder);
            try {
                if (stamped) {
                    scanners.emplace_back([&slot] { slot.scan(true); });
                    continue;
                }
            } catch (const std::system_error&) {
            }
            slot.scan(stamped);
        }
        Loader loader(index, stamped ? index_cache_location(*cache_folder, index.root_.path()) : std::nullopt);
        scanners.clear();
        for (std::uint8_t dir = 0; dir < std::size(kAllCategories); ++dir)
            if (scans[dir]) loader.folder(*scans[dir], dir);
        loader.write_cache();
    }
    return index;
}

void MemoryIndex::read_body(std::string_view name) {
    auto where = paths_.find(name);
    if (where == paths_.end() || !where->second.unread_body) return;
    const auto stamp = *where->second.unread_body;
    where->second.unread_body.reset();
    auto entry = entries_.find(name);
    auto dir = open_dir(root_, where->second.location.dir, false);
    if (entry == entries_.end() || !dir) return;
    std::string text;
    struct stat st {};
    auto read = util::read_bounded_regular_file_into(dir->get(), where->second.location.file.c_str(),
                                                     kMaxEntryFileBytes, false, text, &st);
    if (!read || !*read || !util::is_valid_utf8(text)) return;
    if (FileStamp::of(st) == stamp) {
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

const std::map<std::string, MemoryEntry, std::less<>>& MemoryIndex::entries() {
    for (const auto& [name, where] : paths_)
        if (where.unread_body) read_body(name);
    return entries_;
}

const MemoryEntry* MemoryIndex::find(std::string_view name) {
    auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    read_body(name);
    return &found->second;
}

std::optional<MemoryEntry> MemoryIndex::get(std::string_view name) {
    const auto* entry = find(name);
    return entry ? std::optional<MemoryEntry>(*entry) : std::nullopt;
}

std::optional<EntryLocation> MemoryIndex::location(std::string_view name) const {
    auto found = paths_.find(name);
    return found == paths_.end() ? std::nullopt : std::optional<EntryLocation>(found->second.location);
}

std::expected<void, std::string> MemoryIndex::save(const MemoryEntry& entry) {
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

std::expected<void, std::string> MemoryIndex::write_index_file() const {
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

MaintenanceReport MemoryIndex::plan_maintenance(const MaintenanceOptions& options) const {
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

std::vector<MemoryEntry> MemoryIndex::search_relevant(std::string_view query, std::size_t limit, double min_score) {
    std::vector<MemoryEntry> out;
    for (const auto* entry : rank_relevant(entries_, query, limit, min_score, &search_tokens_)) {
        read_body(entry->name);
        out.push_back(*entry);
    }
    return out;
}

}  // namespace orvik::memory
