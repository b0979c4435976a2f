// The one-day cache of registry answers, update-check.json in the per-user local data folder.
#pragma once

#include "update/update_status.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::cli {

using Clock = std::chrono::system_clock;

// <local data>/orvik/update-check.json; nullopt when the folder is unknown.
std::optional<std::filesystem::path> update_cache_path();

// The outcome a cache text holds, judged against `running`; nullopt when the
// text is malformed or not fresh at `now` (86399 whole seconds at most).
std::optional<UpdateCheckOutcome> parse_update_cache(std::string_view text, std::string_view running,
                                                     Clock::time_point now);
std::optional<UpdateCheckOutcome> read_update_cache(const std::optional<std::filesystem::path>& path,
                                                    std::string_view running, Clock::time_point now);

// The file's text: pretty-printed, members in their fixed order, no final newline.
std::string serialize_update_cache(const UpdateCheckOutcome& outcome, Clock::time_point now);
std::expected<void, std::string> write_update_cache(const std::optional<std::filesystem::path>& path,
                                                    const UpdateCheckOutcome& outcome, Clock::time_point now);

}  // namespace orvik::cli
