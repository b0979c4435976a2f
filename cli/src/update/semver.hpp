// Semantic Versioning 2.0.0: strict parsing and precedence, with build metadata as the last tie-break.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::cli {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

// MAJOR.MINOR.PATCH[-pre][+build] and nothing else; nullopt when `text` is not one.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence of `a` against `b`; build metadata decides only between otherwise equal versions.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace orvik::cli
