// Whether a path a read-only command names reaches a sensitive location: orvik's own user folders,
// /proc, /sys and /dev, the user's home outside the project, the system's credential files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// Where a command runs: what its paths are resolved against. Paths are kept
// as absolute, normalised texts.
struct CommandSite {
    std::string cwd;       // the working directory (the project the file tools keep to)
    std::string real_cwd;  // its real path
    // The environment the command's shell starts with; none: this process's.
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> home;  // what "~" gives the command
    // The user's home folders and orvik's own user folders, each as written and as its real path.
    std::vector<std::string> homes;
    std::vector<std::string> private_dirs;

    // The value of an environment variable the command starts with.
    std::optional<std::string> variable(std::string_view name) const;
};

// The site for a command run in `cwd` with the environment `env`. The
// user's home comes from `env`, this process's HOME and the user database;
// orvik's folders from this process's environment, where orvik found them.
CommandSite command_site(const std::filesystem::path& cwd, std::map<std::string, std::string> env);
// The site of this process: its working directory and environment.
CommandSite current_command_site();

// A path as a command names it, already expanded as far as the analysis can.
struct NamedPath {
    std::string text;  // when `complete` is false, only the known beginning
    bool complete = true;  // false: an expansion the analysis cannot see follows `text`
    bool tree = false;     // the program reads everything below the path
    bool wildcards = false;  // * ? and [ in `text` match names (PowerShell's paths)
};

// Whether reading the path, or below it for a tree, could reach a sensitive
// location. A path that is not complete can reach anything.
bool reaches_sensitive_location(const NamedPath& path, const CommandSite& site);

// The home folder "~name" stands for; none for an unknown user.
std::optional<std::filesystem::path> user_home(std::string_view name);

inline constexpr std::string_view kSensitiveLocation = "reads a sensitive location";

}  // namespace orvik::bash_security
