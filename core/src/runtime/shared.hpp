// An immutable value that copies share, for the turn events that carry a reply.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "types/message.hpp"

namespace orvik::runtime {

// Copies share one value, read-only: a reply of many megabytes goes from the
// turn to its consumer without a copy. take() gets the value back for the
// history, moved out once no other copy is left (the consumer dropped the
// event), copied while one is.
template <class T>
class Shared {
public:
    Shared() = default;
    Shared(T value) : value_(std::make_shared<T>(std::move(value))) {}

    const T& get() const noexcept {
        static const T none{};
        return value_ ? *value_ : none;
    }
    operator const T&() const noexcept { return get(); }
    const T* operator->() const noexcept { return &get(); }

    T take() && {
        if (!value_) return T{};
        if (value_.use_count() == 1) {
            // Orders the other holders' last reads before the move.
            std::atomic_thread_fence(std::memory_order_acquire);
            return std::move(*value_);
        }
        return *value_;
    }

    friend bool operator==(const Shared& a, const Shared& b) { return a.get() == b.get(); }

private:
    std::shared_ptr<T> value_;  // null for the empty value; const to every holder but take()
};

// A shared text, read as a string_view.
class SharedText : public Shared<std::string> {
public:
    using Shared::Shared;
    SharedText() = default;
    SharedText(const char* text) : Shared(std::string(text)) {}

    operator std::string_view() const noexcept { return get(); }
    const std::string& str() const noexcept { return get(); }
    std::size_t size() const noexcept { return get().size(); }
    bool empty() const noexcept { return get().empty(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.get() == b.get(); }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.get() == b; }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.get() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.get() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.get(); }
};

using SharedMessage = Shared<Message>;

}  // namespace orvik::runtime

template <>
struct fmt::formatter<orvik::runtime::SharedText> : fmt::formatter<std::string_view> {
    auto format(const orvik::runtime::SharedText& text, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(text.str(), context);
    }
};
