// The sites and the lists of sensitive places: fixed system places, the site's own (orvik's folders,
// the configuration file, credential files under the homes) and the homes; exposure.cpp judges a path.
#include "places/sensitive_places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "places/exposure.hpp"
#include "places/layout.hpp"

namespace orvik::places {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kSystemTrees = {"/proc", "/sys", "/dev"};
constexpr std::array<std::string_view, 5> kHarmlessDevices = {"/dev/null", "/dev/zero", "/dev/stdin", "/dev/stdout",
                                                              "/dev/stderr"};
// Files and folders that hold the system's passwords, keys and secrets.
// Container secrets are readable by every user inside their container, so
// their mode does not show them.
constexpr std::array<std::string_view, 24> kCredentialPlaces = {
    "/etc/shadow",       "/etc/shadow-",           "/etc/gshadow",     "/etc/gshadow-",
    "/etc/sudoers",      "/etc/sudoers.d",         "/etc/master.passwd", "/etc/security/opasswd",
    "/etc/ssl/private",  "/etc/krb5.keytab",       "/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets",
    "/etc/NetworkManager/system-connections", "/etc/wpa_supplicant", "/etc/libvirt/secrets",
    "/var/lib/sss",      "/run/secrets",           "/var/run/secrets", "/etc/wireguard",
    "/etc/letsencrypt",  "/etc/krb5kdc",           "/var/lib/krb5kdc", "/var/kerberos",
    "/var/lib/kubelet",
};
// The toolchains' tokens and passwords, below a home. They count wherever the
// project lies, since a project in the home's ~/.cargo would otherwise hold them.
constexpr std::array<std::string_view, 12> kHomeCredentialFiles = {
    ".cargo/credentials", ".cargo/credentials.toml", ".npmrc",         ".pypirc",
    ".docker/config.json", ".git-credentials",       ".config/git/credentials",
    // The desktop's keyrings, the shell histories (commands typed with their tokens) and GnuPG's keys.
    ".local/share/keyrings", ".bash_history", ".zsh_history", ".local/share/fish", ".gnupg",
};

// The real path of a folder the site names (the working directory, a home,
// orvik's folders): these seldom change, and resolving them on every command
// would cost more than the rest of the analysis.
std::string cached_real_path(const std::string& path) {
    static std::mutex mutex;
    static util::RealPaths cache;
    std::lock_guard lock(mutex);
    const auto real = cache.resolve(path);
    return real ? normalize(*real) : path;
}

void add_both(std::vector<std::string>& out, std::string_view path) {
    if (!path.starts_with('/')) return;
    std::string lexical = normalize(path);
    std::string real = cached_real_path(lexical);
    if (std::find(out.begin(), out.end(), lexical) == out.end()) out.push_back(std::move(lexical));
    if (std::find(out.begin(), out.end(), real) == out.end()) out.push_back(std::move(real));
}

// For root every account's home is someone else's.
const std::vector<std::string>& other_homes() {
    static const std::vector<std::string> none;
    return geteuid() == 0 ? people_homes() : none;
}

struct ConfigFile {
    std::mutex mutex;
    std::optional<std::string> path;
};

ConfigFile& config_file() {
    static ConfigFile file;
    return file;
}

std::optional<std::string> set_value(const char* name) {
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
    return std::nullopt;
}

}  // namespace

std::string normalize(std::string_view path) { return util::lexically_normal(path); }

bool is_host_key(std::string_view path) {
    if (!path.starts_with("/etc/ssh/")) return false;
    const std::string_view name = path.substr(9);
    return name.starts_with("ssh_host_") && name.ends_with("_key");
}

// Kerberos ticket caches: krb5cc_<uid> in /tmp by default, anywhere KRB5CCNAME says.
bool is_ticket_cache(std::string_view path) {
    const auto slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with("krb5cc");
}

bool is_harmless_device(std::string_view path) {
    return std::find(kHarmlessDevices.begin(), kHarmlessDevices.end(), path) != kHarmlessDevices.end();
}

std::span<const std::string_view> credential_places() { return kCredentialPlaces; }
std::span<const std::string_view> system_trees() { return kSystemTrees; }

