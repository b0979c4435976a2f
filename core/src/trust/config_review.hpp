// What an untrusted project's `.orvik.toml` may not do: loosen [approval], set [env] or choose the shell.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/file_config.hpp"
#include "config/policy.hpp"
#include "trust/project_trust.hpp"

namespace orvik::trust {

// In an untrusted project the shell is the user's: an `agent.default_shell` other than the
// user's (Bash when the user sets none) is dropped ("[agent] default_shell = \"powershell\"").
// The project file as it takes effect in an untrusted project: its [env] is
// gone, and its [approval] keeps only what loosens no call of `tools` under
// any of its names against the user's own file, judged by the approval
// handler's own lookup. Its policies table is laid over the user's instead of
// replacing it, so it can never drop a user's `deny`. `ignored` receives one
// short phrase per dropped item ("[approval] default_policy = \"allow\"",
// "[approval] policies.Bash = \"allow\"", "[env] BASH_ENV"). Its
// `sandbox_data_limit_mb` holds only where it is below the person's (or the
// default); a larger one is dropped and noted. Its `provider_wait_limit_secs`
// holds only where it is above the person's (or the default).
config::FileConfig untrusted_project_config(const std::optional<config::FileConfig>& user,
                                            const config::FileConfig& project,
                                            std::span<const config::ToolNames> tools,
                                            std::vector<std::string>* ignored);

// The user and project files merged as the trust decision says.
config::FileConfig merge_with_trust(std::optional<config::FileConfig> user, std::optional<config::FileConfig> project,
                                    bool trusted, std::span<const config::ToolNames> tools);

// The subject of `.orvik.toml` at `file` when trusting the project changes
// what it does; nullopt when it only tightens (or is absent).
std::optional<TrustSubject> project_config_subject(const std::filesystem::path& file,
                                                   const std::optional<config::FileConfig>& user,
                                                   const std::optional<config::FileConfig>& project,
                                                   std::span<const config::ToolNames> tools);

}  // namespace orvik::trust
