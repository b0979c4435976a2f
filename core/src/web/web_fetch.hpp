// The WebFetch tool: one URL read as plain text, kept for 15 minutes per URL.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "async/deadline.hpp"
#include "tool/tool.hpp"

namespace orvik::web {

inline constexpr std::chrono::seconds kWebFetchCacheTtl{900};
inline constexpr std::size_t kMaxFetchTextChars = 50000;

struct WebFetchOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // The cache's monotonic clock; tests pass a FakeClock.
    std::shared_ptr<const async::Clock> clock;
};

// Owns the fetch cache (fetch URL to text and the time it was stored, behind
// one lock held only for a lookup or a store), shared by every call through
// this instance. Asks for approval before reading a local or private host.
class WebFetchTool final : public tool::Tool {
public:
    explicit WebFetchTool(WebFetchOptions options = {});

    ToolDefinition definition() const override;
    Result<tool::PermissionDecision> check_permission(const nlohmann::json& arguments,
                                                      const tool::ToolContext& context) const override;
    bool is_concurrency_safe(const nlohmann::json& arguments) const override;
    Result<nlohmann::json> execute(nlohmann::json arguments, tool::ToolContext context) const override;

private:
    struct CacheEntry {
        std::string text;
        async::Clock::time_point stored;
    };

    WebFetchOptions options_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, CacheEntry, std::less<>> cache_;
};

// The URL to fetch: plain http becomes https unless the host is this machine
// (http::is_loopback); anything else is the text unchanged.
std::string upgrade_fetch_url(std::string_view url);

}  // namespace orvik::web
