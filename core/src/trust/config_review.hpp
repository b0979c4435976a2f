// What an untrusted project's `.orvik.toml` may not do: loosen [approval] or set [env].
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/file_config.hpp"
#include "trust/project_trust.hpp"

namespace orvik::trust {

// The project file as it takes effect in an untrusted project: its [env] is
// gone, and its [approval] keeps only what is stricter than the user's own
// policy for the same thing (a project `ask` or `deny` holds, its `allow` is
// dropped). Its policies table is laid over the user's instead of replacing
// it, so it can never drop a user's `deny`. `ignored` receives one short
// phrase per dropped item ("[approval] default_policy = \"allow\"", "[env] BASH_ENV").
config::FileConfig untrusted_project_config(const std::optional<config::FileConfig>& user,
                                            const config::FileConfig& project, std::vector<std::string>* ignored);

// The user and project files merged as the trust decision says.
config::FileConfig merge_with_trust(std::optional<config::FileConfig> user, std::optional<config::FileConfig> project,
                                    bool trusted);

// The subject of `.orvik.toml` at `file` when trusting the project changes
// what it does; nullopt when it only tightens (or is absent).
std::optional<TrustSubject> project_config_subject(const std::filesystem::path& file,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project);

}  // namespace orvik::trust
