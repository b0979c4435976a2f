// Debian's Chromium for tests: found on PATH and wrapped so that it stays off the network.
#pragma once

#include "support/held_port.hpp"
#include "support/prerequisites.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvik::test {

inline std::optional<std::filesystem::path> find_chromium() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const auto candidate = std::filesystem::path(dir) / "chromium";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// A port on 127.0.0.1 that nothing listens on, held for the whole test run so
// that no other process can take it while a browser sends its traffic there.
inline int closed_loopback_port() {
    static const HeldPort held;
    return held.port();
}

// Writes `dir`/chromium-offline: Chromium with its own network features off
// and every proxied request sent to a closed port (loopback stays direct).
// nullopt when Chromium is not installed.
inline std::optional<std::filesystem::path> write_offline_chromium(const std::filesystem::path& dir) {
    const auto chromium = find_chromium();
    if (!chromium) return std::nullopt;
    const auto wrapper = dir / "chromium-offline";
    std::ofstream out(wrapper);
    out << "#!/bin/sh\nexec " << chromium->string()
        << " --disable-component-update --disable-default-apps --disable-domain-reliability --no-pings"
           " --disable-breakpad --disable-client-side-phishing-detection --metrics-recording-only"
           " --disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication"
           " --disable-gpu --proxy-server=http://127.0.0.1:"
        << closed_loopback_port() << " \"$@\"\n";
    out.close();
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    return wrapper;
}

// Host names as an offline machine answers them for the browser's proxy:
// localhost, and "inward.test" as a public-looking name that leads to
// loopback (as an /etc/hosts entry or a hostile DNS answer would). Any other
// name does not resolve, so no lookup or connection leaves the machine.
inline std::vector<std::string> offline_resolve(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return {"127.0.0.1", "::1"};
    if (host == "inward.test") return {"127.0.0.1"};
    return {};
}

}  // namespace orvik::test
