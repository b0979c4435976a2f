// Finding the files a trust of a component covers.
#include "trust/program_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "git/config_files.hpp"
#include "git/guard.hpp"
#include "git/repository.hpp"
#include "platform/env.hpp"
#include "trust/listing_cache.hpp"
#include "trust/python_cache.hpp"
#include "util/owned_dir.hpp"
#include "util/real_path.hpp"
#include "util/syscalls.hpp"

namespace fs = std::filesystem;

namespace orvik::trust {
namespace {

constexpr int kMaxDepth = 32;

bool has_parent_step(const fs::path& path) {
    return std::ranges::any_of(path, [](const fs::path& name) { return name == ".."; });
}

bool reads_as_path(std::string_view word) {
    if (word.find_first_of(" \t\n\r") != std::string_view::npos) return false;
    return word.find('/') != std::string_view::npos || word.find('.', 1) != std::string_view::npos;
}

constexpr int kMaxRounds = 8;  // submodules, nested repositories and linked folders, one level a round
constexpr std::chrono::seconds kListingTimeout{10};
constexpr std::size_t kListingPipeBytes = 1 << 20;  // the unprivileged limit; about 10,000 entries

// `path` relative to `top`, a folder it lies in; "" for the top itself.
std::string relative_to(const std::string& path, const std::string& top) {
    if (path.size() <= top.size()) return "";
    return path.substr(top.size() + (top.ends_with('/') ? 0 : 1));
}

// Where a folder is looked at: the session's environment with nothing that points
// git past the folder's own repository, and pathspecs taken literally.
platform::EnvMap listing_env() {
    platform::EnvMap env = platform::current_env();
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY",
                             "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CEILING_DIRECTORIES",
                             "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS"})
        env.erase(name);
    // GCC 12 at -O2, compiling this file on its own, takes the one-byte copy
    // for one of more than the largest object size, overlapping itself (false
    // -Wstringop-overflow and -Wrestrict of std::string's assignment).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
    env["GIT_LITERAL_PATHSPECS"] = "1";
#pragma GCC diagnostic pop
    return env;
}

// What a listing's output may depend on besides the repository: the environment
// git reads its settings by, the program search that finds git, the command.
std::string listing_key(const std::string& top, std::span<const std::string> args, const platform::EnvMap& env) {
    std::string key = top;
    for (const auto& arg : args) (key += '\0') += arg;
    key += '\0';
    for (const auto& [name, value] : env)
        if (name.starts_with("GIT_") || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "PATH")
            (((key += '\0') += name) += '=') += value;
    return key;
}

// The listing is made before the project's answer is known: git runs as in an untrusted one.
const git::GitGuard& listing_guard() {
    static const git::GitGuard kGuard;
    return kGuard;
}

}  // namespace

// The files of a set of folders, found a round at a time.
class Coverage {
    // A folder whose files a trust covers, for the `owner`-th folder asked about.
    struct Folder {
        std::size_t owner;
        std::string named;  // as the result names its files
        std::string real;   // links resolved: where git and the walk look
    };

public:
    Coverage(std::span<const fs::path> folders, const fs::path& bound, std::optional<fs::path> listing_cache)
        : out_(folders.size()), bounds_(folders.size()) {
        if (listing_cache) cache_.emplace(std::move(*listing_cache));
        const std::string real_bound = util::RealPaths().resolve(bound.native()).value_or(bound.native());
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const std::string& named = folders[i].native();
            auto real = util::RealPaths().resolve(named);
            if (!real) continue;
            bounds_[i] = {real_bound, *real};
            pending_.push_back({i, named, *real});
        }
        // The first round's listings start now; run() waits for them.
        start_round();
    }

    std::vector<std::vector<std::string>> run() {
        for (int round = 0;;) {
            finish_round();
            if (++round >= kMaxRounds || pending_.empty()) break;
            start_round();
        }
        if (cache_) cache_->save();
        // git lists in byte order already, mostly.
        for (auto& files : out_) {
            if (!std::is_sorted(files.begin(), files.end())) std::sort(files.begin(), files.end());
            files.erase(std::unique(files.begin(), files.end()), files.end());
        }
        return std::move(out_);
    }

