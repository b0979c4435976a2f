// What a server's or hook's command line runs from the project, looked into as its interpreter would.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvik::trust {

struct PinnedProgram {
    // Files inside the project the command runs (what a recorded trust covers).
    std::vector<std::filesystem::path> files;
    // False when what it runs cannot be told from the command line: the trust then covers the
    // command line's text alone (TrustSubject::unpinned_texts).
    bool pinned = true;
    // The command line's words, each ended by a NUL, when not pinned: what the trust keeps instead.
    std::string text;
};

// The files a command line names inside `project_root` (words taken against
// each of `bases`), and what its interpreter loads from there: the script of
// `sh -c`/`bash -c` read with the shell's parse model (one simple command
// whose words hold no expansion; anything else is not pinned), the package
// folder of `python -m a.b`, the module file or package folder of
// `node -r`/`--require`/`--import`. Code given on the command line
// (`python -c`, `node -e`, `perl -e`) is not pinned. The one pinning rule for
// MCP servers, hooks, plugin tools and git's program settings.
// A command line as the text a trust keeps for it: each word ended by a NUL.
std::string command_line_text(const std::string& command, std::span<const std::string> args);

PinnedProgram pin_program(const std::filesystem::path& project_root, std::span<const std::filesystem::path> bases,
                          const std::string& command, std::span<const std::string> args);

}  // namespace orvik::trust
