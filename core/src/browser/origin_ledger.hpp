// The origins one browser session approved and those its proxy refused.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/origin.hpp"

namespace orvik::browser {

// The origins a browser session approved, and those its proxy refused. Shared
// by the session's tools and its proxy's threads.
class OriginLedger {
public:
    // An approval holds for the addresses the name led to at that moment
    // (`addresses`, a literal's own); approving again replaces them.
    void approve(const web::Origin& origin, std::vector<std::string> addresses);
    bool is_approved(const web::Origin& origin) const;
    // Whether `origin` is approved and a local `ip` is one it was approved at.
    bool permits(const web::Origin& origin, const std::string& ip) const;
    std::vector<web::Origin> approved() const;
    // The addresses the origin was approved at; nothing when it is not approved.
    std::optional<std::vector<std::string>> approved_addresses(const web::Origin& origin) const;
    void record_blocked(const web::Origin& origin);
    // A refusal by the proxy itself, recorded as blocked and with its time:
    // requests a page started before its guard may still wait in the
    // browser's queue for the proxy after the guard is on.
    void record_refused_at_proxy(const web::Origin& origin);
    // When the proxy last refused a request to the origin; nothing when it never did.
    std::optional<std::chrono::steady_clock::time_point> last_refused_at_proxy(const web::Origin& origin) const;
    bool was_blocked(const web::Origin& origin) const;
    // The origins refused since the last call, each once, as text.
    std::vector<std::string> take_newly_blocked();

private:
    mutable std::mutex mutex_;
    std::vector<web::Origin> approved_;
    std::vector<std::vector<std::string>> approved_addresses_;  // beside approved_
    std::vector<web::Origin> blocked_;
    std::vector<std::string> unreported_;
    std::vector<std::pair<web::Origin, std::chrono::steady_clock::time_point>> refused_at_proxy_;
};

}  // namespace orvik::browser
