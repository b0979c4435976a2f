// What a program that follows the symbolic links below a tree reaches (grep -R, rg -L, find -L, ls -LR).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "bash_security/path_reach.hpp"

namespace orvik::bash_security {

// More entries than this in one command's walks: the command asks.
inline constexpr std::size_t kMaxLinkWalkEntries = 100'000;

// The link walks of one analysis. A tree is listed with lstat only (no link
// is followed by the walk itself); each link met is judged as an operand the
// program reads, and the folder it leads to is walked in turn. Entries of a
// folder outside the project are judged one by one, as `cat` of them would be.
// Each tree is walked once per analysis, however often the command names it.
class LinkWalks {
public:
    explicit LinkWalks(std::size_t max_entries = kMaxLinkWalkEntries) : max_entries_(max_entries) {}

    // Why reading the tree `tree` (a complete path) with its links followed needs review.
    std::optional<std::string> reason(const NamedPath& tree, const CommandSite& site, PathLookups& lookups);

private:
    std::optional<std::string> walk(const std::string& real_root, const CommandSite& site, PathLookups& lookups);

    std::unordered_map<std::string, std::optional<std::string>> verdicts_;  // by the tree's real path
    std::size_t max_entries_;
    std::size_t entries_ = 0;
};

inline constexpr std::string_view kTooManyLinkedEntries =
    "follows symbolic links through more than 100,000 entries";

}  // namespace orvik::bash_security
