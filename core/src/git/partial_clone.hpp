// Whether git would fetch missing objects from a remote when it reads them (a partial clone).
#pragma once

#include <filesystem>

#include "platform/env.hpp"

namespace orvik::git {

// Whether the repository git finds from `cwd`, with `env` (nullptr: this
// process's environment), is a partial clone
// (extensions.partialClone, or a remote.<name>.promisor, in any scope): then
// reading a missing object makes git fetch it. Decided from the configuration
// files once per state of them (their stamps, and those of the folders the
// search passed); a file that names either key or includes another is read by
// git itself. What git cannot settle counts as a partial clone. Once decided for
// a repository, a verdict compares one stamp, that of the repository's own
// configuration file, until a change is allowed in the project
// (note_project_changed) or a review finds one: then every stamp is compared
// again. No process starts unless the files changed.
bool is_partial_clone(const std::filesystem::path& cwd, const platform::EnvMap* env);

}  // namespace orvik::git
