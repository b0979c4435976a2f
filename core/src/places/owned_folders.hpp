// Opening the folders orvik owns below a project (or its data folder) without following links.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/unique_fd.hpp"

namespace orvik::places {

// util::open_owned_dir for orvik's own folders: a project state folder
// (`.orvik`) that the call creates gets a `.gitignore` holding `*`.
std::expected<util::UniqueFd, std::string> open_orvik_dir(const std::filesystem::path& root,
                                                          const std::filesystem::path& relative, bool create);

}  // namespace orvik::places
