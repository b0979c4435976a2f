// What a confined command sees of the file system, as one description: the sandbox lays its
// bwrap argument list from it and the shell analysis judges the sandbox's reader by it.
#pragma once

#include <string>
#include <vector>

namespace orvik::places {

// Paths are absolute, normal texts; folders as written and by real path.
struct SandboxView {
    std::string cwd;
    std::string root;  // the project's root (the working folder without one)
    // The project as the analysis and the exposure decision take it, bound back whole: the root,
    // the working folder and the repository's folders around them (session_repository_folders).
    std::vector<std::string> project;
    // Hidden whole: the command's homes, every person's home, /home and /root.
    std::vector<std::string> homes;
    // Laid private, empty: /run, /tmp, /dev/shm and $TMPDIR.
    std::vector<std::string> private_folders;
    // Nothing but the project is bound back from these: the shared temp folders, /run and
    // $TMPDIR (unless it lies in the project's work tree).
    std::vector<std::string> temps;
    // $TMPDIR when it is a folder other than /tmp (empty: none); inside the project's work
    // tree it is laid again after the binds.
    std::string tmpdir;
    bool tmpdir_in_tree = false;
    // The repository's work tree, git folder and common folder, and whether they are bound back
    // (never those of a work tree that is or holds a home, nor one of the home's repository).
    std::vector<std::string> git;
    bool binds_git = false;
    // What comes back over the hidden and the private folders: the project's folders and,
    // when bound, the git folders.
    std::vector<std::string> bound;
};

}  // namespace orvik::places
