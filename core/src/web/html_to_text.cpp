// The converter's three passes: tags, white space, lines.
#include "web/html_to_text.hpp"

#include <array>

#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::web {
namespace {

// The longest name any rule looks at is "/blockquote"; one byte more tells
// that a name is longer than every name it is compared with.
constexpr std::size_t kNameProbe = 12;

constexpr std::array<std::string_view, 34> kBlockNames = {
    "p",   "br",  "hr",  "li",    "ol",    "ul",         "tr",   "h1",     "h2",     "h3",          "h4",  "h5",
    "h6",  "div", "pre", "table", "title", "blockquote", "/p",   "/li",    "/ol",    "/ul",         "/tr", "/h1",
    "/h2", "/h3", "/h4", "/h5",   "/h6",   "/div",       "/pre", "/table", "/title", "/blockquote",
};

bool is_block_name(std::string_view name) {
    for (auto block : kBlockNames)
        if (name == block) return true;
    return false;
}

// The start of a tag name after '<', ASCII lowered, up to a space, a '>' or
// the end. Only its first kNameProbe bytes decide anything, so the scan stops
// there and a page of '<' stays linear. Names are compared with ASCII ones,
// so bytes stand in for characters.
std::string tag_name_probe(std::string_view body, std::size_t after_lt) {
    std::string name;
    for (std::size_t i = after_lt; i < body.size() && name.size() < kNameProbe; ++i) {
        const char c = body[i];
        if (c == ' ' || c == '>') break;
        name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return name;
}

std::string strip_tags_and_scripts(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    bool in_tag = false, in_script = false, in_style = false;
    const auto block_step = [&out](std::string_view name) {
        if (is_block_name(name) && !out.empty() && out.back() != '\n') out += '\n';
    };
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '<') {
            const std::string name = tag_name_probe(body, i + 1);
            if (name == "style") {
                in_style = true;
            } else if (name == "script") {
                in_script = true;
            } else if (name.starts_with("/script")) {
                if (in_style) {
                    in_script = false;
                } else {
                    block_step(name);
                    in_script = in_style = false;
                }
            } else if (name.starts_with("/style")) {
                if (in_script) {
                    in_style = false;
                } else {
                    block_step(name);
                    in_script = in_style = false;
                }
            } else if (!in_script && !in_style) {
                block_step(name);
            }
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag && !in_script && !in_style) {
            out += c;
        }
    }
    return out;
}

// Each run of white space other than '\n' becomes one space.
std::string fold_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        if (step.code_point != U'\n' && util::is_white_space(step.code_point)) {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out.append(text.substr(i, step.length));
            in_run = false;
        }
        i += step.length;
    }
    return out;
}

std::string non_empty_trimmed_lines(std::string_view text) {
    std::string out;
    while (true) {
        const auto nl = text.find('\n');
        const auto line = util::trim_white_space(text.substr(0, nl));
        if (!line.empty()) {
            if (!out.empty()) out += '\n';
            out.append(line);
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

std::string html_to_text(std::string_view body) {
    return non_empty_trimmed_lines(fold_spaces(strip_tags_and_scripts(body)));
}

}  // namespace orvik::web
