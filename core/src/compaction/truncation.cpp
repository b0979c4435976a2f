// Per-result and per-message limits of tool results.
#include "compaction/truncation.hpp"

#include <algorithm>
#include <numeric>

#include "util/truncate.hpp"

namespace orvik::compaction {
namespace {

// A tool result's own preview objects still cost some bytes after shortening.
constexpr std::uint64_t kPreviewAllowance = 80;
// A result whose text is at most this long gives nothing in the total pass, and a longer one is
// never asked to go below it.
constexpr std::uint64_t kKeepAtLeast = 100;

// Both limits measure this compact JSON text, so the quotes of a string content count. Non-ASCII
// characters stay unescaped, and invalid UTF-8 is replaced where the default handler would throw.
std::string render(const nlohmann::json& content) {
    return content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `chars` counts characters while `original_length` is in bytes, so a preview of multi-byte text
// can hold more bytes than `chars`.
nlohmann::json preview(std::uint64_t original_length, const std::string& text, std::uint64_t chars) {
    return nlohmann::json{{"original_char_count", original_length},
                          {"preview", std::string(util::truncate_chars(text, chars))},
                          {"truncated", true}};
}

}  // namespace

TruncatedMessage truncate_message_contents(Message message, std::uint64_t per_result, std::uint64_t total) {
    if (per_result == kUnlimited && total == kUnlimited) return {std::move(message), false};

    std::vector<ToolResult> results;
    for (const auto& block : message.blocks) {
        if (const auto* result = std::get_if<ToolResult>(&block)) results.push_back(*result);
    }
    // A message without tool results comes back as it was, however long its texts are.
    if (results.empty()) return {std::move(message), false};

    std::vector<std::string> rendered;
    rendered.reserve(results.size());
    for (const auto& result : results) rendered.push_back(render(result.content));

    bool changed = false;
    if (per_result != kUnlimited) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (rendered[i].size() <= per_result) continue;
            results[i].content = preview(rendered[i].size(), rendered[i], per_result);
            // Rendered again so that the total pass counts the preview object itself, with its
            // keys and escaped quotes.
            rendered[i] = render(results[i].content);
            changed = true;
        }
    }

    // Set once the sum is over the limit, even if every result then proves too short to give
    // anything; the message is still reported as truncated.
    bool total_pass = false;
    if (total != kUnlimited) {
        const std::uint64_t sum =
            std::accumulate(rendered.begin(), rendered.end(), std::uint64_t{0},
                            [](std::uint64_t acc, const std::string& s) { return acc + s.size(); });
        if (sum > total) {
            total_pass = true;
            std::vector<std::size_t> order(results.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Only the indices are sorted, so the results keep their message order; among equal
            // lengths the earlier result gives first.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return rendered[a].size() > rendered[b].size(); });
            std::uint64_t allowance = 0;
            for (const auto& result : results) {
                if (result.content.is_object() && result.content.contains("preview")) allowance += kPreviewAllowance;
            }
            std::uint64_t excess = sum + allowance > total ? sum + allowance - total : 0;
            for (std::size_t index : order) {
                if (excess == 0) break;
                const std::uint64_t length = rendered[index].size();
                if (length <= kKeepAtLeast) continue;
                const std::uint64_t give = std::min(length - kKeepAtLeast, excess);
                // With lengths 302 and 602 and a total of 800, the excess is 104: the longer
                // result gives all of it and keeps 498 characters. A result already shortened
                // above is cut as the text of its preview object, and `original_char_count` then
                // holds that text's length.
                results[index].content = preview(length, rendered[index], length - give);
                excess -= give;
            }
        }
    }

    if (!changed && !total_pass) return {std::move(message), false};
    return {Message::tool_results(std::move(results)), true};
}

}  // namespace orvik::compaction
