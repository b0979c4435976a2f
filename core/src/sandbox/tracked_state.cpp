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

// One walk of a state folder's plugins, skills and agents that never follows a link: the tracked
// regular files it meets are where the index names them, and a folder whose every entry is one
// (or such a folder) holds only tracked entries.
class StateWalk {
public:
    explicit StateWalk(const places::TrackedFiles& tracked) : tracked_(tracked) {}

    // `real` is the folder on disk, `relative` its path from the work tree, `out` where the command sees it.
    bool visit(const fs::path& real, const std::string& relative, const std::string& out) {
        bool only = true;
        std::error_code ec;
        for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().native();
            const std::string entry = relative + "/" + name;
            // The listing's own file types: no call per entry.
            const bool link = it->is_symlink(ec);
            if (ec) break;
            if (link) {
                only = false;
                std::error_code read_ec;
                if (tracked_.tracks_link(entry))
                    if (auto target = fs::read_symlink(it->path(), read_ec); !read_ec && !target.empty())
                        links.push_back({target.native(), out + "/" + name});
            } else if (it->is_directory(ec) && tracked_.holds_tracked(entry)) {
                only = visit(it->path(), entry, out + "/" + name) && only;
            } else if (it->is_regular_file(ec) && tracked_.tracks(entry)) {
                files.push_back(out + "/" + name);
            } else {
                only = false;
            }
        }
        if (ec) only = false;
        only_tracked.emplace(out, only);
        return only;
    }

    std::vector<std::string> files;
    std::vector<TrackedLink> links;
    std::map<std::string, bool> only_tracked;  // by the folder's path as the command sees it

private:
    const places::TrackedFiles& tracked_;
};

}  // namespace

TrackedState tracked_state(const std::string& state_folder) {
    std::error_code ec;
    const fs::path real_state = fs::canonical(state_folder, ec);
    if (ec) return {};
    const auto work_tree = places::state_work_tree(state_folder);
    if (!work_tree) return {};
    const std::string relative = fs::path(real_state).lexically_relative(*work_tree).native();
    if (relative.empty() || relative.starts_with("..")) return {};
    const auto tracked = places::TrackedFiles::of(*work_tree);
    if (!tracked->holds_tracked(relative)) return {};

    StateWalk walk(*tracked);
    for (const auto folder : places::kTrackedStateFolders) {
        const std::string name(folder);
        const auto status = fs::symlink_status(real_state / name, ec);
        if (!ec && fs::is_directory(status) && tracked->holds_tracked(relative + "/" + name))
            walk.visit(real_state / name, relative + "/" + name, state_folder + "/" + name);
    }
    if (walk.files.size() <= kTrackedFileBinds) return {std::move(walk.files), std::move(walk.links)};

    // The outermost folder below the state folder's own folders (plugins, skills, agents, which
    // orvik and the runs write into) whose every entry is tracked stands for its files.
    std::set<std::string> binds;
    for (const auto& file : walk.files) {
        std::string_view bind = file;
        for (std::string_view folder = bind.substr(0, bind.rfind('/'));
             folder.rfind('/') > state_folder.size() && walk.only_tracked[std::string(folder)];
             folder = folder.substr(0, folder.rfind('/')))
            bind = folder;
        binds.emplace(bind);
    }
    // A folder bound whole takes the files and folders below it with it.
    std::vector<std::string> out;
    for (const auto& bind : binds)
        if (out.empty() || !util::is_within(bind, out.back())) out.push_back(bind);
    return {std::move(out), std::move(walk.links)};
}

}  // namespace orvik::sandbox
