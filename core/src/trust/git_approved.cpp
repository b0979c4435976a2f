// The overrides of approved git in an untrusted project, from the repository's keys and the person's values.
#include "trust/git_approved.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace orvik::trust {
namespace {

using Kind = GitKeyVerdict::Kind;

// What an approved diff runs where the repository names an external one and git has no
// value that restores its own: a unified diff of the two files git hands over.
constexpr std::string_view kPlainDiff =
    "f() { echo \"diff --git a/$1 b/$1\"; diff -u --label \"a/$1\" --label \"b/$1\" \"$2\" \"$5\"; return 0; }; f";

struct Key {
    std::string section, subsection, name;
    bool has_subsection = false;
};

Key split(const std::string& key) {
    const auto first = key.find('.'), last = key.rfind('.');
    if (first == std::string::npos) return {key, {}, {}};
    if (first == last) return {key.substr(0, first), {}, key.substr(last + 1)};
    return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), true};
}

// "https://host/..." -> "https"; nothing for a path or scp-like address.
std::string scheme_of(std::string_view url) {
    const auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string() : util::ascii_lower(url.substr(0, colon));
}

// The proxy git takes from the environment for a URL of `scheme`, as git's http.c picks it.
std::string environment_proxy(const std::string& scheme, const platform::EnvMap& env) {
    auto named = [&](std::initializer_list<const char*> names) {
        std::string out;
        for (const char* name : names)
            if (auto it = env.find(name); it != env.end() && !it->second.empty()) out = it->second;
        return out;
    };
    std::string proxy = scheme == "https" ? named({"HTTPS_PROXY", "https_proxy"}) : named({"http_proxy"});
    if (proxy.empty()) proxy = named({"ALL_PROXY", "all_proxy"});
    return proxy;
}

bool is_helper(const Key& k) { return k.section == "credential" && k.name == "helper"; }
// Keys git keeps a list of, where an empty value clears what came before.
bool is_list(const Key& k) {
    return is_helper(k) || (k.section == "http" && (k.name == "extraheader" || k.name == "curloptresolve"));
}

class Approved {
public:
    Approved(const std::vector<GitSetting>& person, const std::vector<RepositoryGitKey>& repository,
             const platform::EnvMap& env)
        : person_(person), repository_(repository), env_(env) {}

    git::ApprovedGit build(bool hooks) {
        out_.hooks = hooks;
        lists();
        for (const auto& key : repository_) {
            const Key k = split(key.key);
            if (key.verdict.kind == Kind::Passes || is_list(k)) continue;
            // No value undoes it (`url.<base>.insteadOf`, `remote.<r>.vcs`): it stays, and the result says so.
            if (key.verdict.kind == Kind::Asks) {
                out_.kept.push_back(key.key);
                continue;
            }
            if (k.section == "core" && !k.has_subsection && k.name == "hookspath") continue;
            if (auto value = reset_value(key, k)) {
                out_.overrides.push_back({key.key, *value});
                out_.reset.push_back(key.key);
            } else {
                out_.kept.push_back(key.key);
            }
        }
        protocol_defaults();
        const auto* person_hooks = last("core.hookspath");
        out_.overrides.push_back({"core.hooksPath", person_hooks ? *person_hooks : "/dev/null"});
        if (std::any_of(repository_.begin(), repository_.end(), [](const auto& key) { return key.key == "core.hookspath"; }))
            out_.reset.push_back("core.hookspath");
        return std::move(out_);
    }

private:
    const std::string* last(const std::string& key) const {
        const std::string* found = nullptr;
        for (const auto& setting : person_)
            if (setting.key == key) found = &setting.value;
        return found;
    }

