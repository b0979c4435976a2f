// What of a blanked `.orvik` a confined command sees again: the files the repository ships in its
// plugins, skills and agents, so that git inside finds them as the index has them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvik::sandbox {

// Past this many files, folders that hold only tracked entries are bound whole.
inline constexpr std::size_t kTrackedFileBinds = 256;

// A tracked link, made again inside with the text it holds: it leads where it would inside,
// into the sandbox's own view, and binds nothing of the host.
struct TrackedLink {
    std::string target;  // the link's text
    std::string path;
};

// What comes back below the `.orvik` folder `state_folder` (absolute, normalised) over its
// blank: each regular file git tracks in its plugins, skills or agents, found by a walk that
// never follows a link (so never a file whose real path leaves where the index names it), to
// bind read-only; past kTrackedFileBinds files, the outermost folders below which every entry is
// such a file, in place of their files. And each tracked link, to make again. Empty when the
// folder is not a work tree's state.
struct TrackedState {
    std::vector<std::string> binds;
    std::vector<TrackedLink> links;
};
TrackedState tracked_state(const std::string& state_folder);

}  // namespace orvik::sandbox
