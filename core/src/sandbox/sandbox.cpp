// The bwrap command line: what a confined command sees of the file system, in the order mounts stack.
#include "sandbox/sandbox.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include "places/layout.hpp"
#include "places/repository_folders.hpp"
#include "places/sensitive_places.hpp"
#include "platform/folders.hpp"
#include "platform/program_lookup.hpp"
#include "sandbox/git_places.hpp"
#include "sandbox/settings.hpp"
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

private:
    std::unordered_map<std::string, std::optional<std::string>> known_;
};

// The first folder of `path` (an absolute, normal path) that is a symbolic link; none without one.
std::optional<std::string> first_link(const std::string& path) {
    std::string at;
    for (std::size_t from = 1; from <= path.size();) {
        const std::size_t slash = std::min(path.find('/', from), path.size());
        at = path.substr(0, slash);
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0) return std::nullopt;
        if (S_ISLNK(info.st_mode)) return at;
        from = slash + 1;
    }
    return std::nullopt;
}

bool can_stat(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// A home's trees that hold what many programs keep: never bound whole.
constexpr std::string_view kHomeTrees[] = {".local", ".config", ".cache"};

bool holds_any(const std::vector<std::string>& folders, const std::string& path) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return util::is_within(folder, path); });
}

// Never bound back: a folder that is or holds a home, a home's .local, .config or .cache, or a temp folder.
bool is_kept(const places::SandboxView& view, const std::string& path) {
    if (holds_any(view.homes, path) || holds_any(view.temps, path)) return true;
    return std::any_of(view.homes.begin(), view.homes.end(), [&](const std::string& home) {
        return home != "/" && std::any_of(std::begin(kHomeTrees), std::end(kHomeTrees), [&](std::string_view tree) {
                   return util::is_within(home + "/" + std::string(tree), path);
               });
    });
}

// The mounts in the order bwrap applies them: a later one lies over an earlier one.
// Every destination is a real path; the written form is added only where its
// link is not in the new root (under a hidden folder).
class Mounts {
public:
    explicit Mounts(const places::SandboxView& view) : view_(view) {}

    std::vector<std::string> args;
    RealPathMemo real_paths;

    // A private folder the fixed part of the line lays (/dev/shm).
    void laid_private(const std::string& path) { layers_.push_back({path, false}); }

    // A private, writable tmpfs of at most `bytes` over an existing folder, by its real path.
    void tmpfs(const std::string& path, std::uint64_t bytes) {
        if (!path.starts_with('/') || path == "/" || !is_directory(path)) return;
        const std::string real = real_paths.of(path).value_or(normal(path));
        if (real == "/") return;
        append(args, {"--size", std::to_string(bytes), "--tmpfs", real});
        layers_.push_back({real, false});
    }

    // An empty folder over one that is not hidden yet.
    void hide_folder(const std::string& path) {
        const auto real = real_paths.of(path);
        if (!is_hidden(path) && !(real && is_hidden(*real))) tmpfs(path, kHiddenBytes);
    }

    // A folder becomes empty and a file cannot be opened (a device on a nodev mount),
    // even inside what was bound back; nothing when it is not there or hidden already.
    void blank(const std::string& path) {
        if (!path.starts_with('/')) return;
        const std::string written = normal(path);
        const auto real = real_paths.of(written);
        if (!real) return;
        blank_one(*real);
        if (written != *real && !is_link_visible(written)) blank_one(written);
    }

    // Bound back read-only where something hidden covers it.
    void show(const std::string& path) {
        if (!path.starts_with('/')) return;
        const std::string written = normal(path);
        const auto real = real_paths.of(written);
        if (!real) return;
        show_one(*real);
        if (written != *real && !is_link_visible(written)) show_one(written);
    }

    // show() for what the layout or the repository names: never a folder that is a
    // home, a home's ~/.local, ~/.config or ~/.cache, or a shared temp folder, or
    // holds one; false when refused.
    bool bind_back(const std::string& path) {
        if (!path.starts_with('/')) return false;
        const std::string written = normal(path);
        const auto real = real_paths.of(path);
        if (is_kept(written) || (real && is_kept(*real))) return false;
        show(written);
        return true;
    }

