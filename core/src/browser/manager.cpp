// The browser manager, session lookup and the domain policy.
#include "browser/manager.hpp"

#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "browser/live_profiles.hpp"
#include "browser/profile.hpp"
#include "browser/util.hpp"
#include "places/layout.hpp"
#include "tool/paths.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace orvik::browser {

// A moved-from guard has no owner and releases nothing, so a session is freed once however often
// its guard was moved. The flag is cleared under the mutex so that a waiter cannot miss the
// change, and one wake-up is enough because only one waiter can take the session. The guard keeps
// a plain pointer: the LockedSession must outlive it.
LockedSession::Guard::~Guard() {
    if (!owner_) return;
    {
        std::lock_guard lock(owner_->mutex_);
        owner_->held_ = false;
    }
    owner_->released_.notify_one();
}

// The mutex covers only the flag; `held_` is what marks the session as taken across long calls. A
// free session is granted even if stop was already requested, because the wait returns the
// predicate's final value. It is not recursive: a caller that locks again while holding the guard
// waits until it is stopped.
std::optional<LockedSession::Guard> LockedSession::lock(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!released_.wait(lock, stop, [this] { return !held_; })) return std::nullopt;
    held_ = true;
    return Guard(this);
}

// A session without a child has already been ended, so a repeated call does nothing. The profile
// is tidied only after the browser has been terminated, when it no longer writes there.
void end_session(BrowserSession& session, std::uint64_t quota_bytes, std::stop_token stop) {
    if (!session.child) return;
    session.keep_site_data_within(quota_bytes, stop);
    // Empties `session.child` before terminating, which is what makes a second call return early.
    std::exchange(session.child, std::nullopt)->terminate();
    tidy_closed_profile(session.artifact_dir, quota_bytes);
}

// The empty stop token can never be triggered, so this waits for a call that still holds a
// session. The map is read without the mutex: no other thread may be using the manager by now.
BrowserManager::~BrowserManager() {
    for (auto& [id, handle] : sessions_) {
        if (auto guard = handle->lock({})) end_session(**guard, limits_.profile_quota_bytes);
        LiveProfiles::release(handle->artifact_dir());
    }
}

// Returns a shared handle, so the session stays alive for the caller even if it is removed from
// the map meanwhile; null when the id is unknown.
SessionHandle BrowserManager::get(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

SessionHandle BrowserManager::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto session = std::move(it->second);
    sessions_.erase(it);
    return session;
}

std::vector<std::string> BrowserManager::resolve(const std::string& host) const {
    return resolver_ ? resolver_(host) : system_resolve(host);
}

// A later check under the same key replaces the earlier one. When 64 are stored, the next call
// drops them all before adding its own, so a pending check can vanish and take_navigation_check()
// must be allowed to find nothing.
void BrowserManager::note_navigation_check(const std::string& key, NavigationCheck check) {
    std::lock_guard lock(mutex_);
    // Checks whose call never ran (a refused approval) must not pile up.
    if (navigation_checks_.size() >= 64) navigation_checks_.clear();
    navigation_checks_.insert_or_assign(key, std::move(check));
}

// Erases what it returns, so one check serves at most one execution.
std::optional<BrowserManager::NavigationCheck> BrowserManager::take_navigation_check(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = navigation_checks_.find(key);
    if (it == navigation_checks_.end()) return std::nullopt;
    auto check = std::move(it->second);
    navigation_checks_.erase(it);
    return check;
}

// Undoes both reservations, the process-wide one and this manager's. The registry is called before
// the mutex is taken, so the two locks are never nested here.
void BrowserManager::release_profile(const std::filesystem::path& artifact_dir) {
    LiveProfiles::release(artifact_dir);
    std::lock_guard lock(mutex_);
    // For a session that runs beside its named folder, `profiles_in_use_` is keyed by the named
    // one, which this map recovers. The value is used before the entry holding it is erased.
    if (const auto named = named_folder_of_.find(artifact_dir.string()); named != named_folder_of_.end()) {
        profiles_in_use_.erase(named->second);
        named_folder_of_.erase(named);
    }
    profiles_in_use_.erase(artifact_dir.string());
}

