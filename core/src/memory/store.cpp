/*
 * Operations on the memory index run inside a lease, which takes the store's mutex, then the lock
 * file, and reloads the index when it is stale or the generation count in the file has moved. The
 * public operations are thin calls to with_index, which builds that lease and marks the index
 * stale after a failure. A store opened in the background loads on its own thread, waits for
 * begin(), sweeps, runs the caller's work and then releases a latch. Until then, leases taken on
 * other threads wait at that latch.
 */
#include "memory/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "memory/relevance.hpp"
#include "util/atomic_file.hpp"
#include "places/owned_folders.hpp"
#include "util/owned_dir.hpp"
#include "util/syscalls.hpp"
#include "util/unicode.hpp"

namespace orvik::memory {

namespace {

namespace sys = util::sys;

constexpr const char* kLockFile = ".lock";

// The lock file of the root, locked; empty when the root or the file cannot
// be used (a link, not a regular file): the operation then runs on the
// in-memory index alone, and a write fails on its own when it opens the root.
util::UniqueFd lock_root(const MemoryRoot& root, bool exclusive) {
    auto dir = places::open_orvik_dir(root.base, root.relative, true);
    if (!dir) return {};
    // A flock belongs to the open file description, so two stores in one process exclude each
    // other just as two processes do.
    auto fd = util::lock_file_at(dir->get(), kLockFile, exclusive ? LOCK_EX : LOCK_SH, 0644);
    return fd ? std::move(*fd) : util::UniqueFd{};
}

}  // namespace

MemoryStore::MemoryStore(MemoryRoot root, std::optional<std::filesystem::path> cache_folder, std::ptrdiff_t openings)
    : root_(std::move(root)), cache_folder_(std::move(cache_folder)), opened_(openings) {}

MemoryStore::~MemoryStore() {
    {
        // Set under the mutex that the loading thread waits with; otherwise the change could fall
        // between its check and its sleep, the wake-up would be lost and the join of opening_
        // would hang.
        std::lock_guard lock(begin_mutex_);
        abandoned_ = true;
    }
    begun_.notify_all();
}

void MemoryStore::load_now() {
    Lease lease(*this, Access::Read);
}

void MemoryStore::sweep_now() {
    Lease lease(*this, Access::Read);
    // Under the lock no writer of ours is mid-write; a writer killed mid-write left its temp files.
    // The category folders were listed by the load, which says whether they hold any.
    if (auto dir = util::open_owned_dir(root_.base, root_.relative, false))
        util::remove_stale_temp_files_at(dir->get(), index_ && index_->found_temp_files());
}

std::shared_ptr<MemoryStore> MemoryStore::open(MemoryRoot root, std::optional<std::filesystem::path> cache_folder) {
    std::shared_ptr<MemoryStore> store(new MemoryStore(std::move(root), std::move(cache_folder), 0));
    store->load_now();
    store->sweep_now();
    return store;
}

std::shared_ptr<MemoryStore> MemoryStore::open_in_background(MemoryRoot root,
                                                             std::optional<std::filesystem::path> cache_folder) {
    std::shared_ptr<MemoryStore> store(new MemoryStore(std::move(root), std::move(cache_folder), 1));
    // A raw pointer, since a shared_ptr held by the thread would keep the store alive while it
    // waits for begin(), and the destructor that ends this wait would never run.
    auto body = [raw = store.get()] {
        // Lets this thread's own leases pass the latch, which it counts down itself later; waiting
        // there would be a deadlock.
        raw->opener_ = std::this_thread::get_id();
        try {
            raw->load_now();
        } catch (...) {
            // Nobody else holds the store yet: the next operation loads again.
            raw->stale_ = true;
        }
        std::unique_lock lock(raw->begin_mutex_);
        raw->begun_.wait(lock, [raw] { return raw->startup_work_ || raw->abandoned_; });
        lock.unlock();
        raw->finish_opening();
    };
    try {
        store->opening_ = std::jthread(body);
    } catch (const std::system_error&) {
        // No thread: the load happens here, and begin() does the rest.
        store->opener_ = std::this_thread::get_id();
        try {
            store->load_now();
        } catch (...) {
            store->stale_ = true;
        }
        // A default id matches no running thread, so operations wait for begin() in this case too.
        store->opener_ = std::thread::id{};
    }
    return store;
}

void MemoryStore::begin(std::function<void(MemoryStore&)> then) {
    {
        std::lock_guard lock(begin_mutex_);
        if (startup_work_) return;
        startup_work_ = std::move(then);
    }
    // Without a joinable thread the caller sweeps and runs the work itself before begin() returns.
    if (opening_.joinable()) {
        begun_.notify_all();
        return;
    }
    opener_ = std::this_thread::get_id();
    finish_opening();
}

void MemoryStore::finish_opening() {
    // Empty when the store is destroyed without a begin(): nothing is swept then, but the latch is
    // still released.
    if (startup_work_) {
        try {
            sweep_now();
            if (*startup_work_) (*startup_work_)(*this);
        } catch (...) {
            stale_ = true;
        }
    }
    opener_ = std::thread::id{};
    opened_.count_down();
}

MemoryStore::Lease::Lease(MemoryStore& store, Access access) : store_(store), lock_(store.mutex_, std::defer_lock) {
    if (std::this_thread::get_id() != store.opener_.load()) store.opened_.wait();
    lock_.lock();
    lock_file_ = lock_root(store_.root_, access == Access::Write);
    const auto generation = lock_file_ ? util::read_generation(lock_file_.get()) : std::nullopt;
    const bool changed = !generation || generation != store_.generation_;
    // Without the lock file there is no count to compare, so a loaded index that is not stale is
    // kept. With the file, a count that cannot be read forces a reload each time.
    if (!store_.index_ || store_.stale_ || (lock_file_ && changed)) {
        store_.index_ = MemoryIndex::load(store_.root_, store_.cache_folder_);
        store_.stale_ = false;
    }
    store_.generation_ = generation;
    if (access == Access::Write && lock_file_) {
        // Counted before anything is written, so a process that stops half way
        // still makes the others reload.
        const std::uint64_t next = generation.value_or(0) + 1;
        // Example: two stores both know 4. A write here puts 5 in the file and in generation_; the
        // other store then reads 5 against its 4 and reloads. If the count cannot be written,
        // generation_ becomes empty and the next lease that gets the lock file reloads.
        store_.generation_ = util::write_generation(lock_file_.get(), next) ? std::optional(next) : std::nullopt;
    }
}

// Members go in reverse order, so the lock file is closed before the mutex is released to the next
// thread.
MemoryStore::Lease::~Lease() = default;

std::optional<MemoryEntry> MemoryStore::get(std::string_view name) {
    return with_index(Access::Read, [&](MemoryIndex& index) { return index.get(name); });
}

std::expected<void, std::string> MemoryStore::save(const MemoryEntry& entry) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.save(entry); });
}