    // A writable bind of an existing folder by its real path, laid after everything
    // else; why not, when refused: a folder that is or holds a home, a temp folder or
    // a hidden place (laid or listed), or lies hidden, would bring back what is kept out.
    std::optional<std::string> bind_writable(const fs::path& path, const HiddenPlaces& hidden) {
        const std::string written = normal(path);
        const auto real = real_paths.of(written);
        if (!path.is_absolute() || !real || !is_directory(*real)) return "it is not a folder";
        if (is_kept(written) || is_kept(*real)) return "it is or holds a home or a temp folder";
        const std::array<std::string, 2> forms{written, *real};
        const auto meets = [&](const std::string& place) {
            return std::any_of(forms.begin(), forms.end(), [&](const std::string& at) {
                return util::is_within(at, place) || util::is_within(place, at);
            });
        };
        const bool holds_hidden_layer = std::any_of(layers_.begin(), layers_.end(), [&](const Layer& layer) {
            return !layer.shown && util::is_within(layer.path, *real);
        });
        if (is_hidden(*real) || holds_hidden_layer || std::any_of(hidden.last.begin(), hidden.last.end(), meets) ||
            std::any_of(hidden.home_dot_entries.begin(), hidden.home_dot_entries.end(), meets))
            return "it is or holds a hidden place";
        append(args, {"--bind", *real, *real});
        layers_.push_back({*real, true});
        return std::nullopt;
    }

    // A link at `name` in a private folder, leading to `target`.
    void link(const std::string& target, const std::string& name) {
        append(args, {"--symlink", target, name});
        layers_.push_back({name, true});
    }

    bool is_hidden(const std::string& path) const {
        for (auto layer = layers_.rbegin(); layer != layers_.rend(); ++layer)
            if (util::is_within(path, layer->path)) return !layer->shown;
        return false;
    }

    // Whether a mount of this command line lies over `path` (hidden or bound back since).
    bool is_laid_over(const std::string& path) const {
        return std::any_of(layers_.begin(), layers_.end(),
                           [&](const Layer& layer) { return util::is_within(path, layer.path); });
    }

    bool holds_home(const std::string& path) const { return holds_any(view_.homes, path); }
    // Whether `path` is a home's `tree` (`.local`), and whether it lies in one.
    bool is_home_tree(const std::string& path, std::string_view tree) const {
        return std::any_of(view_.homes.begin(), view_.homes.end(), [&](const std::string& home) {
            return home != "/" && path == home + "/" + std::string(tree);
        });
    }
    bool is_in_home_tree(const std::string& path, std::string_view tree) const {
        return std::any_of(view_.homes.begin(), view_.homes.end(), [&](const std::string& home) {
            return home != "/" && util::is_within(path, home + "/" + std::string(tree));
        });
    }
    bool is_kept(const std::string& path) const { return sandbox::is_kept(view_, path); }
    // Inside a shared temp folder and not in a person's home there (a home is theirs alone).
    bool is_in_temp(const std::string& path) const {
        const auto within = [&](const std::string& folder) { return folder != "/" && util::is_within(path, folder); };
        return std::any_of(view_.temps.begin(), view_.temps.end(), within) &&
               std::none_of(view_.homes.begin(), view_.homes.end(), within);
    }

private:
    // Whether the link on the way to `written` is in the new root, leading on by itself.
    bool is_link_visible(const std::string& written) const {
        const auto link = first_link(written);
        return !link || !is_hidden(*link);
    }

    void show_one(const std::string& path) {
        // A folder orvik cannot stat would fail bwrap (only a missing source is forgiven).
        if (!is_hidden(path) || !can_stat(path)) return;
        append(args, {"--ro-bind-try", path, path});
        layers_.push_back({path, true});
    }

    void blank_one(const std::string& path) {
        if (is_hidden(path)) return;
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) return;
        if (fs::is_directory(status)) {
            append(args, {"--size", std::to_string(kHiddenBytes), "--tmpfs", path});
        } else {
            append(args, {"--ro-bind", "/dev/null", path});
        }
        layers_.push_back({path, false});
    }

    struct Layer {
        std::string path;
        bool shown;
    };
    std::vector<Layer> layers_;
    const places::SandboxView& view_;
};

bool is_within_any(const std::string& path, std::initializer_list<std::string_view> roots) {
    return std::any_of(roots.begin(), roots.end(), [&](std::string_view root) { return util::is_within(path, root); });
}

// Homebrew on Linux: its programs need the prefix's lib/ and opt/ beside bin/.
constexpr std::string_view kHomebrewPrefix = "/home/linuxbrew/.linuxbrew";

// Whether `path` is, holds or lies in one of the places the sandbox hides last or early.
bool meets_hidden_place(const std::string& path, const HiddenPlaces& hidden) {
    const auto meets = [&](const std::string& place) {
        return util::is_within(place, path) || util::is_within(path, place);
    };
    return std::any_of(hidden.last.begin(), hidden.last.end(), meets) ||
           std::any_of(hidden.home_dot_entries.begin(), hidden.home_dot_entries.end(), meets);
}