    // Lists are cleared first, every key the repository set, then the person's entries
    // come back in their order: an empty value clears the whole list of helpers, so
    // no reset may follow the person's own.
    void lists() {
        out_.overrides.push_back({"credential.helper", ""});
        for (const auto& key : repository_) {
            const Key k = split(key.key);
            if (!is_list(k)) continue;
            if (key.key != "credential.helper") out_.overrides.push_back({key.key, ""});
            out_.reset.push_back(key.key);
        }
        for (const auto& setting : person_)
            if (is_helper(split(setting.key))) out_.overrides.push_back({setting.key, setting.value});
        // git takes the most specific URL's entries alone: the person's come back under the
        // repository's URL, their general ones where they have none for it.
        for (const auto& key : repository_) {
            const Key k = split(key.key);
            if (!is_list(k) || is_helper(k)) continue;
            auto values = person_values(key.key);
            if (values.empty() && k.has_subsection) values = person_values("http." + k.name);
            for (const auto* value : values) out_.overrides.push_back({key.key, *value});
        }
    }

    std::vector<const std::string*> person_values(const std::string& key) const {
        std::vector<const std::string*> out;
        for (const auto& setting : person_)
            if (setting.key == key) out.push_back(&setting.value);
        return out;
    }

    std::optional<std::string> reset_value(const RepositoryGitKey& key, const Key& k) const {
        if (const auto* mine = last(key.key)) return *mine;
        // A URL's key falls back on the person's general one.
        if (k.section == "http" && k.has_subsection)
            if (const auto* general = last("http." + k.name)) return *general;
        if (k.name == "proxy" && (k.section == "http" || k.section == "remote")) return proxy(k);
        if (k.section == "protocol" && k.name == "allow") return protocol(k);
        if (k.section == "diff" && (k.name == "external" || (k.has_subsection && k.name == "command")))
            return std::string(kPlainDiff);
        if (key.verdict.kind == Kind::Overridden) return key.verdict.neutral;
        return std::nullopt;
    }

    // What git would use with the key absent: the person's general proxy, else the environment's.
    std::string proxy(const Key& k) const {
        if (k.section == "remote")
            if (const auto* general = last("http.proxy")) return *general;
        std::string scheme = k.section == "http" && k.has_subsection ? scheme_of(k.subsection) : std::string();
        if (scheme.empty()) scheme = scheme_of(remote_url(k.section == "remote" ? k.subsection : std::string()));
        return environment_proxy(scheme.empty() ? "https" : scheme, env_);
    }

    // The URL of `remote` (else of origin, else of the first remote the repository names).
    std::string remote_url(const std::string& remote) const {
        for (const auto& name : {remote, std::string("origin")})
            for (const auto& key : repository_)
                if (!name.empty() && key.key == "remote." + name + ".url") return key.value;
        for (const auto& key : repository_)
            if (key.key.starts_with("remote.") && key.key.ends_with(".url")) return key.value;
        return {};
    }

    // git's policy by protocol: always for the known-safe ones, never for ext, user for the rest (file too).
    std::string protocol(const Key& k) const {
        if (k.has_subsection) {
            if (const auto* general = last("protocol.allow")) return *general;
            return default_policy(util::ascii_lower(k.subsection));
        }
        return "user";
    }

    static std::string default_policy(const std::string& name) {
        if (name == "ext") return "never";
        if (name == "http" || name == "https" || name == "git" || name == "ssh") return "always";
        return "user";
    }

    // A general `protocol.allow` of the repository also changed the known protocols: each gets its
    // own default back, unless the person names it.
    void protocol_defaults() {
        const bool general = std::any_of(repository_.begin(), repository_.end(),
                                         [](const auto& key) { return key.key == "protocol.allow"; });
        if (!general || last("protocol.allow")) return;
        for (const char* name : {"http", "https", "git", "ssh", "ext"}) {
            const std::string key = fmt_key(name);
            const bool named = std::any_of(repository_.begin(), repository_.end(),
                                           [&](const auto& k) { return k.key == key; });
            if (!named && !last(key)) out_.overrides.push_back({key, default_policy(name)});
        }
    }

    static std::string fmt_key(const char* name) { return std::string("protocol.") + name + ".allow"; }

    const std::vector<GitSetting>& person_;
    const std::vector<RepositoryGitKey>& repository_;
    const platform::EnvMap& env_;
    git::ApprovedGit out_;
};

}  // namespace

git::ApprovedGit approved_git(const std::vector<GitSetting>& person, const std::vector<RepositoryGitKey>& repository,
                              bool hooks, const platform::EnvMap& env) {
    return Approved(person, repository, env).build(hooks);
}

}  // namespace orvik::trust
