// sensitive_read_reason: the path made absolute and real, then compared with the sensitive places and its mode read.
#include "bash_security/path_reach.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "places/exposure.hpp"
#include "platform/env.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

namespace fs = std::filesystem;

namespace {

bool holds_sensitive(std::string_view path, const CommandSite& site) { return places::holds_sensitive(path, site); }

bool asks(places::Place place) {
    return places::exposure(place, places::Reader::Analysis) == places::Exposure::Asks;
}

// A secret asks as sensitive.
bool is_secret(std::string_view path, places::Place place, bool tree, const CommandSite& site) {
    return (asks(place) && !places::is_emptied_by_sandbox(place)) || (tree && holds_sensitive(path, site));
}

// What the sandbox empties asks by its place: inside, the command would find nothing there.
std::optional<std::string_view> hidden_inside(std::string_view path, places::Place place, PathLookups& lookups) {
    if (asks(place) && places::is_emptied_by_sandbox(place)) return lookups.keep(places::sandbox_hides_reason(path));
    return std::nullopt;
}

// A home asks by what it is; "a sensitive location" is kept for the secret places.
std::string_view home_read_reason(std::string_view path, const CommandSite& site, PathLookups& lookups) {
    std::string shown(path);
    std::string_view whose = "a home";
    if (site.home && site.home->starts_with('/') && *site.home != "/") {
        const std::string home = util::lexically_normal(*site.home);
        const auto real = lookups.real_path(home);
        for (const std::string& form : {home, real ? util::lexically_normal(*real) : home})
            if (form != "/" && util::is_within(path, form)) {
                shown = "~" + std::string(path.substr(form.size()));
                whose = "your home";
                break;
            }
    }
    return lookups.keep(fmt::format("reads {}, outside the project, in {}", shown, whose));
}

// Whether `path` is a dot entry of a home, or lies in one (~/.ssh/id_rsa, ~/.netrc,
// /home/bob/.aws/credentials): where keys and configuration live.
bool in_dot_entry_of_a_home(std::string_view path, const CommandSite& site, PathLookups& lookups) {
    std::vector<std::string> homes = site.homes;
    if (site.home) homes.push_back(*site.home);
    for (const auto& written : homes) {
        if (!written.starts_with('/') || written == "/") continue;
        const std::string home = util::lexically_normal(written);
        const auto real = lookups.real_path(home);
        for (const std::string& form : {home, real ? util::lexically_normal(*real) : home})
            if (form != "/" && path.size() > form.size() + 1 && util::is_within(path, form) &&
                path[form.size() + 1] == '.')
                return true;
    }
    return false;
}

// A plain file of a home is named for what it is; what a home's dot entries hold is
// "a sensitive location", as every other secret place.
std::optional<std::string_view> secret_reason(std::string_view path, places::Place place, bool tree,
                                              const CommandSite& site, PathLookups& lookups) {
    if (!is_secret(path, place, tree, site)) return std::nullopt;
    if (place == places::Place::Home && !(tree && holds_sensitive(path, site)) &&
        !in_dot_entry_of_a_home(path, site, lookups))
        return home_read_reason(path, site, lookups);
    return kSensitiveLocation;
}

std::optional<std::string_view> check_lexical(std::string_view lexical, bool tree, const CommandSite& site,
                                              PathLookups& lookups) {
    const auto place = places::place_of(lexical, site);
    if (auto reason = secret_reason(lexical, place, tree, site, lookups)) return reason;
    if (places::is_harmless_device(lexical)) return std::nullopt;
    // Symbolic links: the real location, as the file tools resolve it.
    const auto real = lookups.real_path(std::string(lexical));
    if (!real) {  // a path the resolver cannot follow
        if (auto hidden = hidden_inside(lexical, place, lookups)) return hidden;
        return kSensitiveLocation;
    }
    const std::string resolved = util::lexically_normal(*real);
    const auto real_place = resolved == lexical ? place : places::place_of(resolved, site);
    if (auto reason = secret_reason(resolved, real_place, tree, site, lookups)) return reason;
    if (auto hidden = hidden_inside(lexical, place, lookups)) return hidden;
    if (auto hidden = hidden_inside(resolved, real_place, lookups)) return hidden;
    // Outside the project what its mode keeps from other users is private too.
    if (!places::in_project(resolved, site) && !lookups.readable_by_everyone(resolved)) return kReadableByOwnerOnly;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> CommandSite::variable(std::string_view name) const {
    if (env) {
        if (auto it = env->find(std::string(name)); it != env->end()) return it->second;
        return std::nullopt;
    }
    if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
    return std::nullopt;
}

std::optional<fs::path> user_home(std::string_view name) {
    std::string user(name);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return fs::path(found->pw_dir);
}

namespace {

CommandSite site_for(const fs::path& cwd, std::optional<std::map<std::string, std::string>> env,
                     const fs::path& project_root, bool project_trusted) {
    CommandSite site;
    site.env = std::move(env);
    auto home = site.variable("HOME");
    if (home && home->empty()) home.reset();
    const auto env_of_command = site.env ? *site.env : platform::current_env();
    static_cast<places::Site&>(site) = places::command_env_site(cwd, env_of_command);
    if (home)
        site.home = *home;
    else if (const char* own = std::getenv("HOME"); own && *own)
        site.home = own;
    else if (const auto& account = places::account_home())
        site.home = *account;
    // What the sandbox hides, empties and binds back, from the sandbox's own description.
    const fs::path cwd_of_site(site.cwd);
    site.sandbox = sandbox::sandbox_view(
        {cwd_of_site, project_root.empty() ? cwd_of_site : project_root, env_of_command, project_trusted}, site);
    return site;
}

}  // namespace

CommandSite command_site(const fs::path& cwd, std::map<std::string, std::string> env) {
    return site_for(cwd, std::move(env), {}, false);
}

CommandSite command_site(const sandbox::SandboxSite& site) {
    return site_for(site.cwd, site.env, site.project_root, site.project_trusted);
}

CommandSite current_command_site() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return site_for(ec ? fs::path("/") : cwd, std::nullopt, {}, false);
}

std::optional<std::string> PathLookups::real_path(const std::string& absolute) { return real_.resolve(absolute); }

std::string_view PathLookups::keep(std::string text) { return kept_.emplace_back(std::move(text)); }

std::optional<long> PathLookups::mode(const std::string& real) {
    auto [it, fresh] = modes_.try_emplace(real);
    if (fresh) {
        struct stat st {};
        if (::stat(real.c_str(), &st) == 0)
            it->second = static_cast<long>(st.st_mode);
        else if (errno != ENOENT && errno != ENOTDIR)
            it->second = -1;
    }
    return it->second;
}

bool PathLookups::readable_by_everyone(const std::string& real) {
    for (std::size_t slash = real.find('/', 1); slash != std::string::npos; slash = real.find('/', slash + 1)) {
        const auto folder = mode(real.substr(0, slash));
        if (!folder) return true;  // nothing there to read
        if (*folder < 0 || !(*folder & S_IXOTH)) return false;
    }
    const auto own = mode(real);
    if (!own) return true;
    return *own >= 0 && (*own & S_IROTH);
}

std::optional<std::string_view> sensitive_read_reason(const NamedPath& path, const CommandSite& site,
                                                      PathLookups& lookups) {
    if (!path.complete) return kSensitiveLocation;
    std::string text = path.text;
    bool tree = path.tree;
    if (path.wildcards) {
        // The names a pattern can match lie below its last folder without a
        // wildcard; a ".." after a wildcard climbs out of there.
        const auto wild = text.find_first_of("*?[");
        if (wild != std::string::npos) {
            const auto slash = text.rfind('/', wild);
            const std::string_view rest = std::string_view(text).substr(wild);
            if (rest.find("..") != std::string_view::npos) return kSensitiveLocation;
            text = slash == std::string::npos ? std::string(".") : text.substr(0, slash + 1);
            if (text.empty()) text = "/";
            tree = true;
        }
    }
    const bool absolute = text.starts_with('/');
    if (auto reason =
            check_lexical(util::lexically_normal(absolute ? text : site.real_cwd + "/" + text), tree, site, lookups))
        return reason;
    // The path as written, before the links of the working directory.
    if (absolute || site.cwd == site.real_cwd) return std::nullopt;
    return check_lexical(util::lexically_normal(site.cwd + "/" + text), tree, site, lookups);
}

}  // namespace orvik::bash_security
