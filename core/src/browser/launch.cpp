// Starting a managed Chromium.
#include "browser/launch.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "async/deadline.hpp"
#include "browser/page_scripts.hpp"
#include "browser/util.hpp"
#include "json/strict_reader.hpp"
#include "platform/program_lookup.hpp"
#include "http/client.hpp"
#include "tool/paths.hpp"
#include "util/ascii.hpp"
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

std::string status_text(int status) {
    namespace http = boost::beast::http;
    if (http::int_to_status(unsigned(status)) == http::status::unknown) return fmt::format("{} <unknown status code>", status);
    const auto reason = http::obsolete_reason(http::int_to_status(unsigned(status)));
    return fmt::format("{} {}", status, std::string(reason.data(), reason.size()));
}

// The browser runs under a watchdog in its process group that holds the read
// end of a pipe whose other end only orvik has: however orvik ends, SIGKILL
// included, the pipe closes and the watchdog kills the whole group.
constexpr const char* kLauncherScript =
    "exec 3<&0; (read -r _ <&3; kill -9 0) & exec \"$@\" </dev/null 3<&-";

// Why `path` cannot be started, found before the launcher hides it; nothing when it can.
std::optional<std::string> unstartable(const std::string& path) {
    if (path.find('/') != std::string::npos)
        return ::access(path.c_str(), X_OK) == 0 ? std::nullopt : std::optional<std::string>(std::strerror(errno));
    if (platform::find_program(path, platform::own_search_path())) return std::nullopt;
    return std::strerror(ENOENT);
}

http::Request devtools_request(std::string method, std::uint16_t port, std::string_view path) {
    http::Request request;
    request.method = std::move(method);
    request.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    request.bypass_proxy = true;
    request.follow_redirects = false;
    return request;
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
    for (const auto candidate : kCandidates) {
        platform::CaptureOptions options;
        options.timeout = kProbeTimeout;
        options.stop = context.stop;
        const auto probe = platform::run_and_capture({std::string(candidate), "--version"}, options);
        if (probe && !probe->timed_out && probe->exit_code == 0) return std::string(candidate);
    }
    return std::unexpected(AgentError::config(
        "no Chromium-compatible browser found; install Chromium/Chrome/Edge or set ORVIK_CHROME_PATH. In WSL, set "
        "ORVIK_CHROME_PATH to msedge.exe or the Windows Edge msedge.exe path."));
}