// A prefix's bin/ came back: its programs load from lib/, lib64/, libexec/ and share/ beside it
// (an RPATH, conda's $ORIGIN/../lib). None for a prefix that is or holds a home, lies in a
// home's .config or .cache, or holds a hidden place; of a home's .local (a --prefix=$HOME/.local
// build) not share/, which holds keyrings and histories. A tree that meets a hidden place stays out.
void show_prefix(Mounts& mounts, const std::string& bin, const HiddenPlaces& hidden) {
    const std::string prefix = fs::path(bin).parent_path().native();
    if (prefix == "/" || mounts.holds_home(prefix) || mounts.is_in_home_tree(prefix, ".config") ||
        mounts.is_in_home_tree(prefix, ".cache"))
        return;
    const bool local = mounts.is_home_tree(prefix, ".local");
    if (!local && meets_hidden_place(prefix, hidden)) return;
    for (const std::string_view name : {"lib", "lib64", "libexec", "share"}) {
        if (local && name == "share") continue;
        const std::string tree = prefix + "/" + std::string(name);
        if (is_directory(tree) && !meets_hidden_place(tree, hidden)) mounts.bind_back(tree);
    }
}

// A `bin` folder comes back whole, with its prefix's libraries; false when refused or not a `bin`.
bool show_bin(Mounts& mounts, const std::string& folder, const HiddenPlaces& hidden) {
    if (fs::path(folder).filename() != "bin" || !mounts.bind_back(folder)) return false;
    show_prefix(mounts, folder, hidden);
    return true;
}

bool is_symlink(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// Links deeper than this are a loop; the kernel gives up at 40.
constexpr int kLinkSteps = 40;

// A link of a PATH folder (whose real path is `folder_real`), followed to its end one step at a
// time, each step by the same rule: where the step lies hidden, the `bin` folder it is in comes
// back whole, else the link itself is laid (or the file at the end bound), so the chain leads on
// inside as outside. A step into a shared temp folder ends it, bringing nothing.
void show_link_chain(Mounts& mounts, std::string link, std::string folder_real, const HiddenPlaces& hidden) {
    for (int step = 0; step < kLinkSteps; ++step) {
        std::error_code ec;
        const fs::path text = fs::read_symlink(link, ec);
        if (ec) return;
        const fs::path next(normal(text.is_absolute() ? text : fs::path(folder_real) / text));
        const auto next_folder = mounts.real_paths.of(next.parent_path().native());
        if (!next_folder) return;
        const std::string at = normal(fs::path(*next_folder) / next.filename());
        if (mounts.is_in_temp(at)) return;
        if (util::is_within(at, kHomebrewPrefix)) {
            mounts.bind_back(std::string(kHomebrewPrefix));
            return;
        }
        const bool leads_on = is_symlink(at);
        if (mounts.is_hidden(at) && !show_bin(mounts, *next_folder, hidden)) {
            if (!leads_on) {
                mounts.bind_back(at);
            } else if (const auto onward = fs::read_symlink(at, ec); !ec) {
                mounts.link(onward.native(), at);
            }
        }
        if (!leads_on) return;
        link = at;
        folder_real = *next_folder;
    }
}

// What a PATH folder brings besides itself, the least its programs need: a
// folder named `shims` its parent (pyenv, asdf, rbenv, mise), a `bin` folder its
// prefix's libraries (show_prefix), each link its chain (show_link_chain);
// Homebrew's whole prefix for anything in it. A link into a shared temp
// folder brings nothing. A folder inside the project is part of it: bound
// back where hidden, its links never followed. A folder that cannot be
// stat'ed stays on PATH only, failing there as it does outside.
void show_path_folder(Mounts& mounts, const std::string& folder, const std::string& root, const std::string& cwd,
                      const HiddenPlaces& hidden) {
    const auto real = mounts.real_paths.of(folder);
    if (!real) return;
    if (is_within_any(folder, {root, cwd}) || is_within_any(*real, {root, cwd})) {
        mounts.bind_back(folder);
        return;
    }
    // NixOS keeps its PATH under /run, which is private: a link there to the real folder, nothing of the host's /run.
    if (util::is_within(folder, "/run") && !util::is_within(*real, "/run")) {
        if (mounts.is_hidden(folder)) mounts.link(*real, folder);
        if (*real != folder) show_path_folder(mounts, *real, root, cwd, hidden);
        return;
    }
    if (*real != folder && mounts.is_in_temp(*real)) return;
    // A folder no private or hidden folder covers is there as on the host, its links' targets too.
    if (!mounts.is_laid_over(folder) && !mounts.is_laid_over(*real)) return;
    if (util::is_within(*real, kHomebrewPrefix)) {
        mounts.bind_back(std::string(kHomebrewPrefix));
        return;
    }
    if (!mounts.bind_back(folder)) return;
    if (fs::path(*real).filename() == "shims") mounts.bind_back(fs::path(*real).parent_path().native());
    if (fs::path(*real).filename() == "bin") show_prefix(mounts, *real, hidden);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_symlink(ec)) show_link_chain(mounts, entry.path().native(), *real, hidden);
}