std::expected<UpsertOutcome, std::string> MemoryStore::upsert(const MemoryEntry& entry) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.upsert(entry); });
}

std::expected<void, std::string> MemoryStore::record_use(std::string_view name) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.record_use(name); });
}

std::expected<void, std::string> MemoryStore::set_status(std::string_view name, MemoryStatus status) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.set_status(name, status); });
}

std::expected<void, std::string> MemoryStore::archive(std::string_view name) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.archive(name); });
}

MaintenanceReport MemoryStore::plan_maintenance(const MaintenanceOptions& options) {
    return with_index(Access::Read, [&](MemoryIndex& index) { return index.plan_maintenance(options); });
}

std::expected<MaintenanceReport, std::string> MemoryStore::apply_maintenance(const MaintenanceOptions& options) {
    return with_index(Access::Write, [&](MemoryIndex& index) { return index.apply_maintenance(options); });
}

std::vector<MemoryEntry> MemoryStore::search_relevant(std::string_view query, std::size_t limit, double min_score) {
    return with_index(Access::Read, [&](MemoryIndex& index) { return index.search_relevant(query, limit, min_score); });
}

std::vector<MemoryEntry> MemoryStore::grep(std::string_view query) {
    const auto lower = util::to_lower(query);
    return with_index(Access::Read, [&](MemoryIndex& index) {
        // Holds copies, since the entries belong to the index and may be replaced once the locks
        // are released.
        std::vector<MemoryEntry> found;
        for (const auto& [name, entry] : index.entries())
            if (memory_matches_query(entry, lower)) found.push_back(entry);
        return found;
    });
}

}  // namespace orvik::memory
