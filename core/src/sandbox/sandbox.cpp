// The bwrap command line: what a confined command sees of the file system, in the order mounts stack.
#include "sandbox/sandbox.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "places/layout.hpp"
#include "places/sensitive_places.hpp"
#include "sandbox/git_places.hpp"
#include "sandbox/tracked_state.hpp"
#include "util/real_path.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

std::string normal(const fs::path& path) { return util::lexically_normal(path.native()); }

std::optional<std::string> real_path(const std::string& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return normal(real);
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> items) {
    to.insert(to.end(), items.begin(), items.end());
}

// The real paths one command line meets, each resolved once: the links of a PATH folder
// mostly lead to the same few files and trees.
class RealPathMemo {
public:
    std::optional<std::string> of(const std::string& path) {
        if (auto known = known_.find(path); known != known_.end()) return known->second;
        return known_.emplace(path, real_path(path)).first->second;
    }

    // Where the link `link` leads, read once, from the real path of the folder that holds it.
    std::optional<std::string> of_link(const fs::path& link, const std::string& folder_real) {
        std::error_code ec;
        const fs::path text = fs::read_symlink(link, ec);
        if (ec) return of(link.native());
        return of((text.is_absolute() ? text : fs::path(folder_real) / text).native());
    }

private:
    std::unordered_map<std::string, std::optional<std::string>> known_;
};

// The mounts in the order bwrap applies them: a later one lies over an earlier one.
class Mounts {
public:
    explicit Mounts(std::vector<std::string> homes) : homes_(std::move(homes)) {}

    std::vector<std::string> args;
    RealPathMemo real_paths;

    // A private, writable tmpfs of at most `bytes` over an existing folder.
    void tmpfs(const std::string& path, std::uint64_t bytes) {
        if (!path.starts_with('/') || path == "/" || !is_directory(path)) return;
        append(args, {"--size", std::to_string(bytes), "--tmpfs", path});
        layers_.push_back({path, false});
    }

    // An empty folder over one that is not hidden yet.
    void hide_folder(const std::string& path) {
        if (!is_hidden(path)) tmpfs(path, kHiddenBytes);
    }

    // A folder becomes empty and a file cannot be opened (a device on a nodev mount),
    // even inside what was bound back; nothing when it is not there or hidden already.
    void blank(const std::string& path) {
        if (!path.starts_with('/') || is_hidden(path)) return;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) return;
        if (fs::is_directory(status)) return tmpfs(path, kHiddenBytes);
        append(args, {"--ro-bind", "/dev/null", path});
        layers_.push_back({path, false});
    }

    // Bound back read-only, as written and as its real path, where something hidden covers it.
    void show(const std::string& path) {
        if (!path.starts_with('/')) return;
        show_one(normal(path));
        if (auto real = real_paths.of(path)) show_one(*real);
    }

    // show() for what the layout or the repository names: never a folder that is a home or holds one.
    void bind_back(const std::string& path) {
        if (!path.starts_with('/')) return;
        const std::string written = normal(path);
        const auto real = real_paths.of(path);
        if (holds_home(written) || (real && holds_home(*real))) return;
        show_one(written);
        if (real) show_one(*real);
    }

    bool is_hidden(const std::string& path) const {
        for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
            if (util::is_within(path, layer->path)) return !layer->shown;
        return false;
    }

    bool holds_home(const std::string& path) const {
        return std::any_of(homes_.begin(), homes_.end(),
                           [&](const std::string& home) { return util::is_within(home, path); });
    }

private:
    void show_one(const std::string& path) {
        if (!is_hidden(path)) return;
        append(args, {"--ro-bind-try", path, path});
        layers_.push_back({path, true});
    }

    struct Layer {
        std::string path;
        bool shown;
    };
    std::vector<Layer> layers_;
    std::vector<std::string> homes_;
};

bool is_within_any(const std::string& path, std::initializer_list<std::string_view> roots) {
    return std::any_of(roots.begin(), roots.end(), [&](std::string_view root) { return util::is_within(path, root); });
}

