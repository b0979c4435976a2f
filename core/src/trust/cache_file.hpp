// The files the trust step keeps for the user: in the data folder, never in a project.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvik::trust {

// Replaces `path` with `text` atomically, readable by the owner only, its folder
// made when missing. A failure is only traced: `what` names the file there.
void write_user_file(const std::filesystem::path& path, std::string_view text, std::string_view what);

}  // namespace orvik::trust
