// The registry of running browser sessions, the rule by which a call names its session, and the domain policy.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "browser/launch.hpp"
#include "browser/session.hpp"
#include "tool/tool.hpp"

namespace orvik::browser {

// A session behind its lock. The lock is held by a tool call for all of its
// DevTools commands (each bounded by CdpClient::kCallTimeout), so it is held
// across blocking calls; waiting for it honours the caller's stop token.
class LockedSession {
public:
    explicit LockedSession(BrowserSession session)
        : artifact_dir_(session.artifact_dir),
          origins_(session.origins),
          targets_(session.cdp.open_targets()),
          session_(std::move(session)) {}

    // Fixed at launch, so readable without the lock.
    const std::filesystem::path& artifact_dir() const { return artifact_dir_; }
    // Locks itself.
    const std::shared_ptr<OriginLedger>& origins() const { return origins_; }
    // Locks itself.
    const std::shared_ptr<const OpenTargets>& open_targets() const { return targets_; }

    class Guard {
    public:
        BrowserSession* operator->() const { return &owner_->session_; }
        BrowserSession& operator*() const { return owner_->session_; }
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class LockedSession;
        explicit Guard(LockedSession* owner) : owner_(owner) {}
        LockedSession* owner_;
    };
    // Waits for the session; nullopt when `stop` is requested first.
    std::optional<Guard> lock(std::stop_token stop);

private:
    std::mutex mutex_;
    std::condition_variable_any released_;
    bool held_ = false;
    const std::filesystem::path artifact_dir_;
    const std::shared_ptr<OriginLedger> origins_;
    const std::shared_ptr<const OpenTargets> targets_;
    BrowserSession session_;
};

using SessionHandle = std::shared_ptr<LockedSession>;

struct StartedSession {
    std::string id;
    SessionHandle session;
    bool started = false;
};

// Running sessions by id; one per tool registry, shared by the ten session
// tools. Its lock covers one map operation and is never held while a session
// lock is awaited or while a browser launches. It also keeps the profile
// folders in use, so two ids that sanitise alike never share one profile.
class BrowserManager {
public:
    // `resolver` answers for host names, in the sessions' proxies and in the
    // navigation check (the system's when empty); `proxies` names the
    // sessions' upstream (the start-up snapshot when empty).
    explicit BrowserManager(LaunchLimits limits = {}, Resolver resolver = {}, http::ProxyVariables proxies = {})
        : limits_(limits), resolver_(std::move(resolver)), proxies_(std::move(proxies)) {}
    // Ends the browsers nobody closed (quit, the end of a one-shot run) as BrowserClose does.
    ~BrowserManager();
    BrowserManager(const BrowserManager&) = delete;
    BrowserManager& operator=(const BrowserManager&) = delete;

    std::vector<std::string> resolve(const std::string& host) const;
    std::uint64_t profile_quota_bytes() const { return limits_.profile_quota_bytes; }

    // What a navigation's permission check found, for the same call's
    // execution: an origin approved only when the user was asked for it, and
    // then for the addresses the question named.
    struct NavigationCheck {
        web::Origin origin;
        bool asked = false;
        std::vector<std::string> addresses;
    };
    void note_navigation_check(const std::string& key, NavigationCheck check);
    std::optional<NavigationCheck> take_navigation_check(const std::string& key);

    SessionHandle get(const std::string& id) const;
    // The session named by the arguments, started when there is none; the
    // domain lists of the arguments replace a running session's.
    Result<StartedSession> get_or_start(const nlohmann::json& arguments, const tool::ToolContext& context);
    // Takes the session out of the map. Its profile folder stays taken until
    // release_profile(), once its browser has ended.
    SessionHandle remove(const std::string& id);
    void release_profile(const std::filesystem::path& artifact_dir);

private:
    LaunchLimits limits_;
    Resolver resolver_;
    http::ProxyVariables proxies_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, NavigationCheck> navigation_checks_;
    std::unordered_map<std::string, SessionHandle> sessions_;
    std::unordered_map<std::string, std::string> profiles_in_use_;  // artifact folder -> session id
    // A session that uses a folder beside the one its id names (that one holds tracked files)
    // keeps the named one reserved: its folder -> the named folder.
    std::unordered_map<std::string, std::string> named_folder_of_;
};

// What BrowserClose does to a session: its site data brought within the
// quota, its browser ended, its profile tidied.
void end_session(BrowserSession& session, std::uint64_t quota_bytes, std::stop_token stop = {});

// The trimmed `browser_session_id` when it is a non-blank string, else the context's session id.
std::string browser_session_id_arg(const nlohmann::json& arguments, const tool::ToolContext& context);

// The registered session, or ToolExecution {tool, "no browser session found; call BrowserNavigate or BrowserStart first"}.
Result<SessionHandle> lookup_browser_session(const BrowserManager& manager, const std::string& id,
                                             std::string_view tool);

// Whether the host is one of the domains or below one of them (at a label boundary).
bool host_matches_domains(std::string_view host, const std::vector<std::string>& domains);

// The session's domain policy for a URL: prohibited first, then allowed.
Result<void> check_navigation_allowed(const BrowserSession& session, std::string_view url);

// The URL parses and its scheme is http or https.
Result<void> validate_browser_url(std::string_view url);

}  // namespace orvik::browser
