// How long a reply has gone without data, as the reader sees it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "util/resumes.hpp"

namespace orvik::deepseek {

// What the reader saw arrive since its last wake-up.
enum class Arrival {
    Nothing,
    Filler,  // bytes that carry nothing: the status line and headers, 1xx, chunk framing, keep-alives
    Data,    // a data event: a data line with content, or a body byte that is not blank
};

// The reader wakes at least every wake_interval() from the moment its request
// is sent and reports each wake-up with what arrived since the last one. Two
// limits apply: once data has started, only data resets the stall limit;
// before it, filler keeps the connection alive for the stall limit while the
// wait limit bounds the whole time with no data at all (a service may queue a
// request for minutes and say so with keep-alives, but not for ever). Time
// while the process was stopped does not count: a gap during which it was
// continued (the resume count moved) adds nothing. A gap far longer than the
// interval is judged at the next wake, since after a resume another thread
// may run before the SIGCONT handler has.
class StallClock {
public:
    using Clock = std::chrono::steady_clock;

    StallClock(std::chrono::milliseconds stall_limit, std::chrono::milliseconds wait_limit,
               Clock::time_point now = Clock::now(), std::uint64_t resumes = util::resume_count())
        : stall_limit_(stall_limit), wait_limit_(wait_limit), last_(now), resumes_(resumes) {}

    std::chrono::milliseconds wake_interval() const {
        return std::clamp(std::chrono::milliseconds(std::min(stall_limit_, wait_limit_) / 4),
                          std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    }

    // Starts the count again: the request's last byte was written now.
    void restart(Clock::time_point now = Clock::now()) {
        last_ = now;
        silent_ = waited_ = {};
        held_ = {};
    }

    // Whether the wait limit, not the stall limit, was reached: no data came at all.
    bool waited_out() const { return !data_started_ && waited_ >= wait_limit_; }

    // False once a limit is reached.
    bool wake(Clock::time_point now, Arrival arrival) { return wake(now, arrival, util::resume_count()); }

    bool wake(Clock::time_point now, Arrival arrival, std::uint64_t resumes) {
        const Clock::duration gap = now - last_;
        last_ = now;
        const bool resumed = resumes != resumes_;
        resumes_ = resumes;
        // The stop lay in this gap or in the one held back.
        if (!resumed) {
            silent_ += held_.silent;
            waited_ += held_.waited;
        }
        held_ = {};
        if (arrival == Arrival::Data) {
            data_started_ = true;
            silent_ = {};
            return true;
        }
        Span span;
        if (!resumed) {
            span.waited = data_started_ ? Clock::duration{} : gap;
            span.silent = data_started_ || arrival == Arrival::Nothing ? gap : Clock::duration{};
        }
        if (!data_started_ && arrival == Arrival::Filler) silent_ = {};
        if (gap > wake_interval() * 2)
            held_ = span;
        else {
            silent_ += span.silent;
            waited_ += span.waited;
        }
        return silent_ < stall_limit_ && (data_started_ || waited_ < wait_limit_);
    }

private:
    struct Span {
        Clock::duration silent{};
        Clock::duration waited{};
    };

    std::chrono::milliseconds stall_limit_;
    std::chrono::milliseconds wait_limit_;
    Clock::time_point last_;
    std::uint64_t resumes_;
    Clock::duration silent_{};
    Clock::duration waited_{};
    Span held_;
    bool data_started_ = false;
};

}  // namespace orvik::deepseek
