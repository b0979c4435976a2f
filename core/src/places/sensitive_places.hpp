// Where a reader stands and the places that hold the person's secrets: orvik's own user folders,
// the configuration file in use, the system's credential files, the toolchains' credential files
// and the home's secrets, /proc, /sys and /dev, and the homes by where the project lies.
// What each reader may see of them is places::exposure (exposure.hpp).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "places/sandbox_view.hpp"
#include "util/real_path.hpp"

namespace orvik::places {

// Where a reader stands: the project its paths are judged against and the
// places that are sensitive from there. Paths are absolute, normalised texts.
struct Site {
    std::string cwd;       // the working directory (the project the file tools keep to)
    std::string real_cwd;  // its real path
    // The user's home folders, orvik's own user folders with the configuration
    // file in use, and the toolchains' credential files: each as written and as its real path.
    std::vector<std::string> homes;
    std::vector<std::string> private_dirs;
    std::vector<std::string> credential_files;
    // The folders the sandbox lays private ones over: the fixed ones, and $TMPDIR
    // as written and as its real path.
    std::vector<std::string> temp_trees = {"/tmp", "/run", "/dev/shm"};
    std::vector<std::string> tmpdirs;
    // Beside the working folder, what the sandbox binds back over an emptied temp
    // folder: the project and its git folders. Only needed where the project lies in one.
    std::vector<std::string> project_folders;
    // For a command's site: what the sandbox shows it, which then alone decides what the
    // sandbox empties (the temp fields above go unused) and what it hides beside the homes.
    std::optional<SandboxView> sandbox;
};

// The home's state folder, hidden less the one folder kept (Nix's profile).
inline constexpr std::string_view kHomeStateFolder = ".local/state";
inline constexpr std::string_view kHomeStateKept = "nix";

// The homes of a reader whose "~" is `home`: it, this process's HOME, the account's home and,
// for root, every person's home, each as written and by real path. Every site and every
// program lookup orvik makes takes its homes from here.
std::vector<std::string> homes_of(std::optional<std::string_view> home);
// The site of `cwd` for a reader whose "~" is `home` and whose
// $XDG_CONFIG_HOME is `config_home` (empty: unset). This process's HOME, the
// account's home and, for root, every person's home count as homes too;
// orvik's folders come from this process's environment, where orvik found them.
Site make_site(const std::filesystem::path& cwd, std::optional<std::string_view> home,
               std::optional<std::string_view> config_home);
// Adds the toolchains' credential files and the home's secrets (keyrings, shell histories,
// GnuPG) below `home` to the site.
void add_home_credential_files(Site& site, std::string_view home);
// The site of `cwd` for a command that starts with `env`: its HOME ("~"), XDG_CONFIG_HOME and
// TMPDIR (an unset or empty one counts as not there). The one builder of a reader's site:
// the others, the analysis' command_site among them, are built on it.
Site command_env_site(const std::filesystem::path& cwd, const std::map<std::string, std::string>& env);
// command_env_site for this process's environment.
Site process_site(const std::filesystem::path& cwd);

// The configuration file orvik runs with when it is not the default one
// (`--config`): sensitive wherever it lies, in the project too. Set once at start-up.
void set_config_file(const std::filesystem::path& path);

// `path` (absolute, normalised) is a sensitive place or lies in one: the file tools ask there.
bool is_sensitive(std::string_view path, const Site& site);
// A sensitive place lies below `path` (a tree read there would reach it).
bool holds_sensitive(std::string_view path, const Site& site);
// `path` (absolute) or, for a tree, anything below it reaches a sensitive
// place, as written or where its links lead; a path the resolver cannot follow counts.
bool reaches_sensitive(std::string_view path, bool tree, const Site& site, util::RealPaths& real_paths);

// Judges the many paths a walk of the site's working directory meets: as
// is_sensitive, cheap when no sensitive place lies inside the working directory.
class TreeFilter {
public:
    explicit TreeFilter(Site site);
    // `real` is a real, normalised path inside the working directory.
    bool leaves_out(std::string_view real) const;

private:
    Site site_;
    bool all_ = false;    // the working directory is itself sensitive
    bool holds_ = false;  // a sensitive place lies inside it
};

// What the sandbox hides for a command run at `site` in the project
// `project_root`: orvik's user folders and the configuration file, the
// credential places, the toolchains' credential files and the home's secrets
// (the entries of its state folder but Nix's), the SSH host keys,
// the home's dot files where the project is a home or holds one, and the
// project's (and the working directory's) `.orvik`. The homes themselves
// and /proc, /sys and /dev are the sandbox's own rules.
std::vector<std::string> hidden_places(const Site& site, std::string_view project_root);
// `path` (real, normalised) lies in a place the sandbox hides wherever the
// project lies: orvik's user folders and the configuration file, the
// credential places and files, the home's secrets, the SSH host keys, and any
// `.orvik` but its tracked files. A git folder there is out of a confined command's reach.
bool is_hidden_place(std::string_view path, const Site& site);
// hidden_places() in its two parts, for a reader that lays them at different times: the dot
// entries of each home that the project is or holds (one listing of the home), and the rest.
std::vector<std::string> home_dot_entries(const Site& site, std::string_view project_root);
std::vector<std::string> hidden_places_but_home_dot_entries(const Site& site, std::string_view project_root);

// An SSH host key, and a Kerberos ticket cache (known by its name, wherever it lies).
bool is_host_key(std::string_view path);
bool is_ticket_cache(std::string_view path);

// /dev/null, /dev/zero and the standard streams: in /dev, yet nothing to keep out.
bool is_harmless_device(std::string_view path);

// The files and folders that hold the system's passwords, keys and secrets.
std::span<const std::string_view> credential_places();
// /proc, /sys and /dev.
std::span<const std::string_view> system_trees();
// The home folders of the machine's people (uid 1000 and up, not nobody), read once.
const std::vector<std::string>& people_homes();
// The home of the account orvik runs as, from the user database.
const std::optional<std::string>& account_home();

// An absolute path with "." dropped and each ".." removing the name before it
// (util::lexically_normal).
std::string normalize(std::string_view path);

inline constexpr std::string_view kSensitiveLocation = "reads a sensitive location";

}  // namespace orvik::places
