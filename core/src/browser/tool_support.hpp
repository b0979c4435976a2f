// What the session-based browser tools share: the manager handle and the lookup-and-lock step.
#pragma once

#include <memory>
#include <string_view>

#include "browser/manager.hpp"
#include "tool/tool.hpp"

namespace orvik::browser {

// A browser tool that works on sessions of the shared manager.
class BrowserSessionTool : public tool::Tool {
public:
    explicit BrowserSessionTool(std::shared_ptr<BrowserManager> manager) : manager_(std::move(manager)) {}

protected:
    std::shared_ptr<BrowserManager> manager_;
};

// A registered session, locked for the rest of the call. The handle keeps
// the record alive even when BrowserClose removes it meanwhile.
struct HeldSession {
    SessionHandle handle;
    LockedSession::Guard guard;
    BrowserSession& operator*() const { return *guard; }
    BrowserSession* operator->() const { return &*guard; }
};

// Looks up the session the arguments name (the error names `tool`) and waits for its lock.
Result<HeldSession> hold_session(const BrowserManager& manager, const nlohmann::json& arguments,
                                 const tool::ToolContext& context, std::string_view tool);
// Waits for the lock of a session already in hand.
Result<HeldSession> hold_session(SessionHandle handle, const tool::ToolContext& context);

// The result with the origins the session's proxy refused since the last
// result added as `blocked_origins` and a `blocked_note` (when there are any).
Result<nlohmann::json> with_blocked_origins(const BrowserSession& session, Result<nlohmann::json> result);

// The schema of a tool whose only property is `browser_session_id`.
nlohmann::json session_only_schema();

}  // namespace orvik::browser