// A PATH folder and the trees its links lead into (a link to .../tool/bin/x brings .../tool;
// one into a home, or into a folder that holds one, brings that file alone). A folder
// inside the project is part of it: bound back where hidden, its links never followed.
void show_path_folder(Mounts& mounts, const std::string& folder, const std::string& root, const std::string& cwd) {
    const auto real = mounts.real_paths.of(folder);
    if (is_within_any(folder, {root, cwd}) || (real && is_within_any(*real, {root, cwd}))) {
        mounts.bind_back(folder);
        return;
    }
    if (!mounts.is_hidden(folder) && !(real && mounts.is_hidden(*real))) return;
    if (mounts.holds_home(folder) || (real && mounts.holds_home(*real))) return;
    mounts.bind_back(folder);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_symlink(ec)) continue;
        auto target = mounts.real_paths.of_link(entry.path(), real ? *real : folder);
        if (!target || !mounts.is_hidden(*target)) continue;
        fs::path tree = fs::path(*target).parent_path();
        if (tree.filename() == "bin" && tree.has_parent_path()) tree = tree.parent_path();
        mounts.bind_back(mounts.holds_home(tree.native()) ? *target : tree.native());
    }
}

void add_both(std::vector<std::string>& to, const std::string& path) {
    to.push_back(normal(path));
    if (auto real = real_path(path); real && *real != to.back()) to.push_back(*real);
}

// `<folder>/.orvik` for `path` and each folder above it.
void orvik_folders_above(std::vector<std::string>& out, const std::string& path) {
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        out.push_back(normal(places::project_state_dir(at)));
        if (at == at.root_path()) break;
    }
}

}  // namespace

HiddenPlaces hidden_places(const HiddenPlaceInputs& inputs) {
    // Which places are sensitive is the places decision's; this only says what it needs of the command.
    places::Site site;
    site.cwd = inputs.cwd;
    site.real_cwd = inputs.cwd;
    site.homes = inputs.homes;
    site.private_dirs = inputs.orvik_dirs;
    for (const auto& home : inputs.homes)
        if (home != "/") places::add_home_credential_files(site, home);
    if (inputs.xdg_config_home) site.credential_files.push_back(normal(*inputs.xdg_config_home + "/git/credentials"));
    const std::string root = inputs.project_root.empty() ? inputs.cwd : inputs.project_root;
    HiddenPlaces hidden;
    auto& out = hidden.last;
    for (auto& place : places::hidden_places_but_home_dot_entries(site, root)) {
        // A project's own .orvik holding the working folder stays, as below.
        if (fs::path(place).filename() == places::kProjectStateFolder &&
            (util::is_within(inputs.cwd, place) || util::is_within(root, place)))
            continue;
        out.push_back(std::move(place));
    }
    // orvik's own folders of every project the command can see: the main checkout's
    // too, from a sub-agent's worktree below it or a linked worktree elsewhere.
    std::vector<std::string> orvik;
    orvik_folders_above(orvik, inputs.cwd);
    orvik_folders_above(orvik, inputs.project_root);
    for (const auto& git : inputs.git_folders)
        if (git.ends_with("/.git")) orvik.push_back(normal(places::project_state_dir(fs::path(git).parent_path())));
    std::sort(orvik.begin(), orvik.end());
    orvik.erase(std::unique(orvik.begin(), orvik.end()), orvik.end());
    for (auto& folder : orvik)
        if (!util::is_within(inputs.cwd, folder) && !util::is_within(inputs.project_root, folder))
            out.push_back(std::move(folder));
    // What is laid last anyway (a credential file, the --config file) is left to that.
    for (auto& entry : places::home_dot_entries(site, root))
        if (std::find(out.begin(), out.end(), entry) == out.end()) hidden.home_dot_entries.push_back(std::move(entry));
    return hidden;
}

