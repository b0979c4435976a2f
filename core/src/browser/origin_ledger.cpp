// The origin ledger: approvals with the addresses they were given for, and refusals reported once.
#include "browser/origin_ledger.hpp"

#include <algorithm>
#include <utility>

#include "http/address_policy.hpp"

namespace orvik::browser {

// Keeps one session's approvals and refusals behind a single mutex. Approved origins and their
// address lists sit in two vectors at equal indices, so both must grow and change together.
// Approving and blocking look for an exactly equal origin, while the lookups compare by
// web::same_destination, so several entries can answer for one destination. A refusal enters the
// lasting blocked list and a queue of texts that take_newly_blocked() empties.
void OriginLedger::approve(const web::Origin& origin, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    const auto it = std::find(approved_.begin(), approved_.end(), origin);
    if (it != approved_.end()) {
        approved_addresses_[std::size_t(it - approved_.begin())] = std::move(addresses);
        return;
    }
    approved_.push_back(origin);
    approved_addresses_.push_back(std::move(addresses));
}

bool OriginLedger::permits(const web::Origin& origin, const std::string& ip) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < approved_.size(); ++i) {
        // The search goes on after a match that lacks the address, because another entry for the
        // same destination may have been approved at it.
        if (!web::same_destination(approved_[i], origin)) continue;
        const auto& at = approved_addresses_[i];
        if (!http::is_local_or_private_address(ip) || std::find(at.begin(), at.end(), ip) != at.end()) return true;
    }
    return false;
}

bool OriginLedger::is_approved(const web::Origin& origin) const {
    std::lock_guard lock(mutex_);
    return web::contains_destination(approved_, origin);
}

std::optional<std::vector<std::string>> OriginLedger::approved_addresses(const web::Origin& origin) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < approved_.size(); ++i)
        if (web::same_destination(approved_[i], origin)) return approved_addresses_[i];
    return std::nullopt;
}

std::vector<web::Origin> OriginLedger::approved() const {
    std::lock_guard lock(mutex_);
    return approved_;
}

void OriginLedger::record_blocked(const web::Origin& origin) {
    std::lock_guard lock(mutex_);
    if (std::find(blocked_.begin(), blocked_.end(), origin) == blocked_.end()) blocked_.push_back(origin);
    const auto text = origin.text();
    // Checked apart from blocked_, so an origin refused again after take_newly_blocked() is
    // reported again.
    if (std::find(unreported_.begin(), unreported_.end(), text) == unreported_.end()) unreported_.push_back(text);
}

void OriginLedger::record_refused_at_proxy(const web::Origin& origin) {
    // Must come before the lock below: record_blocked() takes mutex_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    record_blocked(origin);
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [refused, at] : refused_at_proxy_)
        if (web::same_destination(refused, origin)) {
            // The entry keeps its place, so the eviction below goes by first refusal, not by
            // latest.
            at = now;
            return;
        }
    // A page naming ever new ports must not make the list grow.
    if (refused_at_proxy_.size() >= 64) refused_at_proxy_.erase(refused_at_proxy_.begin());
    refused_at_proxy_.emplace_back(origin, now);
}

std::optional<std::chrono::steady_clock::time_point> OriginLedger::last_refused_at_proxy(
    const web::Origin& origin) const {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& [refused, at] : refused_at_proxy_)
        if (web::same_destination(refused, origin) && (!last || at > *last)) last = at;
    return last;
}

bool OriginLedger::was_blocked(const web::Origin& origin) const {
    std::lock_guard lock(mutex_);
    return web::contains_destination(blocked_, origin);
}

std::vector<std::string> OriginLedger::take_newly_blocked() {
    std::lock_guard lock(mutex_);
    // The swap leaves an empty queue under the same lock, so no refusal is lost or handed out
    // twice.
    return std::exchange(unreported_, {});
}

}  // namespace orvik::browser
