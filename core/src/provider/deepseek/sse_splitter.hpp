// Splits a streamed reply's bytes into lines and hands on the payloads of its "data: " lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::deepseek {

// The server-sent-event reader of the chat API. Lines end at "\n" (trailing
// "\r"s removed) and are decoded as lossy UTF-8; only lines starting with
// exactly "data: " count, and a "[DONE]" payload is skipped (the end of the
// body, not the marker, ends a reply). Keeps only the unfinished line.
//
// An unfinished line that outgrows one block goes on in one buffer reserved at
// sixteen times its size, of which only the pages the line fills are ever
// touched: a reply of many megabytes in one line is received, decoded in place
// and handed on in the one buffer, copied about once per sixteen-fold growth.
// A doubling buffer would be copied at each doubling, and each copy would fault
// in fresh pages while its predecessor is still held.
//
// The pages of a long line are faulted in a megabyte or two ahead of its bytes, by
// one call per stretch rather than one trap per page: where a page fault is
// costly (a virtual machine's), touching a fresh page costs more than receiving
// a page of text.
class SseLineSplitter {
public:
    static constexpr std::size_t kDefaultBlock = std::size_t(4) << 20;

    explicit SseLineSplitter(std::size_t block = kDefaultBlock) : block_(std::max<std::size_t>(block, 1)) {}

    // Calls on_payload(std::string_view payload, std::string* line) for each
    // payload completed by `bytes`, in order, until it returns false; then returns
    // false. `line`, when not null, is a buffer holding the payload that the
    // callback may take over (a line the splitter held or decoded itself).
    template <class OnPayload>
    bool feed(std::string_view bytes, OnPayload&& on_payload);

    // The bytes of an unfinished last line; dropped when the body ends.
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    template <class OnPayload>
    static bool line(std::string_view raw, std::string* owner, OnPayload& on_payload);
    void hold(std::string_view bytes);
    void grow(std::size_t capacity);
    void fault_ahead(std::size_t incoming);
    std::string take_line();

    std::size_t block_;
    std::string buffer_;       // the unfinished line
    std::size_t faulted_ = 0;  // the bytes of buffer_'s reservation faulted in ahead
};

template <class OnPayload>
bool SseLineSplitter::feed(std::string_view bytes, OnPayload&& on_payload) {
    if (buffered() != 0) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            hold(bytes);
            return true;
        }
        hold(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
        // Taken out, so a long line the callback leaves is freed here, not held to the next one.
        std::string whole = take_line();
        if (!line(whole, &whole, on_payload)) return false;
    }
    // Complete lines are read straight from the piece, without copying.
    for (auto nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n')) {
        if (!line(bytes.substr(0, nl), nullptr, on_payload)) return false;
        bytes.remove_prefix(nl + 1);
    }
    hold(bytes);
    return true;
}

template <class OnPayload>
bool SseLineSplitter::line(std::string_view raw, std::string* owner, OnPayload& on_payload) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (!raw.starts_with("data: ")) return true;
    raw.remove_prefix(6);
    std::string decoded;
    if (!util::is_valid_utf8(raw)) {
        decoded = util::from_utf8_lossy(raw);
        raw = decoded;
        owner = &decoded;
    }
    if (util::trim_ascii_space(raw) == "[DONE]") return true;
    return on_payload(raw, owner);
}

}  // namespace orvik::deepseek
