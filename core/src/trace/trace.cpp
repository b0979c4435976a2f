/*
 * Holds the one installed sink and delivers events to it. An atomic flag lets call sites skip
 * emit() cheaply, while the pointer itself is read and changed only under the mutex. Field values
 * are turned into owned JSON before delivery, so a sink may keep an event after the call returns.
 */
#include "trace/trace.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace orvik::trace {

namespace {

// Held while an event is recorded, so set_sink() never pulls a sink out from under it.
std::mutex g_mutex;
Sink* g_sink = nullptr;

}  // namespace

std::atomic<bool> detail::g_has_sink{false};

nlohmann::json FieldValue::to_json() const {
    switch (kind_) {
        case Kind::Null:
            return nullptr;
        case Kind::Bool:
            return bool_;
        case Kind::Signed:
            return signed_;
        case Kind::Unsigned:
            return unsigned_;
        case Kind::Double:
            return double_;
        case Kind::String:
            return string_;
        case Kind::Strings: {
            auto list = nlohmann::json::array();
            for (const auto& text : strings_) list.push_back(text);
            return list;
        }
        case Kind::Json:
            return *json_;
    }
    return nullptr;
}

// With duplicate names the first wins; the pointer refers into this event's own list.
const nlohmann::json* Event::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return &value;
    return nullptr;
}

Sink* set_sink(Sink* sink) {
    std::lock_guard lock(g_mutex);
    Sink* previous = std::exchange(g_sink, sink);
    // Relaxed is enough because the flag is only a hint: emit() checks the pointer again under the
    // lock.
    detail::g_has_sink.store(sink != nullptr, std::memory_order_relaxed);
    return previous;
}

void detail::emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Event event{level, std::string(target), std::string(message), {}};
    event.fields.reserve(fields.size());
    for (const auto& field : fields) event.fields.emplace_back(std::string(field.name), field.value.to_json());
    // Taken after the conversion to keep the locked part short.
    std::lock_guard lock(g_mutex);
    if (g_sink) g_sink->record(event);
}

}  // namespace orvik::trace
