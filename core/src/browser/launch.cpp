// Starting a managed Chromium.
#include "browser/launch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "browser/live_profiles.hpp"
#include "browser/page_scripts.hpp"
#include "browser/session_folders.hpp"
#include "browser/util.hpp"
#include "places/layout.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/program_lookup.hpp"
#include "tool/paths.hpp"
#include "util/ascii.hpp"
#include "util/os_error.hpp"
#include "util/owned_dir.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

namespace orvik::browser {
namespace {

AgentError start_error(std::string message) { return AgentError::tool_execution("BrowserStart", std::move(message)); }

// The Windows install paths of the other platforms have no counterpart here.
constexpr std::string_view kCandidates[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                            "microsoft-edge"};

// A probe of a candidate must end; a wrapper script that hangs would otherwise hold the call.
constexpr std::chrono::seconds kProbeTimeout{20};

std::optional<std::uint32_t> u32_member(const nlohmann::json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v <= 0xFFFFFFFFu ? std::optional<std::uint32_t>(std::uint32_t(v)) : std::nullopt;
    }
    const auto v = it->get<std::int64_t>();
    return v >= 0 && v <= 0xFFFFFFFFll ? std::optional<std::uint32_t>(std::uint32_t(v)) : std::nullopt;
}

bool bool_member_is(const nlohmann::json& arguments, const char* key, bool value) {
    if (!arguments.is_object()) return false;
    const auto it = arguments.find(key);
    return it != arguments.end() && it->is_boolean() && it->get<bool>() == value;
}

// The browser runs under a watchdog in its process group that holds the read
// end of a pipe whose other end only orvik has: however orvik ends, SIGKILL
// included, the pipe closes and the watchdog kills the whole group. The
// watchdog keeps its pipe on descriptor 5, away from the browser's DevTools
// pipe on 3 and 4, which it does not hold.
constexpr const char* kLauncherScript =
    "exec 5<&0; (read -r _ <&5; kill -9 0) 3<&- 4<&- & exec \"$@\" </dev/null 5<&-";

// Why `path` cannot be started, found before the launcher hides it; nothing when it can.
std::optional<std::string> unstartable(const std::string& path) {
    if (path.find('/') != std::string::npos)
        return ::access(path.c_str(), X_OK) == 0 ? std::nullopt
                                                 : std::optional<std::string>(util::os_error_message(errno));
    if (platform::find_program(path, platform::own_search_path())) return std::nullopt;
    return util::os_error_message(ENOENT);
}

// orvik's own PATH, judged by the project the call works for.
platform::ProgramSearch outside_project(const tool::ToolContext& context) {
    std::vector<std::string> homes;
    if (const char* home = std::getenv("HOME")) homes.emplace_back(home);
    return {.path = platform::own_search_path(),
            .project_root = context.project_root.empty() ? context.cwd : context.project_root,
            .homes = std::move(homes)};
}

}  // namespace

Result<Viewport> read_viewport(const nlohmann::json& arguments) {
    const Viewport viewport{u32_member(arguments, "width").value_or(1280), u32_member(arguments, "height").value_or(900)};
    if (viewport.width < 320 || viewport.height < 240)
        return std::unexpected(AgentError::validation("viewport must be at least 320x240"));
    return viewport;
}

Result<std::string> find_browser_executable(const tool::ToolContext& context) {
    if (const auto it = context.env.find("ORVIK_CHROME_PATH"); it != context.env.end() && !it->second.empty())
        return it->second;
    const auto search = outside_project(context);
    for (const auto candidate : kCandidates) {
        // The probe runs unasked and the browser needs no approval: never a program of the project's.
        const auto found = platform::find_program_outside(candidate, search);
        if (!found) continue;
        platform::CaptureOptions options;
        options.timeout = kProbeTimeout;
        options.stop = context.stop;
        const auto probe = platform::run_and_capture({found->native(), "--version"}, options);
        if (probe && !probe->timed_out && probe->exit_code == 0) return found->native();
    }
    return std::unexpected(AgentError::config(
        "no Chromium-compatible browser found; install Chromium/Chrome/Edge or set ORVIK_CHROME_PATH. In WSL, set "
        "ORVIK_CHROME_PATH to msedge.exe or the Windows Edge msedge.exe path."));
}

