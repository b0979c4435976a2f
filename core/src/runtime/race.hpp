// One pull of a phase's inner stream, raced against the session's token and the turn's own stop.
#pragma once

#include <optional>
#include <stop_token>

#include "async/cancellation_token.hpp"
#include "async/stream.hpp"

namespace orvik::runtime {

enum class PullOutcome { Item, Ended, Cancelled, Stopped };

template <class T>
struct Pulled {
    PullOutcome outcome = PullOutcome::Ended;
    std::optional<T> item;
};

// Either signal interrupts the inner stream, whose blocked wait then returns
// at once; the caller drops the stream after Cancelled or Stopped. The turn's
// stop wins over the token: a dropped turn yields nothing, not "cancelled".
template <class T>
Pulled<T> pull_racing(async::Stream<T>& stream, const async::CancellationToken& token, std::stop_token turn_stop) {
    if (turn_stop.stop_requested()) return {PullOutcome::Stopped, std::nullopt};
    if (token.is_cancelled()) return {PullOutcome::Cancelled, std::nullopt};
    std::optional<T> item;
    {
        auto interrupt = [&stream]() noexcept { stream.interrupt(); };
        std::stop_callback on_cancel(token.token(), interrupt);
        std::stop_callback on_stop(turn_stop, interrupt);
        item = stream.next();
    }
    if (turn_stop.stop_requested()) return {PullOutcome::Stopped, std::nullopt};
    if (item) return {PullOutcome::Item, std::move(item)};
    if (token.is_cancelled()) return {PullOutcome::Cancelled, std::nullopt};
    return {PullOutcome::Ended, std::nullopt};
}

}  // namespace orvik::runtime
