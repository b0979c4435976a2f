// The cl100k_base pre-split: cuts text into the pieces that BPE encodes alone.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvik::tokens {

// The compiled cl100k_base split pattern (PCRE2, UTF + UCP, JIT). The code is
// shared read-only between threads; each thread keeps its own match state.
class PreSplitter {
public:
    static std::expected<PreSplitter, std::string> try_create();

    // Calls piece(std::string_view) for each piece of `text` in order; the
    // pieces cover the text. `text` must be valid UTF-8.
    template <class F>
    void split(std::string_view text, F&& piece) const {
        split_impl(text, &piece, [](void* f, std::string_view p) { (*static_cast<F*>(f))(p); });
    }

private:
    struct Code;
    using Sink = void (*)(void*, std::string_view);
    void split_impl(std::string_view text, void* ctx, Sink sink) const;

    std::shared_ptr<const Code> code_;
};

}  // namespace orvik::tokens
