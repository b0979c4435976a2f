// Grep's file search: a window of files in walk order, admitted, read and
// searched by a few threads and by the caller, handed on from the front.
#include "tools/grep_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tool/paths.hpp"
#include "tools/grep.hpp"
#include "util/cpu_pause.hpp"
#include "util/read_file.hpp"
#include "util/syscalls.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace orvik::tools {
namespace {

namespace fs = std::filesystem;
namespace sys = util::sys;

// As ripgrep: past a dozen threads a walk gains little and the calls beside it lose.
constexpr unsigned kMaxThreads = 12;
// Beyond a few, threads listing folders wait on each other more than they list.
constexpr unsigned kMaxWalkThreads = 4;
// A reading buffer that grew past this for one large file is given back.
constexpr std::size_t kKeptBufferBytes = 1u << 20;
// The pieces a file larger than that is first scanned in.
constexpr std::size_t kScanBytes = 256u << 10;

// Whether `pattern` may occur in the open file of at most `limit` bytes,
// read a piece at a time: a large file without it is never held whole, so
// its pages are never faulted in for a buffer of its size. Also true when a
// read fails, leaving the answer to the whole read that follows.
bool may_hold(int fd, std::string_view pattern, std::uint64_t limit, std::string& buffer) {
    if (pattern.empty() || pattern.size() > kScanBytes / 2) return true;
    buffer.resize_and_overwrite(kScanBytes, [](char*, std::size_t n) { return n; });
    char* const data = buffer.data();
    std::size_t have = 0;  // the tail of the last piece, where a hit may start
    std::uint64_t offset = 0;
    while (offset <= limit) {
        const ssize_t n = sys::pread(fd, data + have, kScanBytes - have, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return true;
        }
        if (n == 0) return false;
        offset += static_cast<std::uint64_t>(n);
        have += static_cast<std::size_t>(n);
        if (::memmem(data, have, pattern.data(), pattern.size())) return true;
        const std::size_t keep = std::min(have, pattern.size() - 1);
        std::memmove(data, data + have - keep, keep);
        have = keep;
    }
    return false;  // grown past the limit: the whole read would skip it too
}

// Where threads sleep when they cannot go on. The fast path is the state's
// own atomics (changed seq_cst before wake() is called): waking costs
// nothing while nobody sleeps, and nobody spins.
class Parking {
public:
    template <class Ready>
    void wait(Ready ready) {
        if (ready()) return;
        std::unique_lock lock(mutex_);
        parked_.fetch_add(1);
        cv_.wait(lock, ready);
        parked_.fetch_sub(1);
    }
    void wake() {
        if (parked_.load() == 0) return;
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> parked_{0};
};

// Where searchers without a file sleep. Waking a thread costs more than
// searching a file, so a thread that runs out looks again for a while before
// it sleeps, and sleepers are woken one at a time, only when files pile up
// and nobody is looking: one wake-up per burst of files, not per file.
class Idle {
public:
    // Whether a thread should be woken now, given the files nobody claimed.
    bool wanted(std::uint64_t unclaimed) const {
        return unclaimed >= kPile && looking_.load() == 0 && waking_.load() == 0 && parked_.load() > 0;
    }

    // Hands one sleeper a wake-up (when `wanted` still holds under the lock).
    void wake_one(std::uint64_t unclaimed) {
        std::lock_guard lock(mutex_);
        if (!wanted(unclaimed)) return;
        waking_.fetch_add(1);
        cv_.notify_one();
    }

    // No more files come: sleepers wake, and threads end once none is left.
    void release() {
        std::lock_guard lock(mutex_);
        released_.store(true);
        cv_.notify_all();
    }
    bool released() const { return released_.load(); }

    // A thread begins or ends looking for a file.
    void start_looking() { looking_.fetch_add(1); }
    // True when this was the last one looking.
    bool stop_looking() { return looking_.fetch_sub(1) == 1; }

