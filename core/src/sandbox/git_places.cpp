// The person's git configuration files, asked of git itself, and the repository's git folders, read from `.git`.
#include "sandbox/git_places.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>

#include "git/config_files.hpp"
#include "git/layout.hpp"
#include "git/repository.hpp"
#include "places/sensitive_places.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/program_lookup.hpp"
#include "util/ascii.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

// Works out which git files and folders a confined command must still be able to read. For
// configuration, it takes the known file list for the environment, then runs git to list the
// further files the global ones name, and parses that listing into absolute paths. The parsed
// names sit in one process-wide slot guarded by a mutex and are reused while the inputs and file
// stamps match. For the repository, it walks up to the work tree and adds its git folders when the
// layout or trust allows.
constexpr std::chrono::seconds kGitConfigLimit{10};

// What identifies a file's version cheaply: none when it is missing.
using Stamp = std::tuple<bool, std::int64_t, std::int64_t, std::int64_t>;
// A failed stat gives the same all-zero stamp whatever the cause, so a file that appears or
// vanishes changes the stamp just as an edit does.
Stamp stamp_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {false, 0, 0, 0};
    return {true, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

std::string expand(std::string_view value, const std::string& home, const fs::path& base) {
    // Only the tilde is dropped and the slash stays: "~/.ignore" with home "/home/a" gives
    // "/home/a/.ignore".
    if (value.starts_with("~/")) return home + std::string(value.substr(1));
    const fs::path named{std::string(value)};
    // With base "/home/a/.config/git", "../ignore" becomes "/home/a/.config/ignore"; links are not
    // resolved.
    return (named.is_absolute() ? named : base / named).lexically_normal().native();
}

// Git's answer for the -z --show-origin listing: "file:<origin>\0<key>\n<value>\0" per entry.
std::vector<std::string> named_files(std::string_view listing, const std::string& home, const std::string& root) {
    std::vector<std::string> out;
    while (!listing.empty()) {
        const auto origin_end = listing.find('\0');
        if (origin_end == std::string_view::npos) break;
        std::string_view origin = listing.substr(0, origin_end);
        listing.remove_prefix(origin_end + 1);
        // A last entry without its closing NUL runs to the end of the listing; the same clamp
        // below keeps remove_prefix within bounds.
        const auto entry_end = std::min(listing.find('\0'), listing.size());
        const std::string_view entry = listing.substr(0, entry_end);
        listing.remove_prefix(std::min(entry_end + 1, listing.size()));
        const auto newline = entry.find('\n');
        // A key without a value has no newline. Origin and entry are both consumed by now, so
        // skipping here leaves the loop at the next origin.
        if (newline == std::string_view::npos || !origin.starts_with("file:")) continue;
        origin.remove_prefix(5);
        // Subsection names keep their case in git's output, so the whole key is lowered before
        // comparing; only the prefix of an includeIf key matters.
        const std::string key = util::ascii_lower(entry.substr(0, newline));
        const std::string_view value = entry.substr(newline + 1);
        if (value.empty()) continue;
        const bool included = key == "include.path" || key.starts_with("includeif.");
        out.push_back(expand(value, home, included ? fs::path(std::string(origin)).parent_path() : fs::path(root)));
    }
    return out;
}

}  // namespace

std::optional<std::string> env_variable(const platform::EnvMap& env, const char* name) {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

std::vector<std::string> git_configuration_places(const platform::EnvMap& env, const std::string& project_root) {
    const auto files = git::person_config_files(env);
    std::vector<std::string> places = files.all();
    const auto home = env_variable(env, "HOME").value_or("");

    // The listing costs a git process; the global files it reads tell when it may have changed.
    struct Cached {
        std::vector<std::string> global;
        std::string home, root;
        std::vector<Stamp> stamps;
        std::vector<std::string> named;
    };
    // A single slot: a call with another home, project or file list replaces it. Home and project
    // belong to the key because "~/" and relative names expand against them.
    static std::mutex mutex;
    static std::optional<Cached> cache;
    // Stamps are taken before git runs, so an edit made during the run leaves an older stamp in
    // the cache and the next call asks again.
    std::vector<Stamp> stamps;
    for (const auto& file : files.global) stamps.push_back(stamp_of(file));
    {
        std::lock_guard lock(mutex);
        if (cache && cache->global == files.global && cache->home == home && cache->root == project_root &&
            cache->stamps == stamps) {
            places.insert(places.end(), cache->named.begin(), cache->named.end());
            return places;
        }
    }
    std::vector<std::string> named;
    // With no global file present there is nothing to list, so no process is started and the empty
    // result is cached.
    if (std::any_of(stamps.begin(), stamps.end(), [](const Stamp& stamp) { return std::get<0>(stamp); })) {
        // Only the person's own files are read (--global), from a folder with no repository, by
        // a git that is not the project's: the folder it runs in keeps nothing apart.
        const auto git = platform::find_program_outside(
            "git", {.path = env_variable(env, "PATH"), .project_root = project_root, .homes = places::homes_of(home)});
        // With --global, git follows includes only when told to by --includes. The pattern is
        // lower case because git matches it against lowered section and variable names.
        auto listed =
            !git ? std::unexpected(platform::ProcessError{})
                 : platform::run_and_capture(
                       {git->native(), "config", "--global", "--includes", "--show-origin", "--null", "--get-regexp",
                        "^(core\\.(excludesfile|attributesfile)|include\\.path|includeif\\..*\\.path)$"},
                       {.cwd = fs::path("/"), .env = env, .timeout = kGitConfigLimit});
        // Git also exits nonzero when no key matches, which leaves the list empty.
        if (listed && !listed->timed_out && listed->exit_code == 0)
            named = named_files(listed->stdout_data, home, project_root);
    }
    // The lock is not held while git runs, so concurrent callers may each ask; the last to finish
    // fills the slot.
    std::lock_guard lock(mutex);
    cache = Cached{files.global, home, project_root, std::move(stamps), named};
    places.insert(places.end(), named.begin(), named.end());
    return places;
}

std::vector<std::string> git_folders(const fs::path& cwd, bool project_trusted,
                                     const std::vector<std::string>& temp_folders) {
    std::error_code ec;
    const fs::path start = fs::absolute(cwd, ec).lexically_normal();
    if (ec) return {};
    const auto top = git::find_repository_top(start, {.stop_before = platform::walk_stop(start, temp_folders)});
    if (!top) return {};
    const auto layout = git::checkout_layout(*top);
    // The work tree stays first: view_of() takes the front as the work tree and
    // is_home_repository() checks only what follows.
    std::vector<std::string> out = {top->native()};
    // Elsewhere the repository's own files would choose what becomes visible; a
    // trusted project's prompt listed where they lead.
    if (!layout || !layout->git_dir || layout->hidden || (!layout->is_own() && !project_trusted)) return out;
    out.push_back(layout->git_dir->native());
    // In an ordinary checkout both folders are the same `.git`, giving two entries; a linked
    // worktree's differ, giving three.
    if (layout->common_dir && *layout->common_dir != *layout->git_dir) out.push_back(layout->common_dir->native());
    return out;
}

}  // namespace orvik::sandbox
