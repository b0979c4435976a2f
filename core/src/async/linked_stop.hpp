// A stop source that is requested as soon as any of several stop tokens is.
#pragma once

#include <initializer_list>
#include <memory>
#include <stop_token>
#include <vector>

namespace orvik::async {

// Joins the stop signals of one operation (the session's cancellation, the
// turn's own stop, a task set's stop) into one token. Requesting it directly
// stops only this source, never its parents. Movable; link() is not
// thread-safe against itself, token() and request_stop() are.
class LinkedStop {
public:
    LinkedStop() = default;
    LinkedStop(std::initializer_list<std::stop_token> parents);

    // Adds a parent; an already requested parent requests this source at once.
    void link(std::stop_token parent);
    std::stop_token token() const noexcept { return source_.get_token(); }
    bool request_stop() noexcept { return source_.request_stop(); }
    bool stop_requested() const noexcept { return source_.stop_requested(); }

private:
    struct Forward {
        std::stop_source target;
        void operator()() noexcept { target.request_stop(); }
    };
    std::stop_source source_;
    std::vector<std::unique_ptr<std::stop_callback<Forward>>> links_;
};

}  // namespace orvik::async
