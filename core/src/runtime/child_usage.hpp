// What sub-agent runs spent, held until the parent's turn prices it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "types/message.hpp"

namespace orvik::runtime {

// The token usage of child runs and fork lenses, by the model that served
// them, shared by every copy of a configuration. Children add as they spend
// (a background child when it ends); the front end takes it when a turn ends
// and prices each entry at its own model's prices. Usage of one model is
// summed, so it stays small when nobody takes it (the daemon).
class ChildUsage {
public:
    struct Entry {
        std::optional<std::string> model;
        TokenUsage usage;
    };

    void add(const std::optional<std::string>& model, const TokenUsage& usage);
    void add_all(std::vector<Entry> entries);
    // Everything added since the last take, then nothing.
    std::vector<Entry> take();

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace orvik::runtime
