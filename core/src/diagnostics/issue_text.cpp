// The slug, title and Markdown text of a failure group.
#include "diagnostics/issue_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvik::diagnostics {

std::string issue_slug(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = util::decode_utf8(text, pos);
        pos += step.length;
        char32_t c = step.code_point;
        char out = '-';
        if (step.valid && c >= 'A' && c <= 'Z')
            out = static_cast<char>(c - 'A' + 'a');
        else if (step.valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            out = static_cast<char>(c);
        if (out == '-' && slug.ends_with('-')) continue;
        slug += out;
    }
    const std::size_t begin = slug.find_first_not_of('-');
    if (begin == std::string::npos) return {};
    const std::size_t end = slug.find_last_not_of('-');
    slug = slug.substr(begin, end - begin + 1);
    if (slug.size() > 80) slug.resize(80);
    return slug;
}

std::string issue_title(const FailureGroup& group) {
    return fmt::format("Tool failure: {} {} ({})", group.tool_name, executor::failure_kind_name(group.failure_kind),
                       issue_slug(group.signature));
}

std::string format_issue_markdown(const FailureGroup& g) {
    const std::string_view kind = executor::failure_kind_name(g.failure_kind);
    const std::string exit = g.exit_code ? std::to_string(*g.exit_code) : std::string("n/a");
    return fmt::format(
        "# Tool failure: {} {}\n"
        "\n"
        "This is a locally generated, privacy-sanitized tool failure summary.\n"
        "\n"
        "- Signature: `{}`\n"
        "- Tool: `{}`\n"
        "- Failure kind: `{}`\n"
        "- Occurrences: {}\n"
        "- First seen: {}\n"
        "- Last seen: {}\n"
        "- Exit code: {}\n"
        "- Argument summary: `{}`\n"
        "\n"
        "## Sanitized Error Summary\n"
        "\n"
        "```\n"
        "{}\n"
        "```\n",
        g.tool_name, kind, g.signature, g.tool_name, kind, g.occurrences, g.first_seen, g.last_seen, exit,
        g.argument_summary, g.error_summary);
}

}  // namespace orvik::diagnostics
