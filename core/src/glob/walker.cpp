// The glob walk: a depth-first traversal whose frames carry the set of
// pattern positions still alive in that folder (an NFA over components).
#include "glob/walker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
        util::UniqueFd fd;     // held for the first kHeldFolders levels
        std::vector<Child> children;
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

    static constexpr std::size_t kNoFolder = ~std::size_t{0};

    int folder_flags() const {
        return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW);
    }

    // The descriptor of the folder at stack index `i`: held, or opened again
    // one name at a time from the deepest open folder above it.
    int folder_fd(std::size_t i) {
        if (stack[i].fd) return stack[i].fd.get();
        if (deep_fd && deep_index == i) return deep_fd.get();
        std::size_t from = kHeldFolders - 1;
        util::UniqueFd fd;
        if (deep_fd && deep_index < i) {
            from = deep_index;
            fd = std::move(deep_fd);
        }
        for (std::size_t k = from + 1; k <= i; ++k) {
            const int at = k == kHeldFolders ? stack[kHeldFolders - 1].fd.get() : fd.get();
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

    void close_over(States& s) const {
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

    States step(const States& from, const Child& child, bool is_dir) const {
        States out;
        for (auto i : from) {
            if (i >= pattern.rest.size()) continue;
            const auto& comp = pattern.rest[i];
            if (child.dot_literal) {
                if (comp.kind() == ComponentPattern::Kind::Literal && comp.text() == child.name) out.push_back(i + 1);
                continue;
            }
            if (comp.kind() == ComponentPattern::Kind::Recursive) {
                if (is_dir) out.push_back(i);
            } else if (comp.matches(child.name)) {
                out.push_back(static_cast<std::uint16_t>(i + 1));
            }
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        close_over(out);
        return out;
    }

    // Lists `dir` (the base, or the child `name` of the top folder) and
    // pushes its frame; a failure becomes an error item.
    void enter(const std::string& dir, std::string name, States states, bool indirect, bool through_link) {
        const std::size_t parent = stack.empty() ? kNoFolder : stack.size() - 1;
        util::UniqueFd fd;
        if (parent == kNoFolder) {
            fd.reset(sys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else if (const int at = folder_fd(parent); at >= 0) {
            fd.reset(sys::openat(at, name.c_str(), folder_flags()));
        }
        if (!fd) {
            int err = errno;
            if (err != ENOENT && err != ENOTDIR) report(WalkError{dir, std::strerror(err)}, parent);
            return;
        }
        struct stat st {};
        if (sys::fstat(fd.get(), &st) != 0) {
            report(WalkError{dir, std::strerror(errno)}, parent);
            return;
        }
        for (const auto& f : stack) {
            if (through_link && f.dev == st.st_dev && f.ino == st.st_ino) return;  // a link back to a folder we are inside: a loop
        }
        const bool hold = stack.size() < kHeldFolders;
        auto listed = hold ? util::read_dir_entries_at(fd.get()) : util::read_dir_entries(std::move(fd));
        if (!listed) {
            report(WalkError{dir, std::strerror(listed.error())}, parent);
            return;
        }
        Frame frame;
        frame.dir = dir;
        frame.name = std::move(name);
        if (hold) frame.fd = std::move(fd);
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frame.indirect = indirect;
        frame.children.reserve(listed->size());
        for (auto& entry : *listed) {
            if (options.skip && options.skip(entry.name)) continue;
            frame.children.push_back(Child{std::move(entry.name), entry.kind, false});
        }
        std::sort(frame.children.begin(), frame.children.end(),
                  [](const Child& a, const Child& b) { return a.name < b.name; });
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
                stack.pop_back();
                if (deep_index >= stack.size()) {
                    deep_fd.reset();
                    deep_index = kNoFolder;
                }
                continue;
            }
            const Child& child = top.children[top.next++];
            WalkEntry entry = describe(top, child);
            bool is_dir = entry.type == EntryType::Directory;
            States next = step(top.states, child, is_dir);
            if (next.empty()) continue;
            bool matched = std::binary_search(next.begin(), next.end(), final_state()) &&
                           (is_dir || !pattern.dirs_only);
            bool descend = is_dir && next.front() < final_state();
            if (matched) report(entry, stack.size() - 1);
            if (descend) {
                if (entry.is_symlink && !options.follow_links) continue;
                if (entry.indirect && options.enter_indirect && !options.enter_indirect(entry)) continue;
                enter(entry.path, child.name, std::move(next), entry.indirect, entry.is_symlink);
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
