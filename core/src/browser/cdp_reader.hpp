// The DevTools pipe's incoming bytes cut into messages, each bounded by what its leading key says it is.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace orvik::browser {

// Splits the NUL-framed stream into messages as bytes arrive. A reply (its
// first key is "id") may be large (a screenshot); an event names its method
// first, and only the events the client acts on are kept, up to a bound: the
// rest (a page's console messages and exceptions among them) are dropped as
// they arrive, never held whole. An event the client must answer that is
// over its bound (a dialog, a paused request, a navigated frame) becomes a
// short stand-in holding the ids from its head and its tail. Owned by the
// client; one thread.
class CdpReader {
public:
    static constexpr std::size_t kReplyLimit = std::size_t(256) << 20;
    static constexpr std::size_t kEventLimit = std::size_t(4) << 20;

    void feed(std::string_view bytes);
    // Whole messages, oldest first; the client pops them.
    std::deque<std::string>& messages() noexcept { return messages_; }
    // The most bytes one message being read held at once; tests read it.
    std::size_t held_high_water() const noexcept { return high_water_; }

private:
    enum class State { Head, Kept, Dropped };
    void take(std::string_view piece);
    void classify(bool whole);
    void drop_rest();
    void end_message();

    std::deque<std::string> messages_;
    std::string incoming_;
    std::string tail_;  // the last bytes of a dropped event that has a stand-in
    std::string method_;
    State state_ = State::Head;
    std::size_t limit_ = kReplyLimit;
    bool stand_in_ = false;
    std::size_t high_water_ = 0;
};

}  // namespace orvik::browser
