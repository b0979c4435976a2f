// Splits a streamed reply's bytes into lines and hands on the payloads of its "data: " lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::deepseek {

// The server-sent-event reader of the chat API. Lines end at "\n" (trailing
// "\r"s removed) and are decoded as lossy UTF-8; only lines starting with
// exactly "data: " count, and a "[DONE]" payload is skipped (the end of the
// body, not the marker, ends a reply). Keeps only the unfinished line.
//
// An unfinished line longer than one block is held in blocks and joined once
// its end arrives, into a buffer of the exact size: a growing buffer would be
// copied at each doubling and leave its freed predecessors behind, about
// twice the line's size for a reply of many megabytes in one line.
class SseLineSplitter {
public:
    static constexpr std::size_t kDefaultBlock = std::size_t(4) << 20;

    explicit SseLineSplitter(std::size_t block = kDefaultBlock) : block_(std::max<std::size_t>(block, 1)) {}

    // Calls on_payload(std::string_view payload, std::string* line) for each
    // payload completed by `bytes`, in order, until it returns false; then returns
    // false. `line`, when not null, is a buffer holding the payload that the
    // callback may take over (a line the splitter joined or decoded itself).
    template <class OnPayload>
    bool feed(std::string_view bytes, OnPayload&& on_payload);

    // The bytes of an unfinished last line; dropped when the body ends.
    std::size_t buffered() const noexcept { return buffer_.size() + held_; }

private:
    template <class OnPayload>
    static bool line(std::string_view raw, std::string* owner, OnPayload& on_payload);
    void hold(std::string_view bytes);
    // The unfinished line and `tail`, in one buffer; the splitter holds nothing after.
    std::string take_line(std::string_view tail);

    std::size_t block_;
    std::string buffer_;             // an unfinished line up to one block
    std::vector<std::string> more_;  // the rest of a longer one, a block each
    std::size_t held_ = 0;           // the bytes in `more_`
};

inline void SseLineSplitter::hold(std::string_view bytes) {
    if (more_.empty() && buffer_.size() + bytes.size() <= block_) {
        buffer_.append(bytes);
        return;
    }
    held_ += bytes.size();
    while (!bytes.empty()) {
        if (more_.empty() || more_.back().size() >= block_) more_.emplace_back().reserve(block_);
        std::string& block = more_.back();
        const std::size_t n = std::min(bytes.size(), block_ - block.size());
        block.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
    }
}

inline std::string SseLineSplitter::take_line(std::string_view tail) {
    std::string whole;
    if (more_.empty()) {
        whole.swap(buffer_);
        whole.append(tail);
        return whole;
    }
    whole.reserve(buffer_.size() + held_ + tail.size());
    whole.append(buffer_);
    std::string().swap(buffer_);
    for (std::string& block : more_) {
        whole.append(block);
        std::string().swap(block);  // freed as it is copied, for the decoded text to reuse
    }
    more_.clear();
    held_ = 0;
    whole.append(tail);
    return whole;
}

template <class OnPayload>
bool SseLineSplitter::feed(std::string_view bytes, OnPayload&& on_payload) {
    if (buffered() != 0) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            hold(bytes);
            return true;
        }
        std::string whole = take_line(bytes.substr(0, nl));
        bytes.remove_prefix(nl + 1);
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
