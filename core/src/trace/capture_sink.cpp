/*
 * Collects trace events in memory for as long as the object lives, with one mutex guarding both
 * recording and the queries.
 */
#include "trace/capture_sink.hpp"

#include <algorithm>

namespace orvik::trace {

// `previous_` is declared last, so the mutex and the list exist before events can arrive.
CaptureSink::CaptureSink() : previous_(set_sink(this)) {}

// set_sink waits for a running record(), so the members outlive it. Nested sinks must end in
// reverse order.
CaptureSink::~CaptureSink() { set_sink(previous_); }

void CaptureSink::record(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<Event> CaptureSink::find(std::string_view message, std::optional<Level> level) const {
    std::lock_guard lock(mutex_);
    for (const auto& event : events_)
        if (event.message == message && (!level || event.level == *level)) return event;
    return std::nullopt;
}

std::size_t CaptureSink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Event& event) { return event.message == message; }));
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace orvik::trace
