// The mock model provider: answers from a queue of canned replies, no network.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "provider/traits.hpp"

namespace orvik::mock {

// Hands out the replies given at construction, one per call, in order, and
// records every request it receives (also the one that finds the queue empty).
// Safe to share between threads: concurrent callers get distinct replies.
// Streams and token counts come from the interface's defaults.
class MockProvider final : public provider::ModelProvider {
public:
    explicit MockProvider(std::vector<provider::ChatResponse> responses = {});

    Result<provider::ChatResponse> complete(provider::ChatRequest request, std::stop_token stop = {}) const override;

    // A copy of the requests received so far, in arrival order.
    std::vector<provider::ChatRequest> requests() const;

private:
    mutable std::mutex requests_mutex_;
    mutable std::vector<provider::ChatRequest> requests_;
    mutable std::mutex responses_mutex_;
    mutable std::deque<provider::ChatResponse> responses_;
};

// The one reply the front end gives its mock when no provider is configured.
provider::ChatResponse placeholder_reply();

}  // namespace orvik::mock
