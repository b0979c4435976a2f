// Splits a streamed reply's bytes into lines and hands on the payloads of its "data: " lines.
#pragma once

#include <string>
#include <string_view>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::deepseek {

// The server-sent-event reader of the chat API. Lines end at "\n" (trailing
// "\r"s removed) and are decoded as lossy UTF-8; only lines starting with
// exactly "data: " count, and a "[DONE]" payload is skipped (the end of the
// body, not the marker, ends a reply). Keeps only the unfinished line.
class SseLineSplitter {
public:
    // Calls on_payload(std::string_view) for each payload completed by
    // `bytes`, in order, until it returns false; then returns false.
    template <class OnPayload>
    bool feed(std::string_view bytes, OnPayload&& on_payload);

    // The bytes of an unfinished last line; dropped when the body ends.
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    template <class OnPayload>
    static bool line(std::string_view raw, OnPayload& on_payload);

    std::string buffer_;
};

template <class OnPayload>
bool SseLineSplitter::feed(std::string_view bytes, OnPayload&& on_payload) {
    if (!buffer_.empty()) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            buffer_.append(bytes);
            return true;
        }
        buffer_.append(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        std::string whole;
        whole.swap(buffer_);
        if (!line(whole, on_payload)) return false;
    }
    // Complete lines are read straight from the piece, without copying.
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
        if (!line(bytes.substr(0, nl), on_payload)) return false;
        bytes.remove_prefix(nl + 1);
    }
    buffer_.append(bytes);
    return true;
}

template <class OnPayload>
bool SseLineSplitter::line(std::string_view raw, OnPayload& on_payload) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.starts_with("data: ")) return true;
    raw.remove_prefix(6);
    std::string decoded;
    if (!util::is_valid_utf8(raw)) {
        decoded = util::from_utf8_lossy(raw);
        raw = decoded;
    }
    if (util::trim_ascii_space(raw) == "[DONE]") return true;
    return on_payload(raw);
}

}  // namespace orvik::deepseek
