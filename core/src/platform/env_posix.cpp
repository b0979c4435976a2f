/*
 * Reads the process's environ array into a sorted map, filters such maps by two fixed name lists,
 * and flattens them back into strings. One filter keeps only listed names and starts from a fresh
 * read of environ; the other drops listed names from whatever map the caller passes in.
 */
#include <algorithm>
#include <array>

#include "platform/env.hpp"

extern char** environ;

namespace orvik::platform {

namespace {

constexpr std::array<std::string_view, 11> kSessionVars = {"PATH",   "HOME",     "USER", "LOGNAME", "SHELL", "LANG",
                                                           "LC_ALL", "LC_CTYPE", "TERM", "TMPDIR",  "TZ"};
constexpr std::array<std::string_view, 3> kSecretVars = {"DEEPSEEK_API_KEY", "ORVIK_API_KEY", "GITHUB_TOKEN"};

template <class List>
bool contains(const List& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool is_session_env_var(std::string_view name) { return contains(kSessionVars, name); }

bool is_secret_env_var(std::string_view name) { return contains(kSecretVars, name); }

EnvMap current_env() {
    EnvMap env;
    // The first test covers a null environ, the second the null pointer that ends the array.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const auto eq = text.find('=');
        // An entry without "=" or with an empty name cannot be passed on faithfully.
        if (eq == std::string_view::npos || eq == 0) continue;
        // Only the first "=" splits, so "A=x=y" gives A the value "x=y". When a name occurs twice,
        // emplace keeps the earlier entry.
        env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

EnvMap inherited_session_env() {
    EnvMap env = current_env();
    // No separate pass for secrets is needed here, as the two name lists share no entry.
    std::erase_if(env, [](const auto& entry) { return !is_session_env_var(entry.first); });
    return env;
}

EnvMap without_secrets(EnvMap env) {
    std::erase_if(env, [](const auto& entry) { return is_secret_env_var(entry.first); });
    return env;
}

std::vector<std::string> to_env_list(const EnvMap& env) {
    std::vector<std::string> list;
    list.reserve(env.size());
    for (const auto& [name, value] : env) list.push_back(name + "=" + value);
    return list;
}

}  // namespace orvik::platform
