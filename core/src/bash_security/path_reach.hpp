// Whether a path a read-only command names reaches a sensitive location (places::is_sensitive
// decides which), and outside the project any file not every user may read.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "places/sensitive_places.hpp"
#include "sandbox/sandbox.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

// Where a command runs: what its paths are resolved against (the sensitive
// places of its site), and its environment. Paths are kept as absolute, normalised texts.
struct CommandSite : places::Site {
    // The environment the command's shell starts with; none: this process's.
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> home;  // what "~" gives the command

    // The value of an environment variable the command starts with.
    std::optional<std::string> variable(std::string_view name) const;
};

// The site for a command run in `cwd` with the environment `env`. The
// user's home comes from `env`, this process's HOME and the user database;
// orvik's folders from this process's environment, where orvik found them.
// What the sandbox shows is its view of `cwd` as the project.
CommandSite command_site(const std::filesystem::path& cwd, std::map<std::string, std::string> env);
// The same for a command the sandbox would run at `site`: judged by sandbox::sandbox_view(site),
// so that the analysis clears what the command will see.
CommandSite command_site(const sandbox::SandboxSite& site);
// The site of this process: its working directory and environment.
CommandSite current_command_site();

// A path as a command names it, already expanded as far as the analysis can.
struct NamedPath {
    std::string text;  // when `complete` is false, only the known beginning
    bool complete = true;  // false: an expansion the analysis cannot see follows `text`
    bool tree = false;     // the program reads everything below the path
    bool wildcards = false;  // * ? and [ in `text` match names (PowerShell's paths)
};

// The look-ups of one analysis: where paths really lead and the modes of
// what lies there, each found once however often a command names it.
class PathLookups {
public:
    std::optional<std::string> real_path(const std::string& absolute);
    // Every user may search each folder above `real` and read `real` itself;
    // true when nothing is there. `real` is a resolved absolute path.
    bool readable_by_everyone(const std::string& real);
    // A reason made for one path, kept as long as the look-ups.
    std::string_view keep(std::string text);

private:
    // The mode of what `real` names; none when nothing is there; -1 when it cannot be looked at.
    std::optional<long> mode(const std::string& real);
    util::RealPaths real_;
    std::unordered_map<std::string, std::optional<long>> modes_;
    std::deque<std::string> kept_;
};

// Why reading the path, or below it for a tree, needs review: it could
// reach a sensitive location (a path that is not complete can reach
// anything), or it lies outside the project and not every user may read it.
std::optional<std::string_view> sensitive_read_reason(const NamedPath& path, const CommandSite& site,
                                                      PathLookups& lookups);

// The home folder "~name" stands for; none for an unknown user.
std::optional<std::filesystem::path> user_home(std::string_view name);

using places::credential_places;
using places::people_homes;

inline constexpr std::string_view kSensitiveLocation = places::kSensitiveLocation;
inline constexpr std::string_view kReadableByOwnerOnly = "reads a file other users cannot read";

}  // namespace orvik::bash_security
