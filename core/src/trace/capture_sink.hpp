// A trace sink for tests: installs itself for its lifetime and keeps every event.
#pragma once

#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "trace/trace.hpp"

namespace orvik::trace {

// RAII: the constructor installs this sink, the destructor restores the one
// before it. Thread-safe; events from every thread are kept in arrival order.
class CaptureSink final : public Sink {
public:
    CaptureSink();
    ~CaptureSink() override;
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    void record(const Event& event) override;

    std::vector<Event> events() const;
    // The first event with this message (and level, when given).
    std::optional<Event> find(std::string_view message, std::optional<Level> level = std::nullopt) const;
    std::size_t count(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    Sink* previous_;
};

}  // namespace orvik::trace
