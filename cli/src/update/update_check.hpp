// The start-up update check: switch, fresh cache or two registry lookups, and the notice for standard error.
#pragma once

#include "update/registry_lookup.hpp"
#include "update/update_cache.hpp"
#include "update/update_status.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvik::cli {

// Off when `quiet`, or when `value` (ORVIK_DISABLE_UPDATE_CHECK) trimmed and
// lower-cased is 1, on, yes or true.
bool update_check_enabled(bool quiet, const std::optional<std::string>& value);

// "orvik 0.1.2 is not the latest version." and one line per registry with a newer release; no final newline.
std::optional<std::string> format_update_notice(const UpdateCheckOutcome& outcome);

// Everything the check touches from outside, so tests can aim it at a loopback server and a fake clock.
struct UpdateCheckSettings {
    std::string running_version;
    std::optional<std::filesystem::path> cache_path;
    RegistryBases bases;
    std::chrono::milliseconds timeout{2000};
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The program's own settings: its version, the per-user cache file, the public registries.
UpdateCheckSettings default_update_check_settings();

// The whole check; the notice when one is due. Never fails and never writes to stdout.
std::optional<std::string> run_update_check(bool quiet, const std::optional<std::string>& disable_value,
                                            const UpdateCheckSettings& settings);

}  // namespace orvik::cli
