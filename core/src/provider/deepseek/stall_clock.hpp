// How long a reply has gone without data, as the reader sees it.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvik::deepseek {

// What the reader saw arrive since its last wake-up.
enum class Arrival {
    Nothing,
    Filler,  // a complete line or a byte that carries nothing: keep-alive comments, blank lines
    Data,    // a data event: a data line with content, or a body byte that is not blank
};

// The reader wakes at least every wake_interval() and reports each wake-up
// with what arrived since the last one. Two limits apply: once data has
// started, only data resets the stall limit; before it, filler keeps the
// connection alive for the stall limit while the wait limit bounds the whole
// time with no data at all (a service may queue a request for minutes and say
// so with keep-alives, but not for ever). Only the time between wake-ups
// counts; a gap far longer than the interval means the process was stopped
// (Ctrl+Z) or starved, which is no silence of the server.
class StallClock {
public:
    using Clock = std::chrono::steady_clock;

    StallClock(std::chrono::milliseconds stall_limit, std::chrono::milliseconds wait_limit,
               Clock::time_point now = Clock::now())
        : stall_limit_(stall_limit), wait_limit_(wait_limit), last_(now) {}

    std::chrono::milliseconds wake_interval() const {
        return std::clamp(std::chrono::milliseconds(std::min(stall_limit_, wait_limit_) / 4),
                          std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    }

    // False once a limit is reached.
    bool wake(Clock::time_point now, Arrival arrival) {
        const auto gap = now - last_;
        last_ = now;
        const Clock::duration counted = gap <= wake_interval() * 5 ? gap : Clock::duration{};
        if (arrival == Arrival::Data) {
            data_started_ = true;
            silent_ = {};
            return true;
        }
        if (data_started_) {
            silent_ += counted;
            return silent_ < stall_limit_;
        }
        waited_ += counted;
        silent_ = arrival == Arrival::Filler ? Clock::duration{} : silent_ + counted;
        return silent_ < stall_limit_ && waited_ < wait_limit_;
    }

private:
    std::chrono::milliseconds stall_limit_;
    std::chrono::milliseconds wait_limit_;
    Clock::time_point last_;
    Clock::duration silent_{};
    Clock::duration waited_{};
    bool data_started_ = false;
};

}  // namespace orvik::deepseek
