// Judging a registry's latest version against the running one.
#include "update/update_status.hpp"

#include "update/semver.hpp"

namespace orvik::cli {

RegistryVersionStatus is_newer_version(std::string_view running, std::string_view latest) {
    // For an empty or all-v text find_first_not_of returns npos, which would make substr throw;
    // min() turns that into an empty string.
    auto strip = [](std::string_view s) { return s.substr(std::min(s.find_first_not_of('v'), s.size())); };
    const auto ours = parse_semver(strip(running));
    const auto theirs = parse_semver(strip(latest));
    // Running "0.1.2" against "v0.2.0" gives Newer{"v0.2.0"}: the v is dropped for comparing only.
    if (ours && theirs && compare_semver(*theirs, *ours) > 0) return Newer{std::string(latest)};
    return NotNewer{std::string(latest)};
}

}  // namespace orvik::cli