std::string windows_profile_path(const std::filesystem::path& executable, const std::filesystem::path& profile,
                                 const std::filesystem::path& project_root) {
    const std::string name = executable.filename().string();
    if (!name.empty() && util::is_valid_utf8(name) && (util::ascii_iequal(name, "msedge.exe") || name.ends_with(".exe"))) {
        platform::CaptureOptions options;
        options.timeout = kProbeTimeout;
        const auto wslpath = platform::find_program_outside(
            "wslpath", {.path = platform::own_search_path(), .project_root = project_root, .homes = {}});
        const auto run = wslpath ? platform::run_and_capture({wslpath->native(), "-w", profile.string()}, options)
                                 : std::unexpected(platform::ProcessError{});
        if (run && !run->timed_out && run->exit_code == 0) {
            const std::string text = util::from_utf8_lossy(run->stdout_data);
            const auto trimmed = util::trim_ascii_space(text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return tool::path_text(profile);
}

std::string sanitize_session_dir_name(std::string_view id) {
    if (id.empty()) return "default";
    std::string out;
    for (std::size_t i = 0; i < id.size();) {
        const auto c = static_cast<unsigned char>(id[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
            out.push_back(char(c));
            ++i;
            continue;
        }
        out.push_back('_');
        // One underscore per character: skip the continuation bytes of a UTF-8 sequence.
        ++i;
        while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80 && c >= 0xC0) ++i;
    }
    return out;
}

Result<void> wait_for_devtools(CdpClient& cdp, std::stop_token stop, const LaunchLimits& limits) {
    cdp.set_call_timeout(limits.readiness_timeout);
    auto version = cdp_browser_call(cdp, "Browser.getVersion", nlohmann::json::object(), stop);
    cdp.set_call_timeout(CdpClient::kCallTimeout);
    if (version) return {};
    if (version.error().is<AgentError::Cancelled>()) return std::unexpected(version.error());
    if (cdp.ended()) return std::unexpected(start_error("Chromium closed its CDP pipe before it was ready"));
    return std::unexpected(start_error("timed out waiting for Chromium on its CDP pipe"));
}

std::vector<std::string> browser_arguments(std::string_view profile, Viewport viewport, bool headless,
                                           bool no_sandbox, std::uint16_t proxy_port,
                                           std::uint64_t profile_quota_bytes) {
    // DevTools on descriptors 3 and 4 only: no port any local process could reach.
    std::vector<std::string> args = {"--remote-debugging-pipe",
                                     fmt::format("--user-data-dir={}", profile),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-sync",
                                     "--disable-extensions",
                                     "--disable-popup-blocking",
                                     fmt::format("--window-size={},{}", viewport.width, viewport.height),
                                     // Every request goes through orvik's proxy, loopback included.
                                     fmt::format("--proxy-server=http://127.0.0.1:{}", proxy_port),
                                     "--proxy-bypass-list=<-loopback>",
                                     // WebRTC must not reach past the proxy over UDP.
                                     "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"};
    for (auto& arg : profile_quota_arguments(profile_quota_bytes)) args.push_back(std::move(arg));
    args.emplace_back("about:blank");
    if (headless) args.emplace_back("--headless=new");
    if (no_sandbox) args.emplace_back("--no-sandbox");
    return args;
}

Result<BrowserSession> launch_managed_chromium(std::string id, const nlohmann::json& arguments,
                                               const tool::ToolContext& context, const LaunchLimits& limits,
                                               Resolver resolver, http::ProxyVariables proxies) {
    auto viewport = read_viewport(arguments);
    if (!viewport) return std::unexpected(viewport.error());
    const bool headless = !bool_member_is(arguments, "headless", false);
    auto allowed = read_domain_list(arguments, "allowed_domains");
    if (!allowed) return std::unexpected(allowed.error());
    auto prohibited = read_domain_list(arguments, "prohibited_domains");
    if (!prohibited) return std::unexpected(prohibited.error());
    auto executable = find_browser_executable(context);
    if (!executable) return std::unexpected(executable.error());
    auto origins = std::make_shared<OriginLedger>();
    auto proxy = ForwardingProxy::start(origins, std::move(resolver), std::move(proxies));
    if (!proxy) return std::unexpected(proxy.error());

    // Only a folder orvik made is used: a cloned repository's links, profile or the browser's
    // configuration (chromium-flags.conf in its XDG_CONFIG_HOME) must never reach the browser.
    const auto record = SessionFolderRecord::of_user();
    auto folder = prepare_session_folder(context.cwd, sanitize_session_dir_name(id), limits.adopt_unrecorded_profiles,
                                         record ? &*record : nullptr);
    if (!folder) return std::unexpected(browser_io_error(folder.error()));
    for (const auto& note : folder->notes) {
        const std::string line = platform::shown_on(stderr, note) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    const auto artifact_dir = context.cwd / places::project_state_relative(places::kBrowserFolder) / folder->dir_name;
    const auto profile_dir = artifact_dir / "profile";
    // Profiles an orvik that was killed left behind are tidied as a close would have.
    tidy_left_profiles(artifact_dir, limits.profile_quota_bytes, [&](const std::filesystem::path& other) {
        return LiveProfiles::contains(other) || !is_orvik_session_folder(other, record ? &*record : nullptr);
    });

    // The DevTools pipe: the browser reads commands on its 3 and writes on its 4.
    int to_browser[2], from_browser[2];
    if (::pipe2(to_browser, O_CLOEXEC) != 0) return std::unexpected(start_error(util::os_error_message(errno)));
    util::UniqueFd browser_reads(to_browser[0]), orvik_writes(to_browser[1]);
    if (::pipe2(from_browser, O_CLOEXEC) != 0) return std::unexpected(start_error(util::os_error_message(errno)));
    util::UniqueFd orvik_reads(from_browser[0]), browser_writes(from_browser[1]);

    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", kLauncherScript, "orvik-browser", *executable};
    // What the browser keeps beside its profile (crash dumps, which hold page
    // memory) stays in the profile, under its quota, not in the person's folder.
    spawn.env = platform::current_env();
    (*spawn.env)["XDG_CONFIG_HOME"] = (artifact_dir / kProfileConfigFolder).string();
    for (auto& arg : browser_arguments(
             windows_profile_path(*executable, profile_dir, outside_project(context).project_root), *viewport, headless,
             bool_member_is(arguments, "no_sandbox", true), (*proxy)->port(), limits.profile_quota_bytes))
        spawn.argv.push_back(std::move(arg));
    // Never the console or the daemon's event stream.
    spawn.stdout_mode = platform::Stdio::Null;
    spawn.stderr_mode = platform::Stdio::Null;
    spawn.stdin_mode = platform::Stdio::Pipe;  // the watchdog's pipe, kept open by the child record
    spawn.extra_fds = {browser_reads.get(), browser_writes.get()};

    tool::report_browser_progress(context, "starting managed Chromium", nlohmann::json::object());
    const auto not_started = [&](const std::string& cause) {
        return std::unexpected(start_error(fmt::format("failed to start Chromium from `{}`: {}", *executable, cause)));
    };
    if (auto cause = unstartable(*executable)) return not_started(*cause);
    auto child = platform::ChildProcess::try_spawn(spawn);
    if (!child) return not_started(child.error().cause);
    // Only the browser holds its ends: its exit ends the pipe.
    browser_reads.reset();
    browser_writes.reset();
    (*proxy)->admit_process_tree(child->pid());

    BrowserSession session{std::move(id),
                           std::move(*child),
                           artifact_dir,
                           profile_dir,
                           CdpClient(std::move(orvik_writes), std::move(orvik_reads)),
                           viewport->width,
                           viewport->height,
                           std::move(allowed).value().value_or(std::vector<std::string>{}),
                           std::move(prohibited).value().value_or(std::vector<std::string>{}),
                           std::move(origins),
                           std::move(*proxy)};
    session.cdp.on_refused([origins = session.origins](const web::Origin& origin) { origins->record_blocked(origin); });
    if (auto ready = wait_for_devtools(session.cdp, context.stop, limits); !ready)
        return std::unexpected(ready.error());
    const std::pair<const char*, nlohmann::json> browser_setup[] = {
        // Pop-ups are seen to close, so that later ones may stay in their place.
        {"Target.setDiscoverTargets", {{"discover", true}}},
        // Every page (pop-ups included) is attached as it starts, held until its
        // dialogs are watched; workers are left to run.
        {"Target.setAutoAttach",
         {{"autoAttach", true},
          {"waitForDebuggerOnStart", true},
          {"flatten", true},
          {"filter", {{{"type", "page"}, {"exclude", false}}, {{"exclude", true}}}}}},
        // A page must not fill the disk.
        {"Browser.setDownloadBehavior", {{"behavior", "deny"}}}};
    for (const auto& [method, params] : browser_setup) {
        if (auto done = cdp_browser_call(session.cdp, method, params, context.stop); !done)
            return std::unexpected(done.error());
    }
    const nlohmann::json metrics = {{"width", viewport->width},
                                    {"height", viewport->height},
                                    {"deviceScaleFactor", 1},
                                    {"mobile", false}};
    CdpClient::Setup page_setup = {{"Page.enable", nlohmann::json::object()},
                                   {"Runtime.enable", nlohmann::json::object()},
                                   {"DOM.enable", nlohmann::json::object()},
                                   {"Emulation.setDeviceMetricsOverride", metrics},
                                   {"Page.addScriptToEvaluateOnNewDocument",
                                    {{"source", std::string(kDialogStubScript)}}}};
    if (auto opened = session.cdp.open_page(std::move(page_setup), context.stop); !opened)
        return std::unexpected(opened.error());
    return session;
}

}  // namespace orvik::browser