void add_both(std::vector<std::string>& to, const std::string& path) {
    to.push_back(normal(path));
    if (auto real = real_path(path); real && *real != to.back()) to.push_back(*real);
}

// Whether the repository's common folder is the `.git` of a work tree that is or holds a home.
bool is_home_repository(const std::vector<std::string>& homes, const std::vector<std::string>& git) {
    return std::any_of(git.begin() + 1, git.end(), [&](const std::string& folder) {
        const fs::path path(folder);
        return path.filename() == ".git" && holds_any(homes, path.parent_path().native());
    });
}

// The view of a command at `site`, whose places site (homes, orvik's folders) is `command_site`.
places::SandboxView view_of(const SandboxSite& site, const places::Site& command_site) {
    places::SandboxView view;
    view.cwd = normal(site.cwd);
    view.root = normal(site.project_root.empty() ? site.cwd : site.project_root);
    // The machine's folders and their real paths are looked up once per process: each command's
    // analysis makes a view too.
    static const std::vector<std::string> people = [] {
        std::vector<std::string> out;
        for (const auto& home : places::people_homes()) add_both(out, home);
        for (const char* folder : {"/home", "/root"}) out.emplace_back(folder);
        return out;
    }();
    static const std::vector<std::string> shared = platform::shared_temp_folders(std::nullopt);
    // Nothing is bound back from them, as from a home.
    static const std::vector<std::string> shared_and_run = [] {
        auto out = shared;
        add_both(out, "/run");
        return out;
    }();
    static const std::vector<std::string> laid = [] {
        std::vector<std::string> out;
        for (const char* folder : {"/run", "/tmp", "/dev/shm"}) add_both(out, folder);
        return out;
    }();
    view.homes = command_site.homes;
    view.homes.insert(view.homes.end(), people.begin(), people.end());
    const auto tmp = env_variable(site.env, "TMPDIR");
    std::string tmpdir = tmp && tmp->starts_with('/') ? normal(*tmp) : std::string();
    if (!is_directory(tmpdir) || tmpdir == "/tmp") tmpdir.clear();
    auto shared_here = shared;
    if (!tmpdir.empty()) add_both(shared_here, tmpdir);
    view.git = git_folders(site.cwd, site.project_trusted, shared_here);
    // A $TMPDIR inside the project's work tree (a monorepo's) is laid again after the binds.
    const std::string& work_tree = view.git.empty() ? view.root : view.git.front();
    view.tmpdir = tmpdir;
    view.tmpdir_in_tree = !tmpdir.empty() && tmpdir != view.root &&
                          (util::is_within(tmpdir, view.root) || util::is_within(tmpdir, work_tree));
    view.temps = shared_and_run;
    if (!tmpdir.empty() && !view.tmpdir_in_tree) add_both(view.temps, tmpdir);
    view.private_folders = laid;
    if (!tmpdir.empty()) add_both(view.private_folders, tmpdir);
    // The git folders of a work tree that is or holds a home, or of a linked worktree of the
    // home's repository, stay out: they would show every file the home's repository tracks.
    view.binds_git =
        !view.git.empty() && !holds_any(view.homes, view.git.front()) && !is_home_repository(view.homes, view.git);
    // The project is the repository around the root, so that a command started in a subfolder
    // reads the rest of it (`cat ../README`) as the analysis judged it.
    add_both(view.project, view.root);
    add_both(view.project, view.cwd);
    for (const auto& folder : places::session_repository_folders(view.root, view.homes))
        if (!is_kept(view, folder)) add_both(view.project, folder);
    for (const auto& folder : view.project) add_both(view.bound, folder);
    if (view.binds_git)
        for (const auto& folder : view.git)
            if (!is_kept(view, folder)) add_both(view.bound, folder);
    return view;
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

places::SandboxView sandbox_view(const SandboxSite& site) {
    return view_of(site, places::command_env_site(site.cwd, site.env));
}

places::SandboxView sandbox_view(const SandboxSite& site, const places::Site& command_site) {
    return view_of(site, command_site);
}

std::expected<std::vector<std::string>, std::string> confined_argv(const std::string& bwrap,
                                                                   const std::vector<std::string>& argv,
                                                                   const SandboxSite& site) {
    const auto command_site = places::command_env_site(site.cwd, site.env);
    const auto view = view_of(site, command_site);
    const std::string& cwd = view.cwd;
    const std::string& root = view.root;
    Mounts mounts(view);
    // Sources are read from the host's tree, so a folder hidden earlier can still be bound back.
    mounts.args = {bwrap, "--new-session", "--die-with-parent"};
    // No capabilities even as root, and a system-call filter (see syscall_filter.hpp).
    append(mounts.args, {"--cap-drop", "ALL", "--seccomp", std::to_string(kFilterDescriptor)});
    append(mounts.args, {"--json-status-fd", std::to_string(kStatusDescriptor)});
    append(mounts.args, {"--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts"});
    append(mounts.args, {"--ro-bind", "/", "/", "--dev", "/dev"});
    // Shared memory as bounded as the private folders, and no other device made.
    append(mounts.args, {"--perms", "1777", "--size", std::to_string(kShmBytes), "--tmpfs", "/dev/shm"});
    mounts.laid_private("/dev/shm");
    append(mounts.args, {"--remount-ro", "/dev", "--proc", "/proc"});
    // The kernel's settings stay as they are, root or not.
    append(mounts.args,
           {"--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger"});
    // The user keyring is the host's: not even the names of its keys.
    append(mounts.args, {"--ro-bind-try", "/dev/null", "/proc/keys", "--ro-bind-try", "/dev/null", "/proc/key-users"});
    // Writable scratch space that vanishes with the command; /run holds other programs' sockets.
    mounts.tmpfs("/run", kRunBytes);
    mounts.tmpfs("/tmp", view.tmpdir.empty() ? kTmpBytes + kTmpdirBytes : kTmpBytes);
    for (const auto& home : view.homes) mounts.hide_folder(home);
    // Laid before the project, so that a $TMPDIR that is the project or holds it never covers it.
    if (!view.tmpdir.empty() && !view.tmpdir_in_tree) mounts.tmpfs(view.tmpdir, kTmpdirBytes);

    for (const auto& folder : view.project) mounts.show(folder);
    const auto xdg_config = env_variable(site.env, "XDG_CONFIG_HOME");
    HiddenPlaceInputs inputs{.homes = command_site.homes,
                             .orvik_dirs = command_site.private_dirs,
                             .xdg_config_home = xdg_config,
                             .project_root = root,
                             .cwd = cwd,
                             .git_folders = view.git};
    const auto hidden = hidden_places(inputs);
    // A project that is a home (or holds one) still keeps out the home's dot files.
    for (const auto& entry : hidden.home_dot_entries) mounts.blank(entry);

    if (auto path = env_variable(site.env, "PATH"))
        for (const auto folder : platform::search_folders(*path))
            show_path_folder(mounts, normal(std::string(folder)), root, cwd, hidden);
    // The program orvik names by its path (a configured PowerShell) must be there to start.
    if (!argv.empty() && argv.front().starts_with('/')) mounts.bind_back(argv.front());
    // The person's git files, each file alone: the folders they lie in (the XDG git
    // folder with its credential store) stay out, and a missing file is not bound.
    for (const auto& place : git_configuration_places(site.env, root)) {
        std::error_code ec;
        if (fs::is_regular_file(place, ec)) mounts.bind_back(place);
    }
    // A project inside a larger work tree (a monorepo package) needs the whole tree, or git
    // stops at the bound project's mount.
    if (view.binds_git)
        for (const auto& folder : view.git) mounts.bind_back(folder);
    if (view.tmpdir_in_tree) mounts.tmpfs(view.tmpdir, kTmpdirBytes);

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
    for (const auto& folder : site.writable)
        if (auto refused = mounts.bind_writable(folder, hidden))
            return std::unexpected(fmt::format("the sandbox does not make {} writable: {}", folder.native(), *refused));

    append(mounts.args, {"--chdir", cwd, "--"});
    mounts.args.insert(mounts.args.end(), argv.begin(), argv.end());
    return std::move(mounts.args);
}

}  // namespace orvik::sandbox
