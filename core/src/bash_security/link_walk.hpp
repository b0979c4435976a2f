// What a program that reads everything below a tree reaches: outside the project each entry, and with
// the symbolic links below followed (grep -R, rg -L, find -L, ls -LR) wherever they lead.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bash_security/path_reach.hpp"

namespace orvik::bash_security {

// More entries than this in one command's walks: the command asks.
inline constexpr std::size_t kMaxTreeWalkEntries = 100'000;

// The tree walks of one analysis. A tree is listed with lstat only (no link
// is followed by the walk itself), and the entries of a folder outside the
// project are judged one by one, as `cat` of them would be. Where the
// program follows links, each link met is judged as an operand the program
// reads and the folder it leads to is walked in turn; where it does not, the
// links are left alone and a tree inside the project is not walked at all.
// Each tree is walked once per analysis, however often the command names it.
class TreeWalks {
public:
    explicit TreeWalks(std::size_t max_entries = kMaxTreeWalkEntries) : max_entries_(max_entries) {}

    // Why reading everything below `tree` (a complete path, its top already
    // judged) needs review; none for a path that is not a tree. A path with
    // wildcards is read below its last folder without one.
    std::optional<std::string_view> reason(const NamedPath& tree, bool follows_links, const CommandSite& site,
                                           PathLookups& lookups);

private:
    std::optional<std::string_view> walk(const std::string& real_root, bool follows_links, const CommandSite& site,
                                    PathLookups& lookups);

    // By the tree's real path and whether the links below it are followed.
    std::map<std::pair<std::string, bool>, std::optional<std::string_view>> verdicts_;
    std::size_t max_entries_;
    std::size_t entries_ = 0;
};

inline constexpr std::string_view kTooManyLinkedEntries =
    "follows symbolic links through more than 100,000 entries";
inline constexpr std::string_view kTooManyTreeEntries = "reads more than 100,000 entries outside the project";

}  // namespace orvik::bash_security