private:
    struct Bounds {
        std::string bound;
        std::string root;
    };

    void add(std::size_t owner, std::string path) { out_[owner].push_back(std::move(path)); }

    // A link to a folder: covered like the folder it leads to when that stays
    // inside the bound; else the link alone, which the fingerprint resolves.
    void linked_folder(std::size_t owner, std::string named) {
        auto real = util::RealPaths().resolve(named);
        const Bounds& b = bounds_[owner];
        if (real && (util::is_within(*real, b.bound) || util::is_within(*real, b.root)))
            pending_.push_back({owner, std::move(named), std::move(*real)});
        else
            add(owner, std::move(named));
    }

    // An entry git listed or the walk met that may be a link: by what it leads to.
    void entry(std::size_t owner, std::string named) {
        struct stat st {};
        if (util::sys::fstatat(AT_FDCWD, named.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
            return linked_folder(owner, std::move(named));
        add(owner, std::move(named));
    }

    // Every regular file below the folder open as `dir_fd`; sub-folders are opened
    // from it without following a link, linked ones queued.
    void walk(int dir_fd, const std::string& dir, std::size_t owner, int depth) {
        if (depth > kMaxDepth) return;
        auto entries = util::read_fresh_dir_entries(dir_fd);
        if (!entries) return;
        for (const auto& e : *entries) {
            std::string path = util::joined_path(dir, e.name);
            switch (e.kind) {
                case util::EntryKind::Directory:
                    if (auto sub = util::open_subdir_at(dir_fd, e.name)) walk(sub->get(), path, owner, depth + 1);
                    break;
                case util::EntryKind::Regular:
                    // What running a covered Python source wrote: no change to the component.
                    if (!is_fresh_python_cache(path)) add(owner, std::move(path));
                    break;
                case util::EntryKind::Link: {
                    struct stat st {};
                    const int rc = util::sys::fstatat(dir_fd, e.name.c_str(), &st, 0);
                    if (rc == 0 && S_ISDIR(st.st_mode))
                        linked_folder(owner, std::move(path));
                    else if (rc != 0 || S_ISREG(st.st_mode))  // a dangling link counts: its target may appear
                        add(owner, std::move(path));
                    break;
                }
                case util::EntryKind::Other:
                    break;
            }
        }
    }

    void walk_folder(const Folder& folder) {
        if (auto fd = util::open_owned_dir(fs::path(folder.real), {}, false))
            walk(fd->get(), folder.named, folder.owner, 0);
    }

    // The pending folders by repository, each repository's listing started; the
    // folders outside any repository are walked when the round finishes.
    void start_round() {
        std::vector<Folder> folders = std::move(pending_);
        pending_.clear();
        by_repository_.clear();
        unlisted_.clear();
        started_.clear();
        for (auto& folder : folders) {
            if (!visited_.emplace(folder.owner, folder.real).second) continue;
            if (auto top = git::find_repository_top(fs::path(folder.real)))
                by_repository_[top->native()].push_back(std::move(folder));
            else
                unlisted_.push_back(std::move(folder));
        }
        start_listings();
    }

    void finish_round() {
        for (const auto& folder : unlisted_) walk_folder(folder);
        for (auto& run : started_) {
            std::optional<std::string> ran;
            if (!run.kept) ran = finish(run.listing);
            if (!run.kept && !ran) {
                for (const auto& folder : *run.folders) walk_folder(folder);
                continue;
            }
            if (ran && run.witnesses) cache_->keep(run.key, std::move(*run.witnesses), *ran);
            take_listing(run.top, *run.folders, run.kept ? *run.kept : std::string_view(*ran));
        }
    }

    // One listing per repository, all started before any is read: the index with
    // each entry's mode (a submodule or a link is known without a look), and the
    // untracked files git would add, told apart by their status tag ("?" for
    // these). What git cannot list is walked.
    void start_listings() {
        if (by_repository_.empty()) return;
        if (!env_) env_ = listing_env();
        for (auto& [top, folders] : by_repository_) {
            std::vector<std::string> args{"ls-files", "-z",     "-t", "--stage", "--cached", "--others",
                                          "--exclude-standard", "--"};
            std::vector<std::string> reals;
            for (const auto& folder : folders) {
                std::string spec = relative_to(folder.real, top);
                args.push_back(spec.empty() ? std::string(".") : std::move(spec));
                reals.push_back(folder.real);
            }
            // Unchanged since an earlier run: git would list the same again.
            Started run{top, &folders, std::unexpected(platform::ProcessError{}), {}, {}, {}};
            if (cache_) {
                run.key = listing_key(top, args, *env_);
                if ((run.kept = cache_->find(run.key))) {
                    started_.push_back(std::move(run));
                    continue;
                }
                // Taken before git starts: what changes while it reads gives another stamp.
                run.witnesses = witness_listing(top, reals, git::person_config_files(*env_).all());
            }
            // The listing is read once the rest of start-up's trust step is done: a plugin's
            // thousands of entries fit in the pipe meanwhile.
            const platform::CaptureOptions options{
                .cwd = fs::path(top), .env = env_, .timeout = kListingTimeout, .stdout_pipe_bytes = kListingPipeBytes};
            run.listing = git::start_git(&listing_guard(), args, options);
            started_.push_back(std::move(run));
        }
    }

    static std::optional<std::string> finish(std::expected<platform::PendingCapture, platform::ProcessError>& started) {
        if (!started) return std::nullopt;
        auto ran = started->finish();
        if (!ran || ran->timed_out || ran->exit_code != 0) return std::nullopt;
        return std::move(ran->stdout_data);
    }

    void take_listing(const std::string& top, const std::vector<Folder>& folders, std::string_view listing) {
        // Each listed path is relative to the top; the folders it lies in, by their own relative path.
        std::unordered_map<std::string_view, std::vector<const Folder*>> by_prefix;
        std::vector<std::string> prefixes;
        prefixes.reserve(folders.size());
        for (const auto& folder : folders) prefixes.push_back(relative_to(folder.real, top));
        for (std::size_t i = 0; i < folders.size(); ++i) by_prefix[prefixes[i]].push_back(&folders[i]);
        // Only where a folder's prefix could end: thousands of paths, a few folders.
        std::vector<std::size_t> lengths;
        for (const auto& prefix : prefixes) lengths.push_back(prefix.size());
        std::sort(lengths.begin(), lengths.end());
        lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
        const auto each_folder = [&](std::string_view path, auto&& visit) {
            for (const std::size_t length : lengths) {
                if (length != 0 && (length >= path.size() || path[length] != '/')) continue;
                const auto found = by_prefix.find(path.substr(0, length));
                if (found == by_prefix.end()) continue;
                const std::string_view rest = length == 0 ? path : path.substr(length + 1);
                for (const Folder* folder : found->second) visit(*folder, rest);
            }
        };
        // One folder gets the whole listing: sized once. Several share it in unknown parts.
        if (folders.size() == 1) {
            auto& out = out_[folders.front().owner];
            out.reserve(out.size() + std::size_t(std::count(listing.begin(), listing.end(), '\0')));
        }
        for_each_record(listing, [&](std::string_view record) {
            if (record.size() < 3 || record[1] != ' ') return;
            if (record[0] == '?') {
                std::string_view path = record.substr(2);
                const bool nested = path.ends_with('/');  // a repository of its own
                if (nested) path.remove_suffix(1);
                each_folder(path, [&](const Folder& folder, std::string_view rest) {
                    std::string named = util::joined_path(folder.named, rest);
                    if (nested)
                        pending_.push_back({folder.owner, std::move(named), util::joined_path(folder.real, rest)});
                    else if (!is_fresh_python_cache(named))  // untracked: Python wrote it beside its source
                        entry(folder.owner, std::move(named));
                });
                return;
            }
            // "<tag> <mode> <object> <stage>\t<path>"
            const auto tab = record.find('\t');
            if (tab == std::string_view::npos) return;
            const std::string_view mode = record.substr(2, record.find(' ', 2) - 2);
            each_folder(record.substr(tab + 1), [&](const Folder& folder, std::string_view rest) {
                std::string named = util::joined_path(folder.named, rest);
                if (mode == "160000")  // a submodule: its checkout is a repository of its own
                    pending_.push_back({folder.owner, std::move(named), util::joined_path(folder.real, rest)});
                else if (mode == "120000")
                    entry(folder.owner, std::move(named));
                else
                    add(folder.owner, std::move(named));
            });
        });
    }

    template <class Visit>
    static void for_each_record(std::string_view text, Visit&& visit) {
        while (!text.empty()) {
            const auto end = text.find('\0');
            const std::string_view record = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (!record.empty()) visit(record);
        }
    }

    struct Started {
        std::string top;
        std::vector<Folder>* folders;
        std::expected<platform::PendingCapture, platform::ProcessError> listing;
        std::string key;
        std::optional<std::string_view> kept;  // from the cache: no git started
        std::optional<ListingWitnesses> witnesses;  // to keep what git lists
    };

    std::vector<std::vector<std::string>> out_;
    std::vector<Bounds> bounds_;
    // The round under way: its folders by repository, the listings started for them, the rest.
    std::map<std::string, std::vector<Folder>> by_repository_;
    std::vector<Started> started_;
    std::vector<Folder> unlisted_;
    std::vector<Folder> pending_;
    std::set<std::pair<std::size_t, std::string>> visited_;
    std::optional<platform::EnvMap> env_;
    std::optional<ListingCache> cache_;
};

std::vector<fs::path> named_program_files(const fs::path& project_root, std::span<const fs::path> bases,
                                          std::string_view command, std::span<const std::string> args) {
    std::vector<fs::path> out;
    const fs::path root = project_root.lexically_normal();
    std::optional<fs::path> real_root;
    const auto consider = [&](std::string_view word) {
        if (word.empty() || word.starts_with('-') || word.find('\0') != std::string_view::npos) return;
        const fs::path named(word);
        // A ".." after a link leaves the folder the text names: such a name is judged
        // where the kernel takes it, against the root's real path. One that cannot be
        // resolved is covered as written.
        std::vector<std::pair<fs::path, bool>> candidates;  // the path, and whether it is inside
        const auto add = [&](const fs::path& path) {
            if (!has_parent_step(path)) {
                auto plain = path.lexically_normal();
                const bool inside = util::is_within(plain.native(), root.native());
                candidates.emplace_back(std::move(plain), inside);
                return;
            }
            std::error_code ec;
            auto real = fs::weakly_canonical(path, ec);
            if (ec) {
                candidates.emplace_back(path.lexically_normal(), true);
                return;
            }
            if (!real_root) {
                auto resolved = fs::weakly_canonical(root, ec);
                real_root = ec ? root : resolved;
            }
            const bool inside = util::is_within(real.native(), real_root->native());
            candidates.emplace_back(std::move(real), inside);
        };
        if (named.is_absolute()) {
            add(named);
        } else {
            for (const auto& base : bases) add(base / named);
        }
        for (const auto& [path, inside] : candidates) {
            if (!inside) continue;
            struct stat st {};
            const bool exists = util::sys::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0;
            if ((exists && S_ISREG(st.st_mode)) || (!exists && errno == ENOENT && reads_as_path(word)))
                out.push_back(path);
        }
    };
    consider(command);
    for (const auto& arg : args) consider(arg);
    return out;
}

ComponentFiles::ComponentFiles(std::span<const fs::path> folders, const fs::path& bound,
                               std::optional<fs::path> listing_cache)
    : coverage_(std::make_unique<Coverage>(folders, bound, std::move(listing_cache))) {}

ComponentFiles::~ComponentFiles() = default;
ComponentFiles::ComponentFiles(ComponentFiles&&) noexcept = default;
ComponentFiles& ComponentFiles::operator=(ComponentFiles&&) noexcept = default;

std::vector<std::vector<std::string>> ComponentFiles::files() {
    if (!coverage_) return {};
    auto out = coverage_->run();
    coverage_.reset();
    return out;
}

std::vector<std::vector<fs::path>> component_files(std::span<const fs::path> folders, const fs::path& bound) {
    auto listed = ComponentFiles(folders, bound).files();
    std::vector<std::vector<fs::path>> out(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) out[i].assign(listed[i].begin(), listed[i].end());
    return out;
}

std::vector<fs::path> component_files(const fs::path& folder, const fs::path& bound) {
    return std::move(component_files(std::span(&folder, 1), bound).front());
}

}  // namespace orvik::trust