    // Sleeps until woken or released; the thread was looking, and is again on return.
    void sleep() {
        std::unique_lock lock(mutex_);
        parked_.fetch_add(1);
        looking_.fetch_sub(1);
        cv_.wait(lock, [&] { return released_.load() || waking_.load() > 0; });
        looking_.fetch_add(1);
        if (waking_.load() > 0) waking_.fetch_sub(1);
        parked_.fetch_sub(1);
    }

    // Files waiting unclaimed before a sleeper is woken.
    static constexpr std::uint64_t kPile = 4;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<int> looking_{0};
    std::atomic<int> waking_{0};  // wake-ups handed out, not yet taken
    std::atomic<int> parked_{0};
    std::atomic<bool> released_{false};
};

// One file of the window. The caller fills it and publishes it through
// `pushed_`; the thread that claims it admits it, writes the outcome and sets
// `done`; the caller reads it once `done` is seen, and only then reuses the slot.
struct Slot {
    glob::WalkEntry entry;  // as walked
    bool admitted = false;  // the confinement checks ran for it
    std::uint64_t charged = 0;  // bytes held against the read-ahead budget
    std::vector<nlohmann::json> hits;
    std::exception_ptr error;
    std::atomic<bool> done{false};
};

// A ring of files in walk order. The caller walks, pushes files and hands
// on hits from the front, running the front file itself when no thread has
// claimed it yet; threads claim the files behind it in order. Whoever runs a
// file first admits it, so the confinement checks leave the caller's thread
// too. Threads start only once a search has gone through `solo_files` files,
// so a small or an early-stopping search costs none.
class Pipeline {
public:
    Pipeline(ConfinedWalk& walk, const fs::path& cwd, const GrepQuery& query, std::stop_token stop,
             const SearchAhead& ahead)
        : walk_(walk),
          cwd_(cwd),
          query_(query),
          stop_(std::move(stop)),
          ahead_(ahead),
          capacity_(std::max<std::size_t>(ahead.files, 1)),
          slots_(std::make_unique<Slot[]>(capacity_)) {}

    ~Pipeline() {
        close();
        for (auto& t : threads_) t.join();
    }

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Ends the search; every file walked has been admitted once, as when the
    // walk admitted each before pushing it, so what was left out is counted alike.
    void finish() {
        close();
        for (auto& t : threads_) t.join();
        threads_.clear();
        if (stop_.stop_requested()) return;
        const std::uint64_t pushed = pushed_.load();
        for (std::uint64_t i = pushed - std::min<std::uint64_t>(pushed, capacity_); i < pushed; ++i) {
            Slot& s = slot(i);
            if (!s.admitted) {
                s.admitted = true;
                walk_.admit(s.entry);
            }
        }
    }

    // Adds a file behind the others; the caller has made room with hand_on.
    void push(glob::WalkEntry entry) {
        const std::uint64_t i = pushed_.load(std::memory_order_relaxed);
        Slot& s = slot(i);
        s.entry = std::move(entry);
        s.admitted = false;
        s.charged = 0;
        s.hits.clear();
        s.error = nullptr;
        s.done.store(false, std::memory_order_relaxed);
        pushed_.store(i + 1);
        if (!threads_started_ && ahead_.threads > 0 && i + 1 >= ahead_.solo_files) start_threads();
        wake_if_piled();
    }

