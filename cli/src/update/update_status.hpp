// What the update check learnt from each registry, and how a version text ranks against the running one.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace orvik::cli {

struct Newer {
    std::string latest_version;
    bool operator==(const Newer&) const = default;
};
struct NotNewer {
    std::string latest_version;
    bool operator==(const NotNewer&) const = default;
};
struct Unavailable {
    bool operator==(const Unavailable&) const = default;
};
using RegistryVersionStatus = std::variant<Newer, NotNewer, Unavailable>;

// The source-package registry (crates.io), the Python package index, and the version they were judged against.
struct UpdateCheckOutcome {
    RegistryVersionStatus crates_io;
    RegistryVersionStatus pypi;
    std::string running_version;
    bool operator==(const UpdateCheckOutcome&) const = default;
};

// Newer when `latest` (leading v's dropped) is a semantic version above `running`;
// NotNewer otherwise, also when either text is no semantic version.
RegistryVersionStatus is_newer_version(std::string_view running, std::string_view latest);

}  // namespace orvik::cli
