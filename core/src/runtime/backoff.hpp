// The wait between provider retries, behind a seam so tests need not sleep.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "async/cancellation_token.hpp"

namespace orvik::runtime {

enum class BackoffOutcome { Elapsed, Cancelled, Stopped };

// Waits out a retry delay unless the session is cancelled or the turn stops first.
class BackoffTimer {
public:
    virtual ~BackoffTimer() = default;
    virtual BackoffOutcome wait(std::chrono::milliseconds delay, const async::CancellationToken& token,
                                std::stop_token stop) const = 0;
};

// The real timer: the token's own timed wait.
std::shared_ptr<const BackoffTimer> steady_backoff_timer();

}  // namespace orvik::runtime
