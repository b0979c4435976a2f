// The bwrap command line: what a confined command sees of the file system, in the order mounts stack.
#include "sandbox/sandbox.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "bash_security/path_reach.hpp"
#include "sandbox/git_places.hpp"
#include "util/real_path.hpp"

namespace orvik::sandbox {

namespace fs = std::filesystem;

namespace {

std::string normal(const fs::path& path) {
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return text;
}


std::optional<std::string> real_path(const std::string& path) {
    std::error_code ec;
    auto real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return normal(real);
}


// The mounts in the order bwrap applies them: a later one lies over an earlier one.
class Mounts {
public:
    std::vector<std::string> args;

    // An empty private tmpfs over an existing folder.
    void hide_folder(const std::string& path) {
        if (path.empty() || path == "/" || !path.starts_with('/')) return;
        std::error_code ec;
        if (!fs::is_directory(path, ec) || is_hidden(path)) return;
        args.insert(args.end(), {"--tmpfs", path});
        hidden_.push_back(path);
    }

    // A folder becomes empty and a file cannot be opened (a device on a nodev mount), even
    // inside what was bound back; nothing when it is not there.
    void blank(const std::string& path) {
        if (!is_visible(path)) return;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) return;
        if (fs::is_directory(status))
            args.insert(args.end(), {"--tmpfs", path});
        else
            args.insert(args.end(), {"--ro-bind", "/dev/null", path});
    }

    // Bound back read-only, as written and as its real path, where a hidden folder covers it.
    void show(const std::string& path) {
        if (!path.starts_with('/')) return;
        show_one(normal(path));
        if (auto real = real_path(path)) show_one(*real);
    }

    bool is_hidden(const std::string& path) const {
        return std::any_of(hidden_.begin(), hidden_.end(),
                           [&](const std::string& root) { return util::is_within(path, root); });
    }

private:
    // Outside every hidden folder, or inside one bound back.
    bool is_visible(const std::string& path) const {
        return !is_hidden(path) || is_shown(path);
    }

    bool is_shown(const std::string& path) const {
        return std::any_of(shown_.begin(), shown_.end(),
                           [&](const std::string& shown) { return util::is_within(path, shown); });
    }

    void show_one(const std::string& path) {
        if (!is_hidden(path) || is_shown(path)) return;
        args.insert(args.end(), {"--ro-bind-try", path, path});
        shown_.push_back(path);
    }

    std::vector<std::string> hidden_;
    std::vector<std::string> shown_;
};

// A PATH folder under a hidden folder, and the trees its links lead into
// (a link to .../tool/bin/x brings .../tool).
void show_path_folder(Mounts& mounts, const std::string& folder) {
    std::error_code ec;
    const auto real = real_path(folder);
    if (!mounts.is_hidden(normal(folder)) && !(real && mounts.is_hidden(*real))) return;
    mounts.show(folder);
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_symlink(ec)) continue;
        auto target = real_path(entry.path().native());
        if (!target || !mounts.is_hidden(*target)) continue;
        fs::path tree = fs::path(*target).parent_path();
        if (tree.filename() == "bin" && tree.has_parent_path()) tree = tree.parent_path();
        mounts.show(tree.native());
    }
}

}  // namespace

std::vector<std::string> confined_argv(const std::string& bwrap, const std::vector<std::string>& argv,
                                       const SandboxSite& site) {
    const auto command_site = bash_security::command_site(site.cwd, site.env);
    const std::string cwd = normal(site.cwd);
    const std::string root = normal(site.project_root.empty() ? site.cwd : site.project_root);

    Mounts mounts;
    // Sources are read from the host's tree, so a folder hidden earlier can still be bound back.
    mounts.args = {bwrap,         "--new-session", "--die-with-parent", "--unshare-pid", "--unshare-net",
                   "--ro-bind",   "/",             "/",                 "--dev",         "/dev",
                   "--proc",      "/proc"};
    // Writable scratch space that vanishes with the command; /run holds other programs' sockets.
    for (const char* scratch : {"/tmp", "/run"}) mounts.hide_folder(scratch);
    const auto tmp = env_variable(site.env, "TMPDIR");
    const std::string tmpdir = tmp && tmp->starts_with('/') ? normal(*tmp) : std::string();
    if (!tmpdir.empty() && !util::is_within(tmpdir, root)) mounts.hide_folder(tmpdir);
    for (const char* homes : {"/home", "/root"}) mounts.hide_folder(homes);
    for (const auto& home : bash_security::people_homes()) mounts.hide_folder(normal(home));
    for (const auto& home : command_site.homes) mounts.hide_folder(home);

    mounts.show(root);
    if (!util::is_within(cwd, root)) mounts.show(cwd);
    if (std::error_code ec; !tmpdir.empty() && util::is_within(tmpdir, root) && fs::is_directory(tmpdir, ec))
        mounts.args.insert(mounts.args.end(), {"--tmpfs", tmpdir});
    // A project that is a home (or holds one) still keeps out the home's dot files.
    for (const auto& home : command_site.homes) {
        if (!util::is_within(home, root)) continue;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home, ec))
            if (entry.path().filename().native().starts_with('.')) mounts.blank(entry.path().native());
    }

    if (auto path = env_variable(site.env, "PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const auto colon = std::min(rest.find(':'), rest.size());
            if (const std::string folder(rest.substr(0, colon)); folder.starts_with('/'))
                show_path_folder(mounts, normal(folder));
            if (colon == rest.size()) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The program orvik names by its path (a configured PowerShell) must be there to start.
    if (!argv.empty() && argv.front().starts_with('/')) mounts.show(argv.front());
    for (const auto& place : git_configuration_places(site.env, root)) mounts.show(place);
    // A project inside a larger work tree (a monorepo package) needs the whole tree, or git
    // stops at the bound project's mount; a work tree that holds a home stays hidden.
    const auto git = git_folders(site.cwd, site.project_trusted);
    for (std::size_t i = 0; i < git.size(); ++i) {
        const bool holds_home = std::any_of(command_site.homes.begin(), command_site.homes.end(),
                                            [&](const std::string& home) { return util::is_within(home, git[i]); });
        if (i > 0 || !holds_home) mounts.show(git[i]);
    }

    for (const auto& dir : command_site.private_dirs) mounts.blank(dir);
    mounts.blank(root + "/.orvik");
    mounts.blank(cwd + "/.orvik/browser");
    for (auto place : bash_security::credential_places()) mounts.blank(std::string(place));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/etc/ssh", ec)) {
        const std::string name = entry.path().filename().native();
        if (name.starts_with("ssh_host_") && name.ends_with("_key")) mounts.blank(entry.path().native());
    }

    mounts.args.insert(mounts.args.end(), {"--chdir", cwd, "--"});
    mounts.args.insert(mounts.args.end(), argv.begin(), argv.end());
    return std::move(mounts.args);
}

}  // namespace orvik::sandbox
