// sensitive_read_reason: the path made absolute and real, then compared with the sensitive places and its mode read.
#include "bash_security/path_reach.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/folders.hpp"
#include "util/real_path.hpp"

namespace orvik::bash_security {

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

// `path` equals `root` or lies below it; both are normalised absolute paths.


// The path with "." dropped and each ".." removing the name before it.
std::string normalize(std::string_view path) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    std::string out;
    for (auto name : names) out.append("/").append(name);
    return out.empty() ? "/" : out;
}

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

bool is_sensitive(std::string_view path, const CommandSite& site) {
    if (std::find(kHarmlessDevices.begin(), kHarmlessDevices.end(), path) != kHarmlessDevices.end()) return false;
    if (is_ticket_cache(path)) return true;
    for (auto tree : kSystemTrees)
        if (util::is_within(path, tree)) return true;
    for (auto place : kCredentialPlaces)
        if (util::is_within(path, place)) return true;
    if (is_host_key(path)) return true;
    for (const auto& dir : site.private_dirs)
        if (util::is_within(path, dir)) return true;
    const std::string_view cwd = site.real_cwd;
    for (const std::string_view home : site.homes) {
        if (home == "/" || !util::is_within(path, home)) continue;
        // A project inside the home keeps the rest of the home out of reach;
        // a project that is the home (or holds it) keeps out its dot files.
        if (util::is_within(cwd, home) && cwd.size() > home.size()) {
            if (!util::is_within(path, cwd)) return true;
        } else if (path.size() > home.size() + 1 && path[home.size() + 1] == '.') {
            return true;
        }
    }
    return false;
}

// A sensitive place lies below `path`.
bool holds_sensitive(std::string_view path, const CommandSite& site) {
    auto below = [&](std::string_view place) { return util::is_within(place, path); };
    return std::any_of(kSystemTrees.begin(), kSystemTrees.end(), below) ||
           std::any_of(kCredentialPlaces.begin(), kCredentialPlaces.end(), below) || below("/etc/ssh") ||
           std::any_of(site.private_dirs.begin(), site.private_dirs.end(),
                       [&](const std::string& dir) { return below(dir); }) ||
           // A home below the tree: the tree reads the home's dot files, or
           // all of it beside the project.
           std::any_of(site.homes.begin(), site.homes.end(),
                       [&](const std::string& home) { return home != "/" && below(home); });
}

std::optional<std::string_view> check_lexical(std::string_view lexical, bool tree, const CommandSite& site,
                                              PathLookups& lookups) {
    if (is_sensitive(lexical, site) || (tree && holds_sensitive(lexical, site))) return kSensitiveLocation;
    if (std::find(kHarmlessDevices.begin(), kHarmlessDevices.end(), lexical) != kHarmlessDevices.end())
        return std::nullopt;
    // Symbolic links: the real location, as the file tools resolve it.
    const auto real = lookups.real_path(std::string(lexical));
    if (!real) return kSensitiveLocation;  // a path the resolver cannot follow
    const std::string resolved = normalize(*real);
    if (is_sensitive(resolved, site) || (tree && holds_sensitive(resolved, site))) return kSensitiveLocation;
    // Outside the project what its mode keeps from other users is private too.
    if (!util::is_within(resolved, site.real_cwd) && !lookups.readable_by_everyone(resolved))
        return kReadableByOwnerOnly;
    return std::nullopt;
}

// The real path of a folder the site names (the working directory, a home,
// orvik's folders): these seldom change, and resolving them on every command would cost more than
// the rest of the analysis.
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

// For root every account's home is someone else's.
const std::vector<std::string>& other_homes() {
    static const std::vector<std::string> none;
    return geteuid() == 0 ? people_homes() : none;
}

}  // namespace

std::span<const std::string_view> credential_places() { return kCredentialPlaces; }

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

CommandSite site_for(const fs::path& cwd, std::optional<std::map<std::string, std::string>> env) {
    CommandSite site;
    std::error_code ec;
    site.cwd = normalize(cwd.is_absolute() ? cwd.native() : fs::absolute(cwd, ec).native());
    site.real_cwd = cached_real_path(site.cwd);
    site.env = std::move(env);
    if (auto home = site.variable("HOME"); home && !home->empty()) {
        site.home = *home;
        add_both(site.homes, *home);
    }
    if (const char* own = std::getenv("HOME"); own && *own) {
        if (!site.home) site.home = own;
        add_both(site.homes, own);
    }
    if (const auto& home = account_home()) {
        if (!site.home) site.home = *home;
        add_both(site.homes, *home);
    }
    for (const auto& home : other_homes()) add_both(site.homes, home);
    if (auto dir = platform::config_dir()) add_both(site.private_dirs, dir->native() + "/orvik");
    if (auto dir = platform::data_dir()) add_both(site.private_dirs, dir->native() + "/orvik");
    return site;
}

}  // namespace

CommandSite command_site(const fs::path& cwd, std::map<std::string, std::string> env) {
    return site_for(cwd, std::move(env));
}

CommandSite current_command_site() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return site_for(ec ? fs::path("/") : cwd, std::nullopt);
}

std::optional<std::string> PathLookups::real_path(const std::string& absolute) { return real_.resolve(absolute); }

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
    if (auto reason = check_lexical(normalize(absolute ? text : site.real_cwd + "/" + text), tree, site, lookups))
        return reason;
    // The path as written, before the links of the working directory.
    if (absolute || site.cwd == site.real_cwd) return std::nullopt;
    return check_lexical(normalize(site.cwd + "/" + text), tree, site, lookups);
}

}  // namespace orvik::bash_security
