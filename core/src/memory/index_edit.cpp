// Editing the memory index, written through to its files: saving, merging, archiving,
// maintenance and MEMORY.md.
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
using util::UniqueFd;
using namespace index_files;

// Looks at the entry itself without following a link, so a dangling link still counts as a name
// that is taken.
bool exists_at(int dir_fd, const std::string& name) {
    struct stat st {};
    return sys::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves `file` into the archive folder without replacing an archived file: a
// taken name gets "-1", "-2"... before the extension. The error is an errno.
// The caller syncs the archive folder once it has moved what it moves.
std::expected<void, int> move_into_archive(int from_fd, const std::string& file, int archive_fd) {
    // The suffix goes between stem and extension: when notes.md is taken in the archive, the next
    // tries are notes-1.md and notes-2.md.
    const std::string stem = file.ends_with(".md") ? file.substr(0, file.size() - 3) : file;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const std::string target = attempt == 0 ? file : fmt::format("{}-{}.md", stem, attempt);
        int rc = sys::renameat2(from_fd, file.c_str(), archive_fd, target.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE: link, which never replaces, then unlink.
            rc = sys::linkat(from_fd, file.c_str(), archive_fd, target.c_str(), 0);
            if (rc == 0 && sys::unlinkat(from_fd, file.c_str(), 0) != 0) {
                // The errno is kept before the clean-up call, which may overwrite it. Removing the
                // new link again undoes the half-done move, so a failed archive does not leave the
                // file under both folders.
                const int err = errno;
                sys::unlinkat(archive_fd, target.c_str(), 0);
                return std::unexpected(err);
            }
        }
        if (rc == 0) return {};
        // Only a taken name is worth another attempt. Every other errno goes to the caller as it
        // is; archive_all relies on this to recognise ENOENT.
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

}  // namespace

using namespace index_files;

std::expected<void, std::string> MemoryIndex::save(const MemoryEntry& entry) {
    // While the index is still held as the compact cache, entries_ and paths_ are not filled, and
    // the collision check below would have nothing to look through.
    materialize();
    const EntryLocation target{std::string(category_dir(entry.category)), entry_file_name(entry.name)};
    const auto previous = location(entry.name);
    auto dir = open_dir(root_, target.dir, true);
    if (!dir) return std::unexpected(dir.error());

    // A name not yet in the index has no previous location, which also differs from the target, so
    // new entries and moved ones are both checked. An entry staying in its own file skips this,
    // since that file is expected to exist.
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

    // The text is rendered and written before any map changes, so a failure in either step leaves
    // the index describing the old file.
    auto text = render_memory_file(entry);
    if (!text) return std::unexpected(text.error());
    if (auto written = util::write_file_atomically_at(dir->get(), target.file, *text); !written) return written;

    // The new file is in place; only now does the old one go. An old folder
    // that cannot be opened (gone, or a link) leaves nothing of ours to remove.
    std::expected<void, std::string> removed;
    // A move comes from a changed category or from a file whose name is not the one derived from
    // the entry's name. A failed removal is only noted here: the new file is already the valid
    // one, so the maps and MEMORY.md must still be brought up to date before the error is
    // returned.
    if (previous && previous != target) {
        if (auto old_dir = open_dir(root_, previous->dir, false);
            old_dir && sys::unlinkat(old_dir->get(), previous->file.c_str(), 0) != 0 && errno != ENOENT) {
            removed = std::unexpected(fmt::format("removing {}: {}", previous->text(), util::os_error_text(errno)));
        }
    }
    // The empty second field says that no body is waiting to be read from disk: the entry stored
    // next holds it in full.
    paths_.insert_or_assign(entry.name, Located{target, {}});
    entries_.insert_or_assign(entry.name, entry);
    // Tokens remembered for this name were made from the old text.
    search_tokens_.forget(entry.name);
    if (auto index = write_index_file(); !index) return index;
    return removed;
}

// Compares without regard to ASCII case, against the list as it grows, so repeats within the
// incoming items are dropped too. The first spelling stays: {"Build"} with {"build", "CI", "ci"}
// gives {"Build", "CI"}.
std::vector<std::string> merge_unique(std::vector<std::string> existing, const std::vector<std::string>& incoming) {
    for (const auto& item : incoming) {
        if (std::ranges::none_of(existing, [&](const std::string& have) { return util::ascii_iequal(have, item); })) {
            existing.push_back(item);
        }
    }
    return existing;
}

// Text that the target already contains anywhere is not added, so merging the same note twice
// changes nothing the second time. Otherwise only the white space around the joint is trimmed:
// "A\n" and "\nB\n" give "A\n\n---\n\nB\n".
std::string merge_body(const std::string& target, const std::string& incoming) {
    const auto trimmed = util::trim_white_space(incoming);
    if (trimmed.empty() || target.find(trimmed) != std::string::npos) return target;
    if (util::trim_white_space(target).empty()) return incoming;
    const auto head = util::trim_white_space_end(target);
    const auto tail = util::trim_white_space_start(incoming);
    return fmt::format("{}\n\n---\n\n{}", head, tail);
}

// Looks for an entry of the same name first, and then for one whose description matches apart from
// ASCII case. The merged entry keeps the name of the one found, so the outcome's name can differ
// from the name passed in.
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
    // An entry taken from the cache may not have its body loaded yet, and the merge below needs
    // the old text.
    read_body(target->name);
    // The merge works on a copy, so the indexed entry stays as it was if the save fails before its
    // file is written. Fields not assigned below, such as times_used, carry over from the existing
    // entry.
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
    // The count stops at its maximum instead of wrapping round to zero.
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
    // Checked before the archive folder is opened, so a call with only unknown names does not
    // create it.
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
        // A name listed twice is skipped the second time, because its entry has been erased by
        // then. The check also guarantees that the finds below hit: erasing the end iterator would
        // be undefined.
        if (!where || !contains(name)) continue;
        auto folder = folders.find(where->dir);
        if (folder == folders.end()) {
            auto from = open_dir(root_, where->dir, false);
            if (!from) {
                result = std::unexpected(from.error());
                // Leaves the loop rather than the function, so that entries moved before the
                // failure still get their sync and a matching MEMORY.md.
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
        // Counts entries that left the index, including those whose file was already gone, since
        // MEMORY.md must drop them as well.
        ++moved_count;
    }
    if (moved_count == 0) return result;
    sys::fsync(archive_dir->get());
    // An earlier archiving error takes precedence over a failure to write MEMORY.md.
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
            // Category and status are tested first, so tags are looked at only for entries that
            // could count. With a limit of 2, the third match makes the count 3 and ends the scan,
            // and the full plan is then made.
            if (options.max_auto_learned_commands && may_be_auto_learned_command(cached.category, cached.status) &&
                compact_->any_tag(cached, is_auto_learned_tag))
                acts = acts || ++auto_learned > *options.max_auto_learned_commands;
        }
        if (!acts) return MaintenanceReport{.active_before = compact_->entry_count()};
    }
    materialize();
    // The qualifier is needed because the member function hides the free function of the same
    // name.
    return memory::plan_maintenance(entries_, options);
}

std::expected<MaintenanceReport, std::string> MemoryIndex::apply_maintenance(const MaintenanceOptions& options) {
    auto report = plan_maintenance(options);
    std::vector<std::string> names;
    names.reserve(report.actions.size());
    for (const auto& action : report.actions) names.push_back(action.name);
    // On an error, entries archived before the failure stay archived; the caller gets the error
    // and no report.
    if (auto archived = archive_all(names); !archived) return std::unexpected(archived.error());
    report.applied = true;
    report.archived_count = report.actions.size();
    return report;
}

}  // namespace orvik::memory
