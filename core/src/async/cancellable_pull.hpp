// One pull of a stream raced against the session's cancellation token.
#pragma once

#include <stop_token>
#include <variant>

#include "async/cancellation_token.hpp"
#include "async/stream.hpp"
#include "async/wait_result.hpp"

namespace orvik::async {

// Pulls the next item unless `token` is cancelled first: the item, Closed
// when the stream ended, or Stopped when the cancellation won. A cancellation
// during the pull interrupts the stream, whose blocked wait then returns at
// once; the caller is expected to drop the stream after Stopped. An item that
// arrived is never thrown away: the cancellation is then seen on the next pull.
template <class T>
std::variant<T, Closed, Stopped> next_unless_cancelled(Stream<T>& stream, const CancellationToken& token) {
    if (token.is_cancelled()) return Stopped{};
    std::optional<T> item;
    {
        std::stop_callback interrupt(token.token(), [&stream]() noexcept { stream.interrupt(); });
        item = stream.next();
    }
    if (item) return std::variant<T, Closed, Stopped>(std::in_place_index<0>, std::move(*item));
    if (token.is_cancelled()) return Stopped{};
    return Closed{};
}

}  // namespace orvik::async
