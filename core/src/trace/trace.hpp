// Structured trace events (level, target, message, named fields) sent to an optional sink.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::trace {

enum class Level { Error, Warn, Info, Debug };

// A field's value as a call site passes it: a scalar, a view of a string or of
// a list of strings, or a JSON value. It only refers to what it was made from
// and becomes JSON inside emit(), so a call site builds no JSON, and with no
// sink installed nothing is converted at all. Signed and unsigned integers stay
// apart, as they do in JSON numbers.
class FieldValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Double, String, Strings, Json };

    constexpr FieldValue(std::nullptr_t) noexcept : kind_(Kind::Null), signed_(0) {}
    constexpr FieldValue(std::nullopt_t) noexcept : kind_(Kind::Null), signed_(0) {}
    constexpr FieldValue(bool value) noexcept : kind_(Kind::Bool), bool_(value) {}
    constexpr FieldValue(short value) noexcept : kind_(Kind::Signed), signed_(value) {}
    constexpr FieldValue(int value) noexcept : kind_(Kind::Signed), signed_(value) {}
    constexpr FieldValue(long value) noexcept : kind_(Kind::Signed), signed_(value) {}
    constexpr FieldValue(long long value) noexcept : kind_(Kind::Signed), signed_(value) {}
    constexpr FieldValue(unsigned short value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
    constexpr FieldValue(unsigned value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
    constexpr FieldValue(unsigned long value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
    constexpr FieldValue(unsigned long long value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
    constexpr FieldValue(double value) noexcept : kind_(Kind::Double), double_(value) {}
    constexpr FieldValue(const char* value) noexcept : kind_(Kind::String), string_(value) {}
    constexpr FieldValue(std::string_view value) noexcept : kind_(Kind::String), string_(value) {}
    FieldValue(const std::string& value) noexcept : kind_(Kind::String), string_(value) {}
    FieldValue(std::span<const std::string> value) noexcept : kind_(Kind::Strings), strings_(value) {}
    FieldValue(const std::vector<std::string>& value) noexcept : FieldValue(std::span<const std::string>(value)) {}
    // An absent optional is null.
    FieldValue(const std::optional<std::uint64_t>& value) noexcept
        : FieldValue(value ? FieldValue(*value) : FieldValue(nullptr)) {}
    FieldValue(const std::optional<std::string>& value) noexcept
        : FieldValue(value ? FieldValue(*value) : FieldValue(nullptr)) {}
    constexpr FieldValue(const nlohmann::json& value) noexcept : kind_(Kind::Json), json_(&value) {}

    Kind kind() const noexcept { return kind_; }
    nlohmann::json to_json() const;

private:
    Kind kind_;
    union {
        bool bool_;
        std::int64_t signed_;
        std::uint64_t unsigned_;
        double double_;
        std::string_view string_;
        std::span<const std::string> strings_;
        const nlohmann::json* json_;
    };
};

// One named field as a call site writes it: {"field", value}. It refers to its
// value, so it lives only as long as the call's argument list.
struct Field {
    std::string_view name;
    FieldValue value;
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