    // Moves the hits of finished files at the front into `matches` until
    // the window has room for one more file (none left, with `drain`), every
    // file already finished included, or the limit is reached. False when stopped.
    bool hand_on(nlohmann::json& matches, bool drain, std::string& buffer) {
        const bool ahead = !threads_.empty() || ahead_.threads == 0;
        const std::uint64_t keep = drain || !ahead ? 0 : capacity_ - 1;
        if (drain) idle_.release();  // every thread helps with the rest
        while (matches.size() < query_.limit) {
            const std::uint64_t head = consumed_.load(std::memory_order_relaxed);
            const std::uint64_t pushed = pushed_.load(std::memory_order_relaxed);
            if (head == pushed) break;
            Slot& s = slot(head);
            if (!s.done.load(std::memory_order_acquire)) {
                if (pushed - head <= keep) break;
                if (std::uint64_t i = 0; claim(i, true)) {
                    run(i, buffer);
                    continue;
                }
                // A thread has it: it ends within one file's read.
                progress_.wait([&] { return s.done.load(); });
                continue;
            }
            if (s.error) std::rethrow_exception(s.error);
            for (auto& hit : s.hits) {
                if (matches.size() >= query_.limit) break;
                matches.push_back(std::move(hit));
            }
            in_use_.fetch_sub(s.charged);
            consumed_.store(head + 1);
            progress_.wake();  // room in the budget, and a new front
        }
        if (matches.size() >= query_.limit) close();  // nothing further is needed
        return !stop_.stop_requested();
    }

private:
    static constexpr std::uint64_t kClosed = ~std::uint64_t{0};
    // How long a thread out of files looks again before it sleeps: some
    // tens of microseconds, about the walk's time for a few files.
    static constexpr int kLooks = 64;
    static constexpr int kPauses = 16;

    Slot& slot(std::uint64_t i) { return slots_[i % capacity_]; }

    void start_threads() {
        threads_started_ = true;
        for (unsigned k = 0; k < ahead_.threads; ++k) {
            try {
                threads_.push_back(sys::start_thread([this] { work(); }));
            } catch (const std::system_error&) {
                break;  // fewer threads; the caller does the rest
            }
        }
    }

    void close() {
        if (closing_.exchange(true)) return;
        consumed_.store(kClosed);
        progress_.wake();
        idle_.release();
    }

    void wake_if_piled() {
        const std::uint64_t unclaimed = pushed_.load() - claimed_.load();
        if (idle_.wanted(unclaimed)) idle_.wake_one(unclaimed);
    }

    // Looks for an unclaimed file for a short while, without sleeping.
    bool look_again() {
        for (int k = 0; k < kLooks; ++k) {
            if (closing_.load(std::memory_order_relaxed) ||
                claimed_.load(std::memory_order_relaxed) < pushed_.load(std::memory_order_relaxed))
                return true;
            for (int p = 0; p < kPauses; ++p) util::cpu_pause();
        }
        return false;
    }

    // The next file nobody has claimed (only the front one, for the caller).
    bool claim(std::uint64_t& index, bool front_only) {
        std::uint64_t c = claimed_.load(std::memory_order_acquire);
        while (c < pushed_.load(std::memory_order_acquire)) {
            if (front_only && c != consumed_.load(std::memory_order_relaxed)) return false;
            if (claimed_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
                index = c;
                return true;
            }
        }
        return false;
    }

    void work() {
        std::string buffer;
        bool looking = true;  // counted in idle_ while set
        idle_.start_looking();
        while (!closing_.load()) {
            if (std::uint64_t i = 0; claim(i, false)) {
                // The last one looking takes a file: another may be needed.
                if (looking && idle_.stop_looking()) wake_if_piled();
                looking = false;
                run(i, buffer);
                continue;
            }
            if (!looking) {
                looking = true;
                idle_.start_looking();
            }
            if (look_again()) continue;
            if (idle_.released()) break;
            idle_.sleep();
        }
        if (looking) idle_.stop_looking();
    }

    void run(std::uint64_t index, std::string& buffer) {
        Slot& s = slot(index);
        try {
            search(index, s, buffer);
        } catch (...) {
            s.error = std::current_exception();
        }
        if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
        s.done.store(true);
        progress_.wake();
    }

