// The environment handed to child processes: the inherited allow-list and the secrets that never pass.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

using EnvMap = std::map<std::string, std::string>;

// Whether `name` is one of the variables a session inherits from orvik's own
// environment (exact, case-sensitive match).
bool is_session_env_var(std::string_view name);
// Provider and service secrets: never placed in a child's environment.
bool is_secret_env_var(std::string_view name);

// The allow-listed variables of this process's environment.
EnvMap inherited_session_env();
// This process's whole environment.
EnvMap current_env();
// `env` without the secret variables, whoever put them there.
EnvMap without_secrets(EnvMap env);
// "NAME=value" entries in name order, as execve wants them.
std::vector<std::string> to_env_list(const EnvMap& env);

}  // namespace orvik::platform