std::vector<std::string> confined_argv(const std::string& bwrap, const std::vector<std::string>& argv,
                                       const SandboxSite& site) {
    const auto command_site = places::command_env_site(site.cwd, site.env);
    const std::string cwd = normal(site.cwd);
    const std::string root = normal(site.project_root.empty() ? site.cwd : site.project_root);
    std::vector<std::string> homes = command_site.homes;
    for (const auto& home : places::people_homes()) add_both(homes, home);
    for (const char* folder : {"/home", "/root"}) homes.emplace_back(folder);

    Mounts mounts(homes);
    // Sources are read from the host's tree, so a folder hidden earlier can still be bound back.
    mounts.args = {bwrap, "--new-session", "--die-with-parent"};
    // No capabilities even as root, and a system-call filter (see syscall_filter.hpp).
    append(mounts.args, {"--cap-drop", "ALL", "--seccomp", std::to_string(kFilterDescriptor)});
    append(mounts.args, {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts"});
    append(mounts.args, {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
    // The kernel's settings stay as they are, root or not.
    append(mounts.args,
           {"--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"});
    // The user keyring is the host's: not even the names of its keys.
    append(mounts.args, {"--ro-bind-try", "/dev/null", "/proc/keys", "--ro-bind-try", "/dev/null", "/proc/key-users"});
    const auto tmp = env_variable(site.env, "TMPDIR");
    std::string tmpdir = tmp && tmp->starts_with('/') ? normal(*tmp) : std::string();
    if (!is_directory(tmpdir)) tmpdir.clear();
    // Writable scratch space that vanishes with the command; /run holds other programs' sockets.
    const bool own_tmpdir = !tmpdir.empty() && tmpdir != "/tmp";
    mounts.tmpfs("/run", kRunBytes);
    mounts.tmpfs("/tmp", own_tmpdir ? kTmpBytes : kTmpBytes + kTmpdirBytes);
    for (const auto& home : homes) mounts.hide_folder(home);
    // Laid before the project, so that a $TMPDIR that is the project or holds it never covers it.
    const bool tmpdir_in_project = own_tmpdir && tmpdir != root && util::is_within(tmpdir, root);
    if (own_tmpdir && !tmpdir_in_project) mounts.tmpfs(tmpdir, kTmpdirBytes);

    mounts.show(root);
    if (!util::is_within(cwd, root)) mounts.show(cwd);
    if (tmpdir_in_project) mounts.tmpfs(tmpdir, kTmpdirBytes);
    const auto xdg_config = env_variable(site.env, "XDG_CONFIG_HOME");
    const auto git = git_folders(site.cwd, site.project_trusted);
    HiddenPlaceInputs inputs{.homes = command_site.homes,
                             .orvik_dirs = command_site.private_dirs,
                             .xdg_config_home = xdg_config,
                             .project_root = root,
                             .cwd = cwd,
                             .git_folders = git};
    const auto hidden = hidden_places(inputs);
    // A project that is a home (or holds one) still keeps out the home's dot files.
    for (const auto& entry : hidden.home_dot_entries) mounts.blank(entry);

    if (auto path = env_variable(site.env, "PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const auto colon = std::min(rest.find(':'), rest.size());
            if (const std::string folder(rest.substr(0, colon)); folder.starts_with('/'))
                show_path_folder(mounts, normal(folder), root, cwd);
            if (colon == rest.size()) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The program orvik names by its path (a configured PowerShell) must be there to start.
    if (!argv.empty() && argv.front().starts_with('/')) mounts.bind_back(argv.front());
    // The person's git files, each file alone: the folders they lie in (the XDG git
    // folder with its credential store) stay out, and a missing file is not bound.
    for (const auto& place : git_configuration_places(site.env, root)) {
        std::error_code ec;
        if (fs::is_regular_file(place, ec)) mounts.bind_back(place);
    }
    // A project inside a larger work tree (a monorepo package) needs the whole tree, or git
    // stops at the bound project's mount. The git folder of a work tree that is or holds a
    // home stays out: it would show every file the home's repository tracks.
    if (!git.empty() && !mounts.holds_home(git.front()))
        for (const auto& folder : git) mounts.bind_back(folder);

    for (const auto& place : hidden.last) mounts.blank(place);
    // What the repository ships in the project's state comes back over its blank, and the other
    // hidden places are laid again over that.
    const auto is_state = [](const std::string& place) { return fs::path(place).filename() == places::kProjectStateFolder; };
    std::vector<std::string> states;  // a folder may be listed for the project and for the working folder
    for (const auto& place : hidden.last) {
        if (!is_state(place) || std::find(states.begin(), states.end(), place) != states.end()) continue;
        states.push_back(place);
        const auto tracked = tracked_state(place);
        for (const auto& bind : tracked.binds) mounts.show(bind);
        for (const auto& link : tracked.links)
            if (mounts.is_hidden(link.path)) append(mounts.args, {"--symlink", link.target, link.path});
    }
    for (const auto& place : hidden.last)
        if (!is_state(place)) mounts.blank(place);

    append(mounts.args, {"--chdir", cwd, "--"});
    mounts.args.insert(mounts.args.end(), argv.begin(), argv.end());
    return std::move(mounts.args);
}

}  // namespace orvik::sandbox
