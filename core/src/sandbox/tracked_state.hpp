// What of a blanked `.orvik` a confined command sees again: the files the repository ships in its
// plugins, skills and agents, so that git inside finds them as the index has them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvik::sandbox {

// Past this many files, folders that hold only tracked entries are bound whole.
inline constexpr std::size_t kTrackedFileBinds = 256;

// The paths below the `.orvik` folder `state_folder` (absolute, normalised) to bind back
// read-only over its blank: each regular file git tracks in its plugins, skills or agents
// (places::is_tracked_state_file: never a link, never a file whose real path leaves where the
// index names it); past kTrackedFileBinds files, the outermost folders below which every entry
// is such a file, in place of their files. Empty when the folder is not a work tree's state.
std::vector<std::string> tracked_state_binds(const std::string& state_folder);

}  // namespace orvik::sandbox
