// The tracked state files to bind back, and the folders that stand for them when they are many.
#include "sandbox/tracked_state.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "places/tracked_files.hpp"
#include "util/real_path.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

// Every entry below `folder` is a tracked state file or a folder of such (no link, nothing else).
class AllTracked {
public:
    bool holds_only_tracked(const std::string& folder) {
        if (auto known = known_.find(folder); known != known_.end()) return known->second;
        bool only = places::is_tracked_state_file(folder);  // the folder itself lies where the index says
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; only && !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().native();
            const auto status = it->symlink_status(ec);
            if (ec || fs::is_symlink(status)) only = false;
            else if (fs::is_directory(status)) only = holds_only_tracked(path);
            else only = fs::is_regular_file(status) && places::is_tracked_state_file(path);
        }
        if (ec) only = false;
        return known_.emplace(folder, only).first->second;
    }

private:
    std::map<std::string, bool> known_;
};

}  // namespace

std::vector<std::string> tracked_state_binds(const std::string& state_folder) {
    std::error_code ec;
    const fs::path real_state = fs::canonical(state_folder, ec);
    if (ec) return {};
    const auto work_tree = places::state_work_tree(state_folder);
    if (!work_tree) return {};
    const std::string relative = fs::path(real_state).lexically_relative(*work_tree).native();
    if (relative.empty() || relative.starts_with("..")) return {};
    const std::string prefix = relative + "/";

    std::vector<std::string> files;
    const auto tracked = places::TrackedFiles::of(*work_tree);
    for (const auto& file : tracked->files()) {
        if (!file.starts_with(prefix)) continue;
        std::string path = state_folder + "/" + file.substr(prefix.size());
        if (places::is_tracked_state_file(path)) files.push_back(std::move(path));
    }
    if (files.size() <= kTrackedFileBinds) return files;

    // The outermost folder below the state folder's own folders (plugins, skills, agents, which
    // may hold what a page or a run left there) whose every entry is tracked stands for its files.
    AllTracked all_tracked;
    std::set<std::string> binds;
    for (const auto& file : files) {
        std::string bind = file;
        for (fs::path folder = fs::path(file).parent_path();
             folder.parent_path().native().size() > state_folder.size() &&
             all_tracked.holds_only_tracked(folder.native());
             folder = folder.parent_path())
            bind = folder.native();
        binds.insert(std::move(bind));
    }
    // A folder bound whole takes the files and folders below it with it.
    std::vector<std::string> out;
    for (const auto& bind : binds)
        if (out.empty() || !util::is_within(bind, out.back())) out.push_back(bind);
    return out;
}

}  // namespace orvik::sandbox
