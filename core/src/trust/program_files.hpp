// The files a trusted component runs: what its command line names inside the project, and its folder's files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::trust {

// Files inside `project_root` that the words of a command line name, so that a
// recorded trust covers the programs and not only the file that names them
// (`node server.js`, `./hooks/check.py`, `${PLUGIN_ROOT}/tool.sh` once expanded).
// Each word is taken against each of `bases` (relative words) or as it is
// (absolute ones); a word counts when its path lies inside the project and is
// a regular file, or is missing but reads as a path (no white space, a '/' or
// a '.'): a file that appears later asks again. Links are kept as named; the
// fingerprint follows them.
std::vector<std::filesystem::path> named_program_files(const std::filesystem::path& project_root,
                                                       std::span<const std::filesystem::path> bases,
                                                       std::string_view command,
                                                       std::span<const std::string> args);

// The files a trust of each of `folders` covers: what a pull can bring there.
// Inside a git repository, every file git tracks under the folder and every
// untracked one git would add (not ignored), read with one guarded git per
// repository; outside one, or when git cannot list them, every regular file
// under it. Any name, exec bit or not, no folder skipped: a submodule or
// nested repository below is covered the same way, and so is a folder a link
// leads to when it lies inside `bound` or the folder itself. Links are kept as
// named (the fingerprint follows them). One sorted list per folder, in order.
std::vector<std::vector<std::filesystem::path>> component_files(std::span<const std::filesystem::path> folders,
                                                                const std::filesystem::path& bound);
std::vector<std::filesystem::path> component_files(const std::filesystem::path& folder,
                                                   const std::filesystem::path& bound);

// component_files in two steps: the listings start when it is made, so that other
// start-up work goes on while git reads; files() waits for them (once). With
// `listing_cache`, a repository whose listing nothing has changed since an
// earlier run is not listed again (see ListingCache).
class ComponentFiles {
public:
    ComponentFiles(std::span<const std::filesystem::path> folders, const std::filesystem::path& bound,
                   std::optional<std::filesystem::path> listing_cache = std::nullopt);
    ~ComponentFiles();
    ComponentFiles(ComponentFiles&&) noexcept;
    ComponentFiles& operator=(ComponentFiles&&) noexcept;

    // As text: a large plugin's thousands of files need no path objects.
    std::vector<std::vector<std::string>> files();

private:
    std::unique_ptr<class Coverage> coverage_;
};

}  // namespace orvik::trust
