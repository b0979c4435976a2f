// Starting a managed Chromium: executable, command line, folders, readiness, page target and start-up commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "browser/profile.hpp"
#include "browser/session.hpp"
#include "http/proxy_env.hpp"
#include "tool/tool.hpp"

namespace orvik::browser {

struct Viewport {
    std::uint32_t width = 1280;
    std::uint32_t height = 900;
};
// `width` / `height` when they are integers that fit 32 bits, else 1280 x 900;
// Validation "viewport must be at least 320x240" below that.
Result<Viewport> read_viewport(const nlohmann::json& arguments);

// The browser path: ORVIK_CHROME_PATH of the context's environment map when
// set and not empty (unchecked), else the first candidate command whose
// "--version" run succeeds, by its path on orvik's PATH outside the project.
Result<std::string> find_browser_executable(const tool::ToolContext& context);

// What follows "--user-data-dir=": a Windows path (through wslpath) for a
// Windows browser run from WSL, else the profile path's own text. wslpath is
// never taken from inside `project_root`.
std::string windows_profile_path(const std::filesystem::path& executable, const std::filesystem::path& profile,
                                 const std::filesystem::path& project_root = {});

// ASCII letters, digits and '-' stay, every other character becomes '_'; "" gives "default".
std::string sanitize_session_dir_name(std::string_view id);

inline constexpr std::size_t kDefaultSessionLimit = 4;

struct LaunchLimits {
    // How long the browser may take to answer Browser.getVersion on its pipe.
    std::chrono::milliseconds readiness_timeout{CdpClient::kCallTimeout};
    std::uint64_t profile_quota_bytes = kProfileQuotaBytes;
    // Browser sessions one orvik process runs at once, all managers together.
    std::size_t max_sessions = kDefaultSessionLimit;
    // A trusted project: a session folder orvik has no record of (an earlier release's) is adopted.
    bool adopt_unrecorded_profiles = false;
};
// Waits for the browser's answer to Browser.getVersion: it is ready.
Result<void> wait_for_devtools(CdpClient& cdp, std::stop_token stop, const LaunchLimits& limits = {});

// The browser's arguments after the executable, in order.
std::vector<std::string> browser_arguments(std::string_view profile, Viewport viewport, bool headless,
                                           bool no_sandbox, std::uint16_t proxy_port,
                                           std::uint64_t profile_quota_bytes);

// Starts a browser for session `id` with the options of the tool call's
// arguments. Whatever the launch started is released when it fails.
// `resolver` answers the session's proxy (the system's when empty), and
// `proxies` names its upstream (the start-up snapshot when empty).
Result<BrowserSession> launch_managed_chromium(std::string id, const nlohmann::json& arguments,
                                               const tool::ToolContext& context, const LaunchLimits& limits = {},
                                               Resolver resolver = {}, http::ProxyVariables proxies = {});

}  // namespace orvik::browser
