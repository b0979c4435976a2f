// Argument summaries and result texts for executor events.
#include "executor/summary.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <span>

#include "json/writer.hpp"
#include "util/unicode.hpp"

namespace orvik::executor {

namespace {

// Turns a call's JSON arguments and a result's JSON content into short display texts.
// summarize_tool_arguments matches the lowercased tool name against kRows to get a key list and a
// Shape, falling back to kAnyTool with FirstLine. The first listed key present in the arguments
// supplies the text, which is returned whole or passed through first_line_summary.
enum class Shape { FirstLine, Whole };

struct Row {
    // The second name is empty for a row with one tool; the lookup has to skip it, or an empty
    // tool name would match that row.
    std::array<std::string_view, 2> names;
    std::span<const std::string_view> keys;
    Shape shape;
};

constexpr std::string_view kCommand[] = {"command"};
constexpr std::string_view kPath[] = {"file_path", "path"};
constexpr std::string_view kPattern[] = {"pattern"};
constexpr std::string_view kTask[] = {"description", "prompt"};
constexpr std::string_view kUrl[] = {"url", "urls"};
constexpr std::string_view kQuery[] = {"query"};
constexpr std::string_view kAnyTool[] = {"command", "file_path", "path", "pattern", "query", "url", "description"};

const Row kRows[] = {
    {{"bash", "shell"}, kCommand, Shape::FirstLine},
    {{"read", "edit"}, kPath, Shape::Whole},
    {{"write", ""}, kPath, Shape::Whole},
    {{"grep", "glob"}, kPattern, Shape::Whole},
    {{"task", "agent"}, kTask, Shape::FirstLine},
    {{"webfetch", ""}, kUrl, Shape::Whole},
    {{"websearch", ""}, kQuery, Shape::Whole},
};

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut must not fall on one.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string first_line_summary(std::string_view text) {
    std::string_view line = text;
    if (auto lf = text.find('\n'); lf != std::string_view::npos) {
        line = text.substr(0, lf);
        // Only a "\r" before the line feed is dropped; one at the end of a text without a line
        // feed stays.
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.size() <= 120) return std::string(line);
    // The ellipsis takes three bytes, so 117 + 3 stays within 120.
    std::size_t cut = 117;
    while (cut > 0 && is_continuation(line[cut])) --cut;
    return std::string(line.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string summarize_tool_arguments(std::string_view tool_name, const nlohmann::json& arguments) {
    const std::string lowered = util::to_lower(tool_name);
    std::span<const std::string_view> keys = kAnyTool;
    Shape shape = Shape::FirstLine;
    for (const auto& row : kRows) {
        if (lowered == row.names[0] || (!row.names[1].empty() && lowered == row.names[1])) {
            keys = row.keys;
            shape = row.shape;
            break;
        }
    }
    if (!arguments.is_object()) return {};
    for (auto key : keys) {
        auto it = arguments.find(key);
        if (it == arguments.end()) continue;
        // A present key of another type ends the search: {"path": 5, "query": "q"} gives an empty
        // summary, not "q".
        if (!it->is_string()) return {};
        const auto& value = it->get_ref<const std::string&>();
        return shape == Shape::Whole ? value : first_line_summary(value);
    }
    return {};
}

std::string result_text(const nlohmann::json& content) {
    if (content.is_object()) {
        for (const char* key : {"message", "error", "output"}) {
            auto it = content.find(key);
            // Here a value that is not a string is passed over and the next key is tried.
            if (it != content.end() && it->is_string()) return it->get<std::string>();
        }
    }
    return json::dump(content);
}

}  // namespace orvik::executor