const std::vector<std::string>& people_homes() {
    static const std::vector<std::string> homes = [] {
        std::vector<std::string> out;
        setpwent();
        while (struct passwd* entry = getpwent())
            if (entry->pw_uid >= 1000 && entry->pw_uid != 65534 && entry->pw_dir && entry->pw_dir[0] == '/' &&
                std::string_view(entry->pw_dir) != "/")
                out.emplace_back(entry->pw_dir);
        endpwent();
        return out;
    }();
    return homes;
}

const std::optional<std::string>& account_home() {
    static const std::optional<std::string> home = []() -> std::optional<std::string> {
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::array<char, 4096> buffer{};
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
            return std::nullopt;
        return std::string(found->pw_dir);
    }();
    return home;
}

void add_home_credential_files(Site& site, std::string_view home) {
    // Each command and file-tool call makes a site: a home's list, as written and real, is made once.
    static std::mutex mutex;
    static std::map<std::string, std::vector<std::string>, std::less<>> known;
    std::vector<std::string> files;
    {
        std::lock_guard lock(mutex);
        auto it = known.find(home);
        if (it == known.end()) {
            std::vector<std::string> made;
            for (auto name : kHomeCredentialFiles) add_both(made, std::string(home) + "/" + std::string(name));
            it = known.emplace(std::string(home), std::move(made)).first;
        }
        files = it->second;
    }
    if (site.credential_files.empty()) {
        site.credential_files = std::move(files);
        return;
    }
    for (auto& file : files)
        if (std::find(site.credential_files.begin(), site.credential_files.end(), file) == site.credential_files.end())
            site.credential_files.push_back(std::move(file));
}

void set_config_file(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return;
    auto& file = config_file();
    std::lock_guard lock(file.mutex);
    file.path = normalize(absolute.native());
}

std::vector<std::string> homes_of(std::optional<std::string_view> home) {
    std::vector<std::string> homes;
    if (home && !home->empty()) add_both(homes, *home);
    if (const char* own = std::getenv("HOME"); own && *own) add_both(homes, own);
    if (const auto& account = account_home()) add_both(homes, *account);
    for (const auto& other : other_homes()) add_both(homes, other);
    return homes;
}

Site make_site(const fs::path& cwd, std::optional<std::string_view> home, std::optional<std::string_view> config_home) {
    Site site;
    std::error_code ec;
    site.cwd = normalize(cwd.is_absolute() ? cwd.native() : fs::absolute(cwd, ec).native());
    site.real_cwd = cached_real_path(site.cwd);
    site.homes = homes_of(home);
    for (const auto& dir : user_folders()) add_both(site.private_dirs, dir.native());
    {
        auto& file = config_file();
        std::lock_guard lock(file.mutex);
        if (file.path) add_both(site.private_dirs, *file.path);
    }
    for (const auto& each : std::vector<std::string>(site.homes))
        if (each != "/") add_home_credential_files(site, each);
    if (config_home && !config_home->empty())
        add_both(site.credential_files, std::string(*config_home) + "/git/credentials");
    if (const auto tmpdir = set_value("TMPDIR")) add_both(site.tmpdirs, *tmpdir);
    return site;
}

Site process_site(const fs::path& cwd) {
    // As command_env_site of this process's environment, read without copying it.
    return make_site(cwd, set_value("HOME"), set_value("XDG_CONFIG_HOME"));
}

Site command_env_site(const fs::path& cwd, const std::map<std::string, std::string>& env) {
    const auto value = [&](const char* name) -> std::optional<std::string_view> {
        if (auto it = env.find(name); it != env.end() && !it->second.empty()) return it->second;
        return std::nullopt;
    };
    Site site = make_site(cwd, value("HOME"), value("XDG_CONFIG_HOME"));
    site.tmpdirs.clear();
    if (const auto tmpdir = value("TMPDIR")) add_both(site.tmpdirs, *tmpdir);
    return site;
}

bool is_sensitive(std::string_view path, const Site& site) {
    return exposure(path, Reader::FileTools, site) == Exposure::Asks;
}

