// The two registry lookups of the update check: crates.io and the Python package index, at the same time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {
class Client;
}

namespace orvik::cli {

// Public API bases; tests point them at a loopback server.
struct RegistryBases {
    std::string crates_io = "https://crates.io";
    std::string pypi = "https://pypi.org";
};

// Each registry's latest version text, or nullopt when its lookup failed.
struct LatestVersions {
    std::optional<std::string> crates_io;
    std::optional<std::string> pypi;
};

// `crate.max_version` of a crates.io reply; nullopt for any other shape.
std::optional<std::string> parse_source_registry_reply(std::string_view body);
// `info.version` of a PyPI reply; nullopt for any other shape.
std::optional<std::string> parse_package_index_reply(std::string_view body);

// Both lookups in flight together, each bounded by `timeout` from connecting to the end of the body.
LatestVersions fetch_latest_versions(const http::Client& client, const RegistryBases& bases,
                                     std::chrono::milliseconds timeout);

}  // namespace orvik::cli
