// What the git commands of a Bash or PowerShell text look at inside submodules whatever the configuration says.
#pragma once

#include <string_view>

namespace orvik::bash_security {

// Read from the words each git command of a text gets; both shells' readers
// feed the same judge of git's arguments.
struct GitSubmoduleLook {
    // A git command whose words the reader cannot tell, or git started
    // through another command; it could pass git any option.
    bool words_unknown = false;
    // An --ignore-submodules other than all, or --submodule=diff.
    bool shows_changes = false;
    // A git describe --dirty or --broken.
    bool describes_work_tree = false;
};

GitSubmoduleLook bash_git_submodule_look(std::string_view command);
GitSubmoduleLook powershell_git_submodule_look(std::string_view command);

}  // namespace orvik::bash_security
