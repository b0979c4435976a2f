// One pull of a stream raced against the session's cancellation token and the caller's own stop.
#pragma once

#include <optional>
#include <stop_token>
#include <variant>

#include "async/cancellation_token.hpp"
#include "async/stream.hpp"
#include "async/wait_result.hpp"

namespace orvik::async {

// Pulls the next item unless `token` is cancelled or `stop` requested first:
// the item, Closed when the stream ended, or Stopped. Either signal interrupts
// the stream, whose blocked wait then returns at once; the caller drops the
// stream after Stopped. An item that arrived while the token was cancelled is
// kept (the cancellation shows on the next pull), but one that arrived after
// `stop` is not: the caller is going away.
template <class T>
std::variant<T, Closed, Stopped> next_unless_cancelled(Stream<T>& stream, const CancellationToken& token,
                                                        std::stop_token stop = {}) {
    if (stop.stop_requested() || token.is_cancelled()) return Stopped{};
    std::optional<T> item;
    {
        auto interrupt = [&stream]() noexcept { stream.interrupt(); };
        std::stop_callback on_cancel(token.token(), interrupt);
        std::stop_callback on_stop(stop, interrupt);
        item = stream.next();
    }
    if (stop.stop_requested()) return Stopped{};
    if (item) return std::variant<T, Closed, Stopped>(std::in_place_index<0>, std::move(*item));
    if (token.is_cancelled()) return Stopped{};
    return Closed{};
}

}  // namespace orvik::async
