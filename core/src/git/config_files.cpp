// The person's git files for an environment, as git itself finds them.
#include "git/config_files.hpp"

#include <optional>

#include "util/ascii.hpp"

namespace orvik::git {
namespace {

// Works out from the environment map alone which configuration, ignore and attributes files git
// reads, without looking at the disk. person_config_files reads variables in two ways: set_value
// takes an empty value as unset, while named_file keeps the two apart. all() then flattens the
// result into one list.
std::optional<std::string> set_value(const platform::EnvMap& env, const char* name) {
    const auto found = env.find(name);
    if (found == env.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM: a file, or none when set empty; nullopt when unset.
std::optional<std::optional<std::string>> named_file(const platform::EnvMap& env, const char* name) {
    const auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    if (found->second.empty()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

// git's reading of a boolean variable: true, yes, on or a number other than 0.
bool is_true(const platform::EnvMap& env, const char* name) {
    const auto value = set_value(env, name);
    if (!value) return false;
    const std::string lower = util::ascii_lower(*value);
    if (lower == "true" || lower == "yes" || lower == "on") return true;
    // Digits only, at least one of them not 0: "10" is true, "00" is false. An empty value never
    // gets here, since set_value has already turned it into nullopt.
    return lower.find_first_not_of("0123456789") == std::string::npos &&
           lower.find_first_not_of('0') != std::string::npos;
}

}  // namespace

std::vector<std::string> PersonConfigFiles::all() const {
    std::vector<std::string> out;
    if (system) out.push_back(*system);
    out.insert(out.end(), global.begin(), global.end());
    out.insert(out.end(), defaults.begin(), defaults.end());
    return out;
}

PersonConfigFiles person_config_files(const platform::EnvMap& env) {
    PersonConfigFiles out;
    // value_or fills in only for the outer nullopt, an unset variable; one set empty yields an
    // inner nullopt, which stays and leaves no system file.
    if (!is_true(env, "GIT_CONFIG_NOSYSTEM"))
        out.system = named_file(env, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig");
    const auto home = set_value(env, "HOME");
    std::optional<std::string> xdg_git;
    if (auto config = set_value(env, "XDG_CONFIG_HOME"))
        xdg_git = *config + "/git";
    else if (home)
        xdg_git = *home + "/.config/git";
    if (auto global = named_file(env, "GIT_CONFIG_GLOBAL")) {
        if (*global) out.global.push_back(std::move(**global));
    } else {
        // git reads the XDG file first, so a value in ~/.gitconfig wins over the same key here;
        // keep the order.
        if (xdg_git) out.global.push_back(*xdg_git + "/config");
        if (home) out.global.push_back(*home + "/.gitconfig");
    }
    if (xdg_git)
        for (const char* name : {"/ignore", "/attributes"}) out.defaults.push_back(*xdg_git + name);
    return out;
}

}  // namespace orvik::git