// Both domain lists are read before anything changes, so a malformed list leaves a running session
// as it was. A new session then reserves its folder, takes a place under the cap, launches and is
// registered; each failure gives back what was reserved so far.
Result<StartedSession> BrowserManager::get_or_start(const nlohmann::json& arguments, const tool::ToolContext& context) {
    std::string id = browser_session_id_arg(arguments, context);
    auto allowed = read_domain_list(arguments, "allowed_domains");
    if (!allowed) return std::unexpected(allowed.error());
    auto prohibited = read_domain_list(arguments, "prohibited_domains");
    if (!prohibited) return std::unexpected(prohibited.error());

    if (auto session = get(id)) {
        auto guard = session->lock(context.stop);
        if (!guard) return std::unexpected(AgentError::cancelled());
        // A list missing from the arguments leaves the session's current one in place.
        if (*allowed) (*guard)->allowed_domains = std::move(**allowed);
        if (*prohibited) (*guard)->prohibited_domains = std::move(**prohibited);
        return StartedSession{std::move(id), std::move(session), false};
    }

    // Two ids that sanitise alike would share one profile folder, and the
    // second browser would hand itself over to the first and exit.
    const auto artifact_dir =
        (context.cwd / places::project_state_relative(places::kBrowserFolder) / sanitize_session_dir_name(id)).string();
    {
        std::lock_guard lock(mutex_);
        // try_emplace keeps an existing entry, so on failure `it` shows which id holds the folder.
        // The reservation also stops two calls from launching the same id at once, since the mutex
        // is not held during the launch.
        const auto [it, reserved] = profiles_in_use_.try_emplace(artifact_dir, id);
        if (!reserved) {
            const std::string message =
                it->second == id
                    ? fmt::format("browser session `{}` is already starting", id)
                    : fmt::format("browser session `{}` already uses the profile folder {}; close it or choose "
                                  "another browser_session_id",
                                  it->second, tool::display_path(context.cwd, it->first));
            return std::unexpected(AgentError::tool_execution("BrowserStart", message));
        }
    }
    if (LiveProfiles::try_reserve(artifact_dir, limits_.profile_quota_bytes, limits_.max_sessions) ==
        Reservation::AtLimit) {
        {
            // Without this, the id would be refused as already starting on every later attempt.
            std::lock_guard lock(mutex_);
            profiles_in_use_.erase(artifact_dir);
        }
        return std::unexpected(AgentError::tool_execution(
            "BrowserStart", fmt::format("{} browser sessions are running in this orvik process, the most it starts "
                                        "(browser_session_limit in [agent]); close one with BrowserClose first",
                                        limits_.max_sessions)));
    }
    // Runs without the mutex, so other sessions can be looked up while the browser starts.
    auto launched = launch_managed_chromium(id, arguments, context, limits_, resolver_, proxies_);
    if (!launched) {
        release_profile(artifact_dir);
        return std::unexpected(launched.error());
    }
    if (const auto used = launched->artifact_dir.string(); used != artifact_dir) {
        // The live profile is the one in use; the named folder stays reserved for this id.
        LiveProfiles::release(artifact_dir);
        // The unlimited cap is intended: this swaps a place the session already had, and refusing
        // it now would leave a running browser uncounted.
        LiveProfiles::try_reserve(used, limits_.profile_quota_bytes, std::numeric_limits<std::size_t>::max());
        std::lock_guard lock(mutex_);
        named_folder_of_.insert_or_assign(used, artifact_dir);
    }
    auto session = std::make_shared<LockedSession>(std::move(*launched));
    {
        // Registered only after a successful launch, so get() never returns a session that is
        // still starting.
        std::lock_guard lock(mutex_);
        sessions_.insert_or_assign(id, session);
    }
    return StartedSession{std::move(id), std::move(session), true};
}

// `"  a "` names session `a`, while a blank or non-string value falls back to the context's id
// without an error.
std::string browser_session_id_arg(const nlohmann::json& arguments, const tool::ToolContext& context) {
    if (arguments.is_object()) {
        if (const auto it = arguments.find("browser_session_id"); it != arguments.end() && it->is_string()) {
            const auto trimmed = util::trim_white_space(it->get_ref<const std::string&>());
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return context.session_id;
}

Result<SessionHandle> lookup_browser_session(const BrowserManager& manager, const std::string& id,
                                             std::string_view tool) {
    if (auto session = manager.get(id)) return session;
    return std::unexpected(AgentError::tool_execution(
        std::string(tool), "no browser session found; call BrowserNavigate or BrowserStart first"));
}

// Case, trailing dots on the host and leading dots on an entry are ignored, so `A.example.com.`
// matches `.Example.com`.
bool host_matches_domains(std::string_view host, const std::vector<std::string>& domains) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = util::ascii_lower(host);
    for (const auto& entry : domains) {
        std::string_view domain = entry;
        while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
        const std::string lowered = util::ascii_lower(domain);
        if (name == lowered) return true;
        // The character before the suffix must be a dot. For `example.com` (11 characters),
        // `a.example.com` (13) has its dot at index 1 and matches; `badexample.com` (14) has `d`
        // at index 2 and does not.
        if (name.size() > lowered.size() && name.ends_with(lowered) && name[name.size() - lowered.size() - 1] == '.')
            return true;
    }
    return false;
}

Result<void> check_navigation_allowed(const BrowserSession& session, std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(AgentError::validation(parsed.error()));
    const auto& host = parsed->host;
    if (host_matches_domains(host, session.prohibited_domains))
        return std::unexpected(AgentError::permission_denied(fmt::format("browser navigation to `{}` is prohibited", host)));
    // An empty allow list means no restriction, not that every host is refused.
    if (!session.allowed_domains.empty() && !host_matches_domains(host, session.allowed_domains)) {
        return std::unexpected(
            AgentError::permission_denied(fmt::format("browser navigation to `{}` is outside allowed_domains", host)));
    }
    return {};
}

// Looks at syntax and scheme alone; whether the host may be visited is left to
// check_navigation_allowed().
Result<void> validate_browser_url(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(AgentError::validation(parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https") {
        return std::unexpected(AgentError::validation(
            fmt::format("Browser tools only support http/https URLs, got `{}`", parsed->scheme)));
    }
    return {};
}

}  // namespace orvik::browser