    // The confinement checks, the per-file checks after them, the read and
    // the search. Too large (grown since), unreadable or special files are
    // skipped without a word.
    void search(std::uint64_t index, Slot& s, std::string& buffer) {
        s.admitted = true;
        const auto canonical = walk_.admit(s.entry);
        if (!canonical) return;
        if (stop_.stop_requested() || closing_.load(std::memory_order_relaxed)) return;
        // O_NONBLOCK: a FIFO put in a file's place never waits for a writer.
        util::UniqueFd fd(sys::openat(AT_FDCWD, canonical->c_str(),
                                      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
        if (!fd) return;
        struct stat st {};
        if (sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (size > query_.max_file_bytes) return;
        if (!charge(index, s, size)) return;
        if (size > kKeptBufferBytes && !may_hold(fd.get(), query_.pattern, query_.max_file_bytes, buffer)) return;
        // may_hold reads with pread: the file still stands at its start.
        if (auto read = util::read_open_file(fd.get(), size, query_.max_file_bytes, buffer); !read || !*read) return;
        bool checked = false;
        std::string shown;
        find_lines(buffer, query_.pattern, [&](std::uint64_t line, std::string_view text) {
            // Validating only files with a hit gives the same result as
            // validating all of them, at a fraction of the cost.
            if (!checked) {
                checked = true;
                if (!util::is_valid_utf8(buffer)) return false;
                shown = tool::display_path(cwd_, s.entry.path);
            }
            s.hits.push_back({{"line", line}, {"path", shown}, {"text", std::string(text)}});
            return s.hits.size() < query_.limit;
        });
    }

    // Waits for room in the budget; the front file never waits, so the
    // search always moves on. False when the search is over.
    bool charge(std::uint64_t index, Slot& s, std::uint64_t bytes) {
        std::uint64_t used = in_use_.load();
        while (true) {
            const std::uint64_t front = consumed_.load();
            if (front == kClosed) return false;
            if (index == front || used + bytes <= ahead_.bytes) {
                if (in_use_.compare_exchange_weak(used, used + bytes)) break;
                continue;
            }
            progress_.wait([&] { return consumed_.load() != front; });
            used = in_use_.load();
        }
        s.charged = bytes;
        return true;
    }

    ConfinedWalk& walk_;
    const fs::path& cwd_;
    const GrepQuery& query_;
    const std::stop_token stop_;
    const SearchAhead ahead_;
    const std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;

    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<std::uint64_t> claimed_{0};
    std::atomic<std::uint64_t> consumed_{0};  // kClosed once the search is over
    std::atomic<std::uint64_t> in_use_{0};
    std::atomic<bool> closing_{false};
    Idle idle_;         // threads with no file to claim
    Parking progress_;  // the caller waiting for the front, threads waiting for budget
    std::vector<std::thread> threads_;
    bool threads_started_ = false;
};

}  // namespace

unsigned default_search_threads() {
    return std::clamp(platform::usable_cores(), 1u, kMaxThreads);
}

namespace {

std::atomic<unsigned>& search_threads_left() {
    static std::atomic<unsigned> left{default_search_threads()};
    return left;
}

}  // namespace

SearchThreadLease::SearchThreadLease(unsigned wanted) {
    auto& left = search_threads_left();
    unsigned now = left.load();
    do {
        count_ = std::min(wanted, now);
    } while (count_ > 0 && !left.compare_exchange_weak(now, now - count_));
}

SearchThreadLease::~SearchThreadLease() { search_threads_left().fetch_add(count_); }

unsigned default_search_walk_threads() { return std::min(platform::usable_cores() / 4, kMaxWalkThreads); }

Result<nlohmann::json> search_walk(ConfinedWalk& walk, const fs::path& cwd, const GrepQuery& query,
                                   std::stop_token stop, const SearchAhead& ahead) {
    auto matches = nlohmann::json::array();
    Pipeline pipeline(walk, cwd, query, stop, ahead);
    std::string buffer;
    while (auto item = walk.walker.next()) {
        if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
        if (matches.size() >= query.limit) break;
        auto* entry = std::get_if<glob::WalkEntry>(&*item);
        if (!entry || entry->type != glob::EntryType::Regular) continue;
        pipeline.push(std::move(*entry));
        if (!pipeline.hand_on(matches, false, buffer)) return std::unexpected(AgentError::cancelled());
    }
    if (!pipeline.hand_on(matches, true, buffer)) return std::unexpected(AgentError::cancelled());
    pipeline.finish();
    return matches;
}

}  // namespace orvik::tools
