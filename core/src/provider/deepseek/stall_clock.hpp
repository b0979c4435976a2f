// How long a streamed reply has gone without a complete line, as the reader sees it.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvik::deepseek {

// The reader wakes at least every wake_interval() and reports each wake-up,
// saying whether a complete line arrived since the last one. Only the time
// between wake-ups counts; a gap far longer than the interval means the
// process was stopped (Ctrl+Z) or starved, which is no silence of the server.
class StallClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit StallClock(std::chrono::milliseconds limit, Clock::time_point now = Clock::now())
        : limit_(limit), last_(now) {}

    std::chrono::milliseconds wake_interval() const {
        return std::clamp(std::chrono::milliseconds(limit_ / 4), std::chrono::milliseconds(1),
                          std::chrono::milliseconds(1000));
    }

    // False once the stall limit is reached without a complete line.
    bool wake(Clock::time_point now, bool saw_line) {
        const auto gap = now - last_;
        last_ = now;
        if (saw_line) {
            silent_ = {};
            return true;
        }
        if (gap <= wake_interval() * 5) silent_ += gap;
        return silent_ < limit_;
    }

private:
    std::chrono::milliseconds limit_;
    Clock::time_point last_;
    Clock::duration silent_{};
};

}  // namespace orvik::deepseek