std::string windows_profile_path(const std::filesystem::path& executable, const std::filesystem::path& profile) {
    const std::string name = executable.filename().string();
    if (!name.empty() && util::is_valid_utf8(name) && (util::ascii_iequal(name, "msedge.exe") || name.ends_with(".exe"))) {
        platform::CaptureOptions options;
        options.timeout = kProbeTimeout;
        const auto run = platform::run_and_capture({"wslpath", "-w", profile.string()}, options);
        if (run && !run->timed_out && run->exit_code == 0) {
            const std::string text = util::from_utf8_lossy(run->stdout_data);
            const auto trimmed = util::trim_ascii_space(text);
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return tool::path_text(profile);
}

Result<std::uint16_t> pick_free_port() {
    const auto os_error = [] { return std::unexpected(start_error(std::strerror(errno))); };
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return os_error();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return os_error();
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return os_error();
    return ntohs(address.sin_port);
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

Result<void> wait_for_devtools(std::uint16_t port, std::stop_token stop, const LaunchLimits& limits) {
    const http::Client client;
    for (int attempt = 0; attempt < limits.readiness_attempts; ++attempt) {
        auto request = devtools_request("GET", port, "/json/version");
        // A browser that accepts and never answers must not hold the launch past the attempts.
        request.timeout = std::chrono::seconds(2);
        if (auto response = client.send(std::move(request), stop); response && response->is_success()) return {};
        if (async::sleep_for(limits.readiness_pause, stop) == async::SleepResult::Stopped)
            return std::unexpected(AgentError::cancelled());
    }
    return std::unexpected(start_error("timed out waiting for Chromium DevTools endpoint"));
}

Result<std::string> create_page_target(std::uint16_t port, std::stop_token stop) {
    constexpr std::string_view kPath = "/json/new?about:blank";
    const http::Client client;
    auto response = client.send(devtools_request("PUT", port, kPath), stop);
    if (!response || !response->is_success()) {
        response = http::Client().send(devtools_request("GET", port, kPath), stop);
        if (!response) {
            if (response.error().kind == http::Error::Kind::Cancelled) return std::unexpected(AgentError::cancelled());
            return std::unexpected(start_error(fmt::format("failed to create browser target: {}", response.error().message)));
        }
    }
    if (!response->is_success())
        return std::unexpected(start_error(fmt::format("failed to create browser target: HTTP {}", status_text(response->status()))));
    auto body = response->read_all(stop);
    const auto failed = [](const std::string& why) {
        return std::unexpected(start_error(fmt::format("failed to parse browser target response: {}", why)));
    };
    if (!body) return failed(body.error().message);
    auto parsed = orvik::json::parse_strict(*body, orvik::json::kOutsideText);
    if (!parsed) return failed(parsed.error().to_string());
    const nlohmann::json target = std::move(*parsed);
    const auto url = target.is_object() ? target.find("webSocketDebuggerUrl") : target.end();
    if (!target.is_object() || url == target.end() || !url->is_string())
        return std::unexpected(start_error("browser target did not include webSocketDebuggerUrl"));
    return url->get<std::string>();
}

std::vector<std::string> browser_arguments(std::uint16_t port, std::string_view profile, Viewport viewport,
                                           bool headless, bool no_sandbox, std::uint16_t proxy_port,
                                           std::uint64_t profile_quota_bytes) {
    std::vector<std::string> args = {fmt::format("--remote-debugging-port={}", port),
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
                                               Resolver resolver) {
    auto viewport = read_viewport(arguments);
    if (!viewport) return std::unexpected(viewport.error());
    const bool headless = !bool_member_is(arguments, "headless", false);
    auto allowed = read_domain_list(arguments, "allowed_domains");
    if (!allowed) return std::unexpected(allowed.error());
    auto prohibited = read_domain_list(arguments, "prohibited_domains");
    if (!prohibited) return std::unexpected(prohibited.error());
    auto executable = find_browser_executable(context);
    if (!executable) return std::unexpected(executable.error());
    auto port = pick_free_port();
    if (!port) return std::unexpected(port.error());
    auto origins = std::make_shared<OriginLedger>();
    auto proxy = ForwardingProxy::start(origins, std::move(resolver), {*port});
    if (!proxy) return std::unexpected(proxy.error());

    const std::string dir_name = sanitize_session_dir_name(id);
    const std::filesystem::path relative = std::filesystem::path(".orvik") / "browser" / dir_name;
    // Opened link-free from the working directory down: a cloned repository's
    // links must not hand the browser another profile or move its downloads.
    for (const char* sub : {"downloads", "profile"}) {
        if (auto dir = util::open_owned_dir(context.cwd, relative / sub, true); !dir)
            return std::unexpected(browser_io_error(dir.error()));
    }
    const auto artifact_dir = context.cwd / relative;
    const auto profile_dir = artifact_dir / "profile";

    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", kLauncherScript, "orvik-browser", *executable};
    for (auto& arg : browser_arguments(*port, windows_profile_path(*executable, profile_dir), *viewport, headless,
                                       bool_member_is(arguments, "no_sandbox", true), (*proxy)->port(),
                                       limits.profile_quota_bytes))
        spawn.argv.push_back(std::move(arg));
    // Never the console or the daemon's event stream.
    spawn.stdout_mode = platform::Stdio::Null;
    spawn.stderr_mode = platform::Stdio::Null;
    spawn.stdin_mode = platform::Stdio::Pipe;  // the watchdog's pipe, kept open by the child record

    tool::report_browser_progress(context, "starting managed Chromium", {{"port", *port}});
    const auto not_started = [&](const std::string& cause) {
        return std::unexpected(start_error(fmt::format("failed to start Chromium from `{}`: {}", *executable, cause)));
    };
    if (auto cause = unstartable(*executable)) return not_started(*cause);
    auto child = platform::ChildProcess::try_spawn(spawn);
    if (!child) return not_started(child.error().cause);
    (*proxy)->admit_process_tree(child->pid());
    if (auto ready = wait_for_devtools(*port, context.stop, limits); !ready) return std::unexpected(ready.error());
    auto ws_url = create_page_target(*port, context.stop);
    if (!ws_url) return std::unexpected(ws_url.error());
    auto cdp = CdpClient::connect(*ws_url, context.stop);
    if (!cdp) return std::unexpected(cdp.error());

    BrowserSession session{std::move(id),
                           std::move(*child),
                           *port,
                           artifact_dir,
                           profile_dir,
                           std::move(*ws_url),
                           std::move(*cdp),
                           viewport->width,
                           viewport->height,
                           std::move(allowed).value().value_or(std::vector<std::string>{}),
                           std::move(prohibited).value().value_or(std::vector<std::string>{}),
                           std::move(origins),
                           std::move(*proxy)};
    const nlohmann::json metrics = {{"width", viewport->width},
                                    {"height", viewport->height},
                                    {"deviceScaleFactor", 1},
                                    {"mobile", false}};
    const std::pair<const char*, nlohmann::json> startup[] = {{"Page.enable", nlohmann::json::object()},
                                                              {"Runtime.enable", nlohmann::json::object()},
                                                              {"DOM.enable", nlohmann::json::object()},
                                                              {"Emulation.setDeviceMetricsOverride", metrics},
                                                              // Pop-ups are seen (and closed past a few) as they open.
                                                              {"Target.setDiscoverTargets", {{"discover", true}}},
                                                              // A page must not fill the disk.
                                                              {"Browser.setDownloadBehavior", {{"behavior", "deny"}}},
                                                              {"Page.addScriptToEvaluateOnNewDocument",
                                                               {{"source", std::string(kDialogStubScript)}}}};
    for (const auto& [method, params] : startup) {
        if (auto done = cdp_call(session.cdp, method, params, context.stop); !done) return std::unexpected(done.error());
    }
    return session;
}

}  // namespace orvik::browser
