// Reading driver names out of gitattributes text.
#include "git/attributes.hpp"

#include <algorithm>

namespace orvik::git {
namespace {

// The carriage return counts as blank so that a line ending in CRLF does not leave one stuck to
// its last driver name.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The rest of a line after its pattern; a pattern in double quotes may hold blanks.
std::string_view after_pattern(std::string_view line) {
    // For `"a b" filter=x` the result is ` filter=x`. A backslash skips the character after it, so
    // an escaped quote does not end the pattern.
    std::size_t i = 0;
    if (!line.empty() && line.front() == '"') {
        for (i = 1; i < line.size() && line[i] != '"'; ++i)
            if (line[i] == '\\') ++i;
        // Without a closing quote nothing is returned. After a trailing backslash i can be one
        // past the size, which the comparison also covers.
        return i < line.size() ? line.substr(i + 1) : std::string_view();
    }
    while (i < line.size() && !is_blank(line[i])) ++i;
    return line.substr(i);
}

}  // namespace

std::vector<std::string> attribute_drivers(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        std::string_view rest = after_pattern(line);
        while (!rest.empty()) {
            while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
            std::size_t end = 0;
            while (end < rest.size() && !is_blank(rest[end])) ++end;
            const std::string_view token = rest.substr(0, end);
            rest.remove_prefix(end);
            // Splits at the first equals sign, so `filter=a=b` names the driver `a=b`.
            const auto eq = token.find('=');
            // Also taken for the empty token that trailing blanks leave.
            if (eq == std::string_view::npos) continue;
            const std::string_view name = token.substr(0, eq), value = token.substr(eq + 1);
            if ((name == "filter" || name == "diff") && !value.empty() &&
                std::find(out.begin(), out.end(), value) == out.end())
                out.emplace_back(value);
        }
    }
    return out;
}

}  // namespace orvik::git
