/*
 * Forwards every parent's stop into one source through callbacks kept on the heap, since a
 * stop_callback cannot be moved.
 */
#include "async/linked_stop.hpp"

namespace orvik::async {

LinkedStop::LinkedStop(std::initializer_list<std::stop_token> parents) {
    for (const auto& parent : parents) link(parent);
}

void LinkedStop::link(std::stop_token parent) {
    // A token that can never be requested needs no callback.
    if (!parent.stop_possible()) return;
    links_.push_back(std::make_unique<std::stop_callback<Forward>>(std::move(parent), Forward{source_}));
}

}  // namespace orvik::async
