// The shared memory store: one index behind one lock, kept in step with other processes on the same root.
#pragma once

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "memory/index.hpp"
#include "util/unique_fd.hpp"

namespace orvik::memory {

template <class T>
inline constexpr bool kIsExpected = false;
template <class T, class E>
inline constexpr bool kIsExpected<std::expected<T, E>> = true;

// The one memory index of a process (or of a test), shared through
// std::shared_ptr by the memory tools, the learning hooks and the turn
// loop's reminder. Each operation holds the store's mutex and an advisory
// flock on ".lock" in the root for its whole run, file writes included; it
// first reloads the index when another process changed the root since (a
// generation count in the lock file says so), and an operation that failed
// makes the next one reload, so a half-done change never lingers in memory.
class MemoryStore {
public:
    // Loads the index from `root`, creating it. Never fails. `cache_folder`:
    // the user's folder of index caches (MemoryIndex::load), for every load.
    static std::shared_ptr<MemoryStore> open(MemoryRoot root,
                                             std::optional<std::filesystem::path> cache_folder = std::nullopt);
    // The same load on a thread of its own, so that start-up goes on
    // meanwhile. Until begin() it writes nothing in the project but the lock
    // file of a memory folder that is there already (and the user's index
    // cache); every operation waits for begin's work to be done.
    static std::shared_ptr<MemoryStore> open_in_background(MemoryRoot root,
                                                           std::optional<std::filesystem::path> cache_folder);
    // Hands the loading thread the start-up work, once: the sweep of what
    // interrupted writers left, then `then` (may be empty), which has the
    // store's operations at its disposal.
    void begin(std::function<void(MemoryStore&)> then);
    ~MemoryStore();

    std::filesystem::path root_path() const { return root_.path(); }
    // The memory of a project that is not trusted: its entries came with the
    // project, and what shows them says so.
    void mark_supplied_by_project() { supplied_by_project_ = true; }
    bool is_supplied_by_project() const { return supplied_by_project_; }

    std::optional<MemoryEntry> get(std::string_view name);
    std::expected<void, std::string> save(const MemoryEntry& entry);
    std::expected<UpsertOutcome, std::string> upsert(const MemoryEntry& entry);
    std::expected<void, std::string> record_use(std::string_view name);
    std::expected<void, std::string> set_status(std::string_view name, MemoryStatus status);
    std::expected<void, std::string> archive(std::string_view name);
    MaintenanceReport plan_maintenance(const MaintenanceOptions& options);
    std::expected<MaintenanceReport, std::string> apply_maintenance(const MaintenanceOptions& options);
    std::vector<MemoryEntry> search_relevant(std::string_view query, std::size_t limit, double min_score);
    // Entries whose name, description, a tag or body contains the text (ignoring case), in name order.
    std::vector<MemoryEntry> grep(std::string_view query);

    enum class Access { Read, Write };

    // Runs `fn` on the index with both locks held. A result that holds an
    // error, or an exception, makes the next operation reload from disk.
    template <class Fn>
    auto with_index(Access access, Fn&& fn) -> std::invoke_result_t<Fn&, MemoryIndex&> {
        Lease lease(*this, access);
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Fn&, MemoryIndex&>>) {
                fn(lease.index());
            } else {
                auto result = fn(lease.index());
                if constexpr (kIsExpected<decltype(result)>) {
                    if (!result.has_value()) lease.failed();
                }
                return result;
            }
        } catch (...) {
            lease.failed();
            throw;
        }
    }

private:
    std::atomic<bool> supplied_by_project_{false};
    MemoryStore(MemoryRoot root, std::optional<std::filesystem::path> cache_folder, std::ptrdiff_t openings);
    // Loads the index under the locks; then clears what an interrupted writer left.
    void load_now();
    void sweep_now();
    // What the loading thread runs once begin() said what to do (or the store goes).
    void finish_opening();

    // The mutex, then the lock file (shared for reads, exclusive for
    // writes); reloads a changed root and, for writes, counts a new generation.
    class Lease {
    public:
        Lease(MemoryStore& store, Access access);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        MemoryIndex& index() { return *store_.index_; }
        void failed() { store_.stale_ = true; }

    private:
        MemoryStore& store_;
        std::unique_lock<std::mutex> lock_;
        util::UniqueFd lock_file_;
    };

    MemoryRoot root_;
    std::optional<std::filesystem::path> cache_folder_;
    std::mutex mutex_;
    std::optional<MemoryIndex> index_;
    std::optional<std::uint64_t> generation_;
    bool stale_ = true;
    // Counted down once a background opening is done; the opening thread
    // itself does not wait for it.
    std::latch opened_;
    std::atomic<std::thread::id> opener_{};
    std::mutex begin_mutex_;
    std::condition_variable begun_;
    std::optional<std::function<void(MemoryStore&)>> startup_work_;
    bool abandoned_ = false;
    // Last, so that it is joined before anything it uses goes.
    std::jthread opening_;
};

using MemoryStorePtr = std::shared_ptr<MemoryStore>;

}  // namespace orvik::memory
