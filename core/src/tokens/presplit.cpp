// The cl100k_base pre-split pattern on PCRE2.
#include "tokens/presplit.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace orvik::tokens {
namespace {

// tiktoken's pattern, with \s spelled out as Unicode White_Space (what the
// reference regex engine means by \s): PCRE2's UCP \s leaves out U+0085.
constexpr std::string_view kPattern = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3})"
                                      R"(| ?[^\t-\r\x{85}\p{Z}\p{L}\p{N}]+[\r\n]*|[\t-\r\x{85}\p{Z}]*[\r\n]+)"
                                      R"(|[\t-\r\x{85}\p{Z}]+(?![^\t-\r\x{85}\p{Z}])|[\t-\r\x{85}\p{Z}]+)";

// Per-thread match state: match data for one pair and a JIT stack large
// enough for long whitespace runs.
struct ThreadState {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    ThreadState() {
        if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadState() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
    }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
};

ThreadState& thread_state() {
    thread_local ThreadState state;
    return state;
}

}  // namespace

struct PreSplitter::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

std::expected<PreSplitter, std::string> PreSplitter::try_create() {
    auto code = std::make_shared<Code>();
    int error = 0;
    PCRE2_SIZE offset = 0;
    code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (!code->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return std::unexpected("compiling the pre-split pattern: " + std::string(reinterpret_cast<char*>(message)));
    }
    // Without JIT the interpreter gives the same pieces, only slower.
    code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
    PreSplitter splitter;
    splitter.code_ = std::move(code);
    return splitter;
}

void PreSplitter::split_impl(std::string_view text, void* ctx, Sink sink) const {
    auto& state = thread_state();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE pos = 0;
    while (pos < text.size()) {
        int rc = code_->jit ? pcre2_jit_match(code_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, state.data,
                                              state.context)
                            : -1;
        if (!code_->jit || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            rc = pcre2_match(code_->code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, state.data, state.context);
        }
        if (rc < 0) {
            // Every character falls in some alternative, so this is a limit
            // being hit; the rest still counts as one more piece.
            sink(ctx, text.substr(pos));
            return;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state.data);
        const PCRE2_SIZE start = ov[0];
        const PCRE2_SIZE end = ov[1];
        if (start > pos) sink(ctx, text.substr(pos, start - pos));
        if (end <= start) {
            // No alternative matches empty; guard the loop anyway.
            sink(ctx, text.substr(start));
            return;
        }
        sink(ctx, text.substr(start, end - start));
        pos = end;
    }
}

}  // namespace orvik::tokens
