// The named outcomes of a blocking wait besides its value.
#pragma once

namespace orvik::async {

// The other side went away (queue closed, one-shot sender dropped) and nothing is left.
struct Closed {
    bool operator==(const Closed&) const = default;
};
// The waiter's stop token was requested.
struct Stopped {
    bool operator==(const Stopped&) const = default;
};
// The wait's time limit passed.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

}  // namespace orvik::async
