// Reading a sed script far enough to see whether it writes files or runs commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik::bash_security {

// True when the script holds a w, W or e command, an s command with the w or
// e flag, or anything this reader cannot follow (which then needs review too).
// Addresses, "!", ";", blocks, any s delimiter and escaped delimiters are
// understood, so a "w" inside a regex or replacement does not count.
// `reads`, when given, receives the files the r and R commands read, as written.
bool sed_script_writes_or_runs(std::string_view script, std::vector<std::string>* reads = nullptr);

}  // namespace orvik::bash_security
