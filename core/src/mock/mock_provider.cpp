// The mock model provider.
#include "mock/mock_provider.hpp"

namespace orvik::mock {

MockProvider::MockProvider(std::vector<provider::ChatResponse> responses)
    : responses_(std::make_move_iterator(responses.begin()), std::make_move_iterator(responses.end())) {}

Result<provider::ChatResponse> MockProvider::complete(provider::ChatRequest request, std::stop_token stop) const {
    {
        // The two mutexes are never held together, so their order cannot cause a deadlock. The
        // request is recorded before the stop check, so a cancelled call appears in the record
        // too.
        std::lock_guard lock(requests_mutex_);
        requests_.push_back(std::move(request));
    }
    // An abandoned call must not use up a reply meant for the next caller.
    if (stop.stop_requested()) return std::unexpected(AgentError::cancelled());
    // Held from the empty check to the pop, so two callers cannot take the same front reply or pop
    // an empty queue.
    std::lock_guard lock(responses_mutex_);
    if (responses_.empty())
        return std::unexpected(AgentError(ProviderError::other("mock provider has no more responses")));
    auto reply = std::move(responses_.front());
    responses_.pop_front();
    return reply;
}

std::vector<provider::ChatRequest> MockProvider::requests() const {
    // The copy is made under the lock, since a concurrent complete() may grow the vector.
    std::lock_guard lock(requests_mutex_);
    return requests_;
}

provider::ChatResponse placeholder_reply() {
    return provider::ChatResponse{Message::assistant("Mock provider has no real response configured."), std::nullopt,
                                  std::nullopt, StopReason::EndTurn};
}

}  // namespace orvik::mock