bool holds_sensitive(std::string_view path, const Site& site) {
    auto below = [&](std::string_view place) { return util::is_within(place, path); };
    auto any_below = [&](const std::vector<std::string>& places) { return std::any_of(places.begin(), places.end(), below); };
    return std::any_of(kSystemTrees.begin(), kSystemTrees.end(), below) ||
           std::any_of(kCredentialPlaces.begin(), kCredentialPlaces.end(), below) || below("/etc/ssh") ||
           any_below(site.private_dirs) || any_below(site.credential_files) ||
           // A home below the tree: the tree reads the home's dot files, or
           // all of it beside the project.
           std::any_of(site.homes.begin(), site.homes.end(),
                       [&](const std::string& home) { return home != "/" && below(home); });
}

bool reaches_sensitive(std::string_view path, bool tree, const Site& site, util::RealPaths& real_paths) {
    const std::string lexical = normalize(path);
    if (is_sensitive(lexical, site) || (tree && holds_sensitive(lexical, site))) return true;
    if (is_harmless_device(lexical)) return false;
    const auto real = real_paths.resolve(lexical);
    if (!real) return true;
    const std::string resolved = normalize(*real);
    return is_sensitive(resolved, site) || (tree && holds_sensitive(resolved, site));
}

TreeFilter::TreeFilter(Site site) : site_(std::move(site)) {
    all_ = is_sensitive(site_.real_cwd, site_);
    holds_ = holds_sensitive(site_.real_cwd, site_);
}

bool TreeFilter::leaves_out(std::string_view real) const {
    if (all_) return true;
    if (holds_) return is_sensitive(real, site_);
    // Ticket caches are known by their name alone, and a `.orvik` by its own, wherever they lie.
    static const std::string state_marker = "/" + std::string(kProjectStateFolder);
    return is_ticket_cache(real) || (real.find(state_marker) != std::string_view::npos && is_sensitive(real, site_));
}

bool is_hidden_place(std::string_view path, const Site& site) {
    const auto& row = place_rows()[static_cast<std::size_t>(place_of(path, site))];
    return row.hidden_everywhere && row.confined == Exposure::Hidden;
}

namespace {

std::string hidden_root(const Site& site, std::string_view project_root) {
    return normalize(project_root.empty() ? std::string_view(site.cwd) : project_root);
}

}  // namespace

std::vector<std::string> home_dot_entries(const Site& site, std::string_view project_root) {
    std::vector<std::string> out;
    const std::string root = hidden_root(site, project_root);
    std::error_code ec;
    for (const auto& home : site.homes) {
        if (home == "/" || !util::is_within(home, root)) continue;
        for (const auto& entry : fs::directory_iterator(home, ec))
            if (entry.path().filename().native().starts_with('.')) out.push_back(entry.path().native());
    }
    return out;
}

std::vector<std::string> hidden_places_but_home_dot_entries(const Site& site, std::string_view project_root) {
    std::vector<std::string> out(site.private_dirs);
    out.insert(out.end(), site.credential_files.begin(), site.credential_files.end());
    for (auto place : kCredentialPlaces) out.emplace_back(place);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/etc/ssh", ec))
        if (is_host_key(entry.path().native())) out.push_back(entry.path().native());
    for (const auto& home : site.homes) {
        if (home == "/") continue;
        for (const auto& entry : fs::directory_iterator(fs::path(home) / kHomeStateFolder, ec))
            if (entry.path().filename() != kHomeStateKept) out.push_back(entry.path().native());
    }
    for (const auto& base : {hidden_root(site, project_root), site.cwd}) {
        std::string orvik = normalize(project_state_dir(base).native());
        if (std::find(out.begin(), out.end(), orvik) == out.end()) out.push_back(std::move(orvik));
    }
    return out;
}

std::vector<std::string> hidden_places(const Site& site, std::string_view project_root) {
    auto out = hidden_places_but_home_dot_entries(site, project_root);
    for (auto& entry : home_dot_entries(site, project_root)) out.push_back(std::move(entry));
    return out;
}

}  // namespace orvik::places
