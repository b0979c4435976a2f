// The glob walk: a depth-first traversal whose frames carry the set of
// pattern positions still alive in that folder (an NFA over components).
#include "glob/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/cpu_pause.hpp"
#include "util/os_error.hpp"
#include "util/syscalls.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"

namespace orvik::glob {
namespace {

namespace sys = util::sys;
using States = std::vector<std::uint16_t>;  // sorted, unique pattern positions

std::string join(const std::string& dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    if (dir.back() == '/') return dir + std::string(name);
    return dir + "/" + std::string(name);
}

EntryType type_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return EntryType::Directory;
    if (S_ISREG(st.st_mode)) return EntryType::Regular;
    return EntryType::Other;
}

void close_over(const Pattern& pattern, States& s) {
    // `**` may match no folder at all, so its position also stands for the next one.
    for (std::size_t k = 0; k < s.size(); ++k) {
        auto i = s[k];
        if (i < pattern.rest.size() && pattern.rest[i].kind() == ComponentPattern::Kind::Recursive) {
            auto nxt = static_cast<std::uint16_t>(i + 1);
            if (std::find(s.begin(), s.end(), nxt) == s.end()) s.push_back(nxt);
        }
    }
    std::sort(s.begin(), s.end());
}

// The pattern positions alive in the child `name` of a folder in state `from`.
States step(const Pattern& pattern, const States& from, std::string_view name, bool dot_literal, bool is_dir) {
    States out;
    for (auto i : from) {
        if (i >= pattern.rest.size()) continue;
        const auto& comp = pattern.rest[i];
        if (dot_literal) {
            if (comp.kind() == ComponentPattern::Kind::Literal && comp.text() == name) out.push_back(i + 1);
            continue;
        }
        if (comp.kind() == ComponentPattern::Kind::Recursive) {
            if (is_dir) out.push_back(i);
        } else if (comp.matches(name)) {
            out.push_back(static_cast<std::uint16_t>(i + 1));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    close_over(pattern, out);
    return out;
}

using SharedFd = std::shared_ptr<util::UniqueFd>;

// One folder opened and listed: its entries, skip applied, in byte order.
struct Listing {
    SharedFd fd;
    int open_error = 0;  // errno of the open
    int error = 0;       // errno of the status query or the listing
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<util::DirEntry> entries;
};

// Opens `name` relative to `at` (as openat takes them) and lists it; `hold`
// keeps the folder open for opening its children.
Listing list_folder(int at, const char* name, int flags, bool hold, const WalkOptions& options) {
    Listing out;
    util::UniqueFd fd;
    if (at != AT_FDCWD && at < 0) {
        out.open_error = errno;
        return out;
    }
    fd.reset(sys::openat(at, name, flags));
    if (!fd) {
        out.open_error = errno;
        return out;
    }
    struct stat st {};
    if (sys::fstat(fd.get(), &st) != 0) {
        out.error = errno;
        return out;
    }
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    // The descriptor is fresh, so it is listed through itself; openat from it
    // later does not care where its offset stands.
    auto listed = util::read_fresh_dir_entries(fd.get());
    if (!listed) {
        out.error = listed.error();
        return out;
    }
    out.entries = std::move(*listed);
    if (options.skip) std::erase_if(out.entries, [&](const util::DirEntry& e) { return options.skip(e.name); });
    std::sort(out.entries.begin(), out.entries.end(),
              [](const util::DirEntry& a, const util::DirEntry& b) { return a.name < b.name; });
    if (hold) out.fd = std::make_shared<util::UniqueFd>(std::move(fd));
    return out;
}

// A folder the walk will enter, listed ahead of it by whoever gets to it first.
struct FolderJob {
    enum Phase { kQueued, kListing, kListed, kTaken };

    SharedFd parent;
    std::string name;
    States states;
    std::size_t depth = 0;  // the stack index its frame will have
    std::atomic<int> phase{kQueued};
    Listing listing;
    std::vector<std::shared_ptr<FolderJob>> children;  // by entry index; empty, or null where none
};

// Threads that list the folders a walk will enter, deepest-found first (so
// roughly in the walk's own order), at most kListedAhead of them waiting.
class ReadAhead {
public:
    ReadAhead(const Pattern& pattern, const WalkOptions& options, int flags)
        : pattern_(pattern), options_(options), flags_(flags) {}

    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    void start(unsigned threads) {
        started_ = true;
        for (unsigned k = 0; k < threads; ++k) {
            try {
                threads_.push_back(sys::start_thread([this] { work(); }));
            } catch (const std::system_error&) {
                break;  // fewer threads; the walk lists the rest itself
            }
        }
    }

    bool started() const { return started_; }

    // Jobs for the children of a listed folder that the walk will enter,
    // queued for the threads. Folders past the held ones, and links, are
    // left to the walk.
    std::vector<std::shared_ptr<FolderJob>> plan(const Listing& listing, const States& states, std::size_t depth) {
        std::vector<std::shared_ptr<FolderJob>> jobs;
        if (!listing.fd || depth + 1 >= kHeldFolders) return jobs;
        std::vector<std::shared_ptr<FolderJob>> queued;
        for (std::size_t i = 0; i < listing.entries.size(); ++i) {
            const auto& entry = listing.entries[i];
            if (entry.kind != util::EntryKind::Directory) continue;
            States next = step(pattern_, states, entry.name, false, true);
            if (next.empty() || next.front() >= pattern_.rest.size()) continue;
            auto job = std::make_shared<FolderJob>();
            job->parent = listing.fd;
            job->name = entry.name;
            job->states = std::move(next);
            job->depth = depth + 1;
            if (jobs.empty()) jobs.resize(listing.entries.size());
            jobs[i] = job;
            queued.push_back(std::move(job));
        }
        if (!queued.empty()) {
            std::size_t wake = 0;
            {
                std::lock_guard lock(mutex_);
                wake = std::min(idle_, queued.size());
                for (auto it = queued.rbegin(); it != queued.rend(); ++it) queue_.push_front(std::move(*it));
            }
            // Only threads that sleep are woken, one per folder: waking costs about a listing.
            for (std::size_t k = 0; k < wake; ++k) work_cv_.notify_one();
        }
        return jobs;
    }

    // The job's listing: listed now when no thread has begun it, else once
    // the thread is done.
    FolderJob& take(FolderJob& job) {
        int expected = FolderJob::kQueued;
        if (job.phase.compare_exchange_strong(expected, FolderJob::kListing)) {
            list(job);
        } else {
            // A listing takes some microseconds: look again before sleeping.
            for (int k = 0; k < kLooks && job.phase.load() != FolderJob::kListed; ++k)
                for (int p = 0; p < kPauses; ++p) util::cpu_pause();
            if (job.phase.load() != FolderJob::kListed) {
                std::unique_lock lock(mutex_);
                walk_waiting_.store(true);
                taken_cv_.wait(lock, [&] { return job.phase.load() == FolderJob::kListed; });
                walk_waiting_.store(false);
            }
            if (listed_.fetch_sub(1) == kListedAhead) {
                std::lock_guard lock(mutex_);
                work_cv_.notify_one();  // room for one more listed ahead
            }
        }
        job.phase.store(FolderJob::kTaken);
        return job;
    }

    // A folder the walk is done with, closed on the threads in batches:
    // closing a listed folder costs about as much as listing it.
    void dispose(SharedFd fd) {
        if (!fd) return;
        spent_.push_back(std::move(fd));
        if (spent_.size() < kSpentBatch) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            for (auto& f : spent_) to_close_.push_back(std::move(f));
            wake = idle_ > 0;
        }
        spent_.clear();
        if (wake) work_cv_.notify_one();
    }

private:
    static constexpr std::size_t kListedAhead = 256;
    static constexpr std::size_t kSpentBatch = 32;
    static constexpr int kLooks = 64;
    static constexpr int kPauses = 16;

    void list(FolderJob& job) {
        job.listing = list_folder(job.parent->get(), job.name.c_str(), flags_, true, options_);
        job.parent.reset();
        job.children = plan(job.listing, job.states, job.depth);
    }

    void work() {
        while (true) {
            std::shared_ptr<FolderJob> job;
            std::vector<SharedFd> spent;
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                work_cv_.wait(lock, [&] {
                    return closing_ || !to_close_.empty() || (!queue_.empty() && listed_ < kListedAhead);
                });
                --idle_;
                if (closing_) return;
                spent.swap(to_close_);
                if (!queue_.empty() && listed_ < kListedAhead) {
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            spent.clear();
            if (!job) continue;
            int expected = FolderJob::kQueued;
            if (!job->phase.compare_exchange_strong(expected, FolderJob::kListing)) continue;  // the walk took it
            list(*job);
            listed_.fetch_add(1);
            // Seen by the walk before it sleeps, or its sleep is seen here.
            job->phase.store(FolderJob::kListed);
            if (walk_waiting_.load()) {
                std::lock_guard lock(mutex_);
                taken_cv_.notify_one();
            }
        }
    }

    const Pattern& pattern_;
    const WalkOptions& options_;
    const int flags_;
    std::mutex mutex_;
    std::condition_variable work_cv_;   // threads wait for a folder, or for room
    std::condition_variable taken_cv_;  // the walk waits for a folder a thread is listing
    std::deque<std::shared_ptr<FolderJob>> queue_;
    std::vector<SharedFd> to_close_;  // handed over by the walk
    std::vector<SharedFd> spent_;     // the walk's own, not yet handed over
    std::atomic<std::size_t> listed_{0};  // listed by a thread, not yet taken
    std::size_t idle_ = 0;                // threads waiting on work_cv_
    std::atomic<bool> walk_waiting_{false};
    bool closing_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

struct Walker::State {
    // Nested, not in the anonymous namespace: State has external linkage.
    struct Child {
        std::string name;
        std::optional<util::EntryKind> kind;  // unset for the literal components
        bool dot_literal = false;  // a literal "." or ".." component, not from the listing
    };

    struct Frame {
        std::string dir;
        std::string name;          // how the parent names it; empty for the base
        SharedFd fd;               // held for the first kHeldFolders levels
        std::vector<Child> children;
        std::vector<std::shared_ptr<FolderJob>> jobs;  // by child index, when read ahead
        std::size_t next = 0;
        States states;
        dev_t dev = 0;
        ino_t ino = 0;
        bool indirect = false;
    };

    Pattern pattern;
    WalkOptions options;
    std::string base;
    std::vector<Frame> stack;
    // Each item with the stack index of the folder it was listed in.
    std::deque<std::pair<WalkItem, std::size_t>> outbox;
    std::size_t last_folder = kNoFolder;
    // The one folder past the held ones that is open, and its stack index.
    util::UniqueFd deep_fd;
    std::size_t deep_index = kNoFolder;
    bool started = false;
    std::size_t entered = 0;
    // Last, so that its threads end before the pattern and options they read.
    std::unique_ptr<ReadAhead> ahead;

    static constexpr std::size_t kNoFolder = ~std::size_t{0};

    int folder_flags() const {
        return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
    }

    // The descriptor of the folder at stack index `i`: held, or opened again
    // one name at a time from the deepest open folder above it.
    int folder_fd(std::size_t i) {
        if (stack[i].fd) return stack[i].fd->get();
        if (deep_fd && deep_index == i) return deep_fd.get();
        std::size_t from = kHeldFolders - 1;
        util::UniqueFd fd;
        if (deep_fd && deep_index < i) {
            from = deep_index;
            fd = std::move(deep_fd);
        }
        for (std::size_t k = from + 1; k <= i; ++k) {
            const int at = k == kHeldFolders ? stack[kHeldFolders - 1].fd->get() : fd.get();
            util::UniqueFd next(sys::openat(at, stack[k].name.c_str(), folder_flags()));
            if (!next) {
                deep_index = kNoFolder;
                return -1;
            }
            fd = std::move(next);
        }
        deep_fd = std::move(fd);
        deep_index = i;
        return deep_fd.get();
    }

    void report(WalkItem item, std::size_t folder) { outbox.emplace_back(std::move(item), folder); }

    std::size_t final_state() const { return pattern.rest.size(); }

    void close_over(States& s) const { glob::close_over(pattern, s); }

    // Lists `dir` (the base, or the child `name` of the top folder) and
    // pushes its frame; a failure becomes an error item. `job`, when set, is
    // the listing read ahead for it.
    void enter(const std::string& dir, std::string name, States states, bool indirect, bool through_link,
               const std::shared_ptr<FolderJob>& job = nullptr) {
        const std::size_t parent = stack.empty() ? kNoFolder : stack.size() - 1;
        const bool hold = stack.size() < kHeldFolders;
        if (options.threads > 0 && !ahead) ahead = std::make_unique<ReadAhead>(pattern, options, folder_flags());
        if (ahead && !ahead->started() && ++entered > options.solo_folders) ahead->start(options.threads);
        Listing listing;
        std::vector<std::shared_ptr<FolderJob>> jobs;
        if (job) {
            FolderJob& taken = ahead->take(*job);
            listing = std::move(taken.listing);
            jobs = std::move(taken.children);
        } else {
            if (parent == kNoFolder) {
                listing = list_folder(AT_FDCWD, dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
                                      hold, options);
            } else {
                listing = list_folder(folder_fd(parent), name.c_str(), folder_flags(), hold, options);
            }
            if (ahead && ahead->started() && !indirect && !listing.open_error && !listing.error)
                jobs = ahead->plan(listing, states, stack.size());
        }
        if (listing.open_error) {
            if (listing.open_error != ENOENT && listing.open_error != ENOTDIR)
                report(WalkError{dir, util::os_error_message(listing.open_error)}, parent);
            return;
        }
        if (listing.error) {
            report(WalkError{dir, util::os_error_message(listing.error)}, parent);
            return;
        }
        for (const auto& f : stack) {
            if (through_link && f.dev == listing.dev && f.ino == listing.ino) return;  // a link back to a folder we are inside: a loop
        }
        Frame frame;
        frame.dir = dir;
        frame.name = std::move(name);
        frame.fd = std::move(listing.fd);
        frame.dev = listing.dev;
        frame.ino = listing.ino;
        frame.indirect = indirect;
        frame.jobs = std::move(jobs);
        frame.children.reserve(listing.entries.size());
        for (auto& entry : listing.entries) frame.children.push_back(Child{std::move(entry.name), entry.kind, false});
        for (auto i : states) {
            if (i >= pattern.rest.size()) continue;
            const auto& comp = pattern.rest[i];
            if (comp.kind() == ComponentPattern::Kind::Literal && (comp.text() == "." || comp.text() == "..")) {
                bool dup = std::any_of(frame.children.begin(), frame.children.end(),
                                       [&](const Child& c) { return c.dot_literal && c.name == comp.text(); });
                if (!dup) frame.children.push_back(Child{comp.text(), std::nullopt, true});
            }
        }
        frame.states = std::move(states);
        stack.push_back(std::move(frame));
    }

    WalkEntry describe(const Frame& frame, const Child& child) const {
        WalkEntry entry;
        entry.path = join(frame.dir, child.name);
        entry.indirect = frame.indirect || child.dot_literal;
        struct stat st {};
        if (!child.kind) {
            // "." and "..": what they are is asked of the path.
            if (sys::fstatat(AT_FDCWD, entry.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.type = EntryType::Missing;
                return entry;
            }
            if (!S_ISLNK(st.st_mode)) {
                entry.type = type_of(st);
                return entry;
            }
        } else {
            switch (*child.kind) {
            case util::EntryKind::Directory: entry.type = EntryType::Directory; return entry;
            case util::EntryKind::Regular: entry.type = EntryType::Regular; return entry;
            case util::EntryKind::Other: entry.type = EntryType::Other; return entry;
            case util::EntryKind::Link: break;
            }
        }
        entry.is_symlink = true;
        entry.indirect = true;
        entry.type = sys::fstatat(AT_FDCWD, entry.path.c_str(), &st, 0) == 0 ? type_of(st) : EntryType::Missing;
        return entry;
    }

    void start() {
        started = true;
        base = pattern.base_path();
        if (pattern.rest.empty()) {
            struct stat st {};
            if (!base.empty() && sys::fstatat(AT_FDCWD, base.c_str(), &st, 0) == 0 &&
                (!pattern.dirs_only || S_ISDIR(st.st_mode))) {
                report(WalkEntry{base, type_of(st), false, true}, kNoFolder);
            }
            return;
        }
        States s0{0};
        close_over(s0);
        if (std::binary_search(s0.begin(), s0.end(), final_state())) {
            struct stat st {};
            if (sys::fstatat(AT_FDCWD, base.empty() ? "." : base.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
                report(WalkEntry{base, EntryType::Directory, false, false}, kNoFolder);
            }
        }
        enter(base, {}, std::move(s0), false, false);
    }

    void advance() {
        while (outbox.empty() && !stack.empty()) {
            Frame& top = stack.back();
            if (top.next >= top.children.size()) {
                if (ahead && ahead->started()) ahead->dispose(std::move(top.fd));
                stack.pop_back();
                if (deep_index >= stack.size()) {
                    deep_fd.reset();
                    deep_index = kNoFolder;
                }
                continue;
            }
            const std::size_t index = top.next++;
            const Child& child = top.children[index];
            WalkEntry entry = describe(top, child);
            bool is_dir = entry.type == EntryType::Directory;
            States next = step(pattern, top.states, child.name, child.dot_literal, is_dir);
            if (next.empty()) continue;
            bool matched = std::binary_search(next.begin(), next.end(), final_state()) &&
                           (is_dir || !pattern.dirs_only);
            bool descend = is_dir && next.front() < final_state();
            if (matched) report(entry, stack.size() - 1);
            if (descend) {
                if (entry.is_symlink && !options.follow_links) continue;
                if (entry.indirect && options.enter_indirect && !options.enter_indirect(entry)) continue;
                std::shared_ptr<FolderJob> job = index < top.jobs.size() ? top.jobs[index] : nullptr;
                enter(entry.path, child.name, std::move(next), entry.indirect, entry.is_symlink, job);
            }
        }
    }
};

Walker::Walker(Pattern pattern, WalkOptions options) : state_(std::make_unique<State>()) {
    state_->pattern = std::move(pattern);
    state_->options = std::move(options);
    state_->base = state_->pattern.base_path();
}

Walker::~Walker() = default;
Walker::Walker(Walker&&) noexcept = default;
Walker& Walker::operator=(Walker&&) noexcept = default;

const std::string& Walker::base() const { return state_->base; }

std::optional<WalkItem> Walker::next() {
    if (!state_->started) state_->start();
    state_->advance();
    if (state_->outbox.empty()) return std::nullopt;
    auto [item, folder] = std::move(state_->outbox.front());
    state_->outbox.pop_front();
    state_->last_folder = folder;
    return std::move(item);
}

int Walker::entry_folder() {
    if (state_->last_folder >= state_->stack.size()) {
        errno = ENOENT;
        return -1;
    }
    return state_->folder_fd(state_->last_folder);
}

std::expected<Walker, PatternError> walk(std::string_view pattern, WalkOptions options) {
    auto parsed = parse_pattern(pattern);
    if (!parsed) return std::unexpected(parsed.error());
    return Walker(std::move(*parsed), std::move(options));
}

}  // namespace orvik::glob
