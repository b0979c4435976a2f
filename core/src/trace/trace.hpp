// Structured trace events (level, target, message, named fields) sent to an optional sink.
#pragma once

#include <atomic>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::trace {

enum class Level { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG"
std::string_view level_name(Level level);

// One named field as a call site writes it: {"field", value}.
struct Field {
    std::string_view name;
    nlohmann::json value;
};

struct Event {
    Level level;
    std::string target;  // the emitting module's path, e.g. "orvik_agent::runtime::session"
    std::string message;
    std::vector<std::pair<std::string, nlohmann::json>> fields;

    // The field's value, or nullptr when the event has no such field.
    const nlohmann::json* field(std::string_view name) const;
};

// Receives every event while installed. record() may be called from any
// thread, one call at a time; it must not emit events itself.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void record(const Event& event) = 0;
};

// Installs `sink` (nullptr removes it) and returns the one it replaces. Waits
// for an event being recorded by the old sink to finish. The program installs
// none, so events cost one relaxed load.
Sink* set_sink(Sink* sink);

namespace detail {
extern std::atomic<bool> g_has_sink;
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

inline bool is_enabled() noexcept { return detail::g_has_sink.load(std::memory_order_relaxed); }

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (is_enabled()) detail::emit(level, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}

}  // namespace orvik::trace
