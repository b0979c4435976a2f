// Front matter: the writer builds the text by hand; the reader walks the YAML tree,
// whose plain flag keeps `tags:` (an empty plain scalar) apart from `tags: null`.
#include "memory/front_matter.hpp"

#include <array>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "util/ascii.hpp"
#include "util/utf8.hpp"
#include "yaml/document.hpp"

namespace orvik::memory {

namespace {

// ---- writer ----

enum class Style { Plain, SingleQuoted, DoubleQuoted, Literal };

// Characters a YAML text may hold as they are (the printable set), minus the
// ones readers take as line breaks or a byte-order mark.
bool is_printable_as_is(char32_t c) {
    // These two lie in the control range refused next, so they must be let through first.
    if (c == U'\t' || c == U'\n') return true;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
    if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    return c != 0xFFFE && c != 0xFFFF;
}

// Words and shapes that some YAML reader takes for null, a boolean or a number.
bool reads_as_non_text(std::string_view text) {
    // Covers the older YAML booleans such as "yes" and "on", and ignores case, so "No" is quoted
    // too. The empty word also catches an empty text, which keeps front() below from reading one.
    static constexpr std::array<std::string_view, 20> kWords = {
        "null", "~", "true", "false", "yes", "no", "on", "off", "y", "n",
        ".inf", "-.inf", "+.inf", ".nan", "=", "<<", "", "nan", "inf", "-inf"};
    for (auto word : kWords)
        if (util::ascii_iequal(text, word)) return true;
    const char first = text.front();
    // Any leading digit counts, so a date such as 2026-12-15 is quoted and stays a text for every
    // reader.
    if (first >= '0' && first <= '9') return true;
    // Catches signed and dotted numbers such as "-5", ".5" and "+.5".
    if ((first == '-' || first == '+' || first == '.') && text.size() > 1) {
        const char second = text[1];
        if ((second >= '0' && second <= '9') || second == '.') return true;
    }
    return false;
}

bool plain_is_safe(std::string_view text) {
    if (text.empty() || reads_as_non_text(text)) return false;
    // Some of these are allowed at the start in certain cases, as in "-x", but quoting costs
    // nothing and needs no look at the next character.
    static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`.";
    if (kIndicators.find(text.front()) != std::string_view::npos) return false;
    // A reader would drop spaces at the ends, and a final colon would turn the text into a key.
    if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
    if (text.find('\t') != std::string_view::npos) return false;
    // ": " would start a mapping and " #" a comment. Without the space both are plain text, so
    // "a:b" and "a#b" need no quotes.
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    return true;
}

// Picks the simplest style that keeps the text exact. The text must be valid UTF-8, which
// write_front_matter checks before anything is written.
Style choose_style(std::string_view text) {
    bool has_newline = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        // Decides at once, even after a line feed was seen: only double quotes can escape a
        // character, so "a\nb\r" cannot be a literal block.
        if (!is_printable_as_is(step.code_point)) return Style::DoubleQuoted;
        if (step.code_point == U'\n') has_newline = true;
        i += step.length;
    }
    if (has_newline) return Style::Literal;
    return plain_is_safe(text) ? Style::Plain : Style::SingleQuoted;
}

void append_single_quoted(std::string& out, std::string_view text) {
    out += '\'';
    for (char c : text) {
        // Inside single quotes the quote itself is the only character to escape, by doubling it:
        // it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

void append_double_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto step = util::decode_utf8(text, i);
        const char32_t c = step.code_point;
        if (c == U'"') out += "\\\"";
        else if (c == U'\\') out += "\\\\";
        else if (c == U'\n') out += "\\n";
        else if (c == U'\t') out += "\\t";
        else if (c == U'\r') out += "\\r";
        else if (!is_printable_as_is(c)) out += c <= 0xFF ? fmt::format("\\x{:02X}", static_cast<unsigned>(c))
                                                          : fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        else out.append(text.substr(i, step.length));
        i += step.length;
    }
    out += '"';
}

// A literal block whose content sits two spaces in. The chomping indicator
// keeps the exact number of final line feeds; an indentation indicator is
// needed when the first non-blank line starts with a space or a tab, or a
// blank line before it holds spaces (auto-detection would take those as the
// indent, and refuses a tab).
void append_literal(std::string& out, std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;
    // The text is split into content and final line feeds, since the header and the output treat
    // them apart: "a\nb\n\n" has the content "a\nb" and 2 final breaks.
    const std::size_t final_breaks = text.size() - end;
    const std::string_view content = text.substr(0, end);

    // Looks only as far as the first line that settles the question: one with something other than
    // spaces, or a blank one made of spaces. Empty lines before it are passed over.
    bool needs_indent = false;
    for (std::size_t pos = 0; pos <= content.size();) {
        const std::size_t eol = std::min(content.find('\n', pos), content.size());
        const auto line = content.substr(pos, eol - pos);
        if (line.find_first_not_of(' ') != std::string_view::npos) {
            needs_indent = line.front() == ' ' || line.front() == '\t';
            break;
        }
        if (!line.empty()) {
            needs_indent = true;
            break;
        }
        pos = eol + 1;
    }

    out += '|';
    // The digit must equal the two spaces written before each line below. The text " a\nb" thus
    // gets the header "|2-".
    if (needs_indent) out += '2';
    // With no sign, a reader keeps exactly one final line feed, but only after some content. A
    // text of nothing but line feeds therefore needs "+" even when there is just one.
    if (content.empty() || final_breaks >= 2) out += '+';
    else if (final_breaks == 0) out += '-';
    out += '\n';
    if (!content.empty()) {
        for (std::size_t pos = 0;;) {
            const std::size_t eol = std::min(content.find('\n', pos), content.size());
            const auto line = content.substr(pos, eol - pos);
            // Empty lines get no indent, so no trailing spaces are written; the reader gives them
            // back as empty either way.
            if (!line.empty()) out.append("  ").append(line);
            out += '\n';
            if (eol == content.size()) break;
            pos = eol + 1;
        }
        // The last content line has already written one line feed, so counting starts at 1. For
        // "a\nb\n\n" one more follows. With no final break, the "-" in the header makes the reader
        // drop the one written.
        for (std::size_t i = 1; i < final_breaks; ++i) out += '\n';
    } else {
        // Here the line feed after the header is not part of the text, so every break is written
        // out, counting from 0.
        for (std::size_t i = 0; i < final_breaks; ++i) out += '\n';
    }
}

// The text as one YAML scalar after "key: " or "- "; ends with a line feed.
void append_text_line(std::string& out, std::string_view text) {
    switch (choose_style(text)) {
    case Style::Plain: out.append(text); break;
    case Style::SingleQuoted: append_single_quoted(out, text); break;
    case Style::DoubleQuoted: append_double_quoted(out, text); break;
    // The literal block has ended its own last line; another line feed would add to a text kept
    // with "+".
    case Style::Literal: append_literal(out, text); return;
    }
    out += '\n';
}

void append_key_text(std::string& out, std::string_view key, std::string_view text) {
    out.append(key).append(": ");
    append_text_line(out, text);
}

void append_key_list(std::string& out, std::string_view key, const std::vector<std::string>& items) {
    out.append(key).append(":");
    if (items.empty()) {
        // Written as an explicit empty list, because a bare `tags:` means null to YAML readers.
        out += " []\n";
        return;
    }
    out += '\n';
    // Items stand in the same column as their key, which YAML allows for a list inside a mapping.
    for (const auto& item : items) {
        out += "- ";
        append_text_line(out, item);
    }
}

void append_key_optional(std::string& out, std::string_view key, const std::optional<std::string>& text) {
    // Absent is the plain word null. A text that happens to be "null" is quoted by choose_style,
    // so optional_of can tell the two apart.
    if (text) append_key_text(out, key, *text);
    else out.append(key).append(": null\n");
}

// ---- reader: the YAML tree into an entry ----

using yaml::Node;

// Nothing when the value was taken, else why not. (An optional rather than
// std::expected<void, ...>, which trips a false -Warray-bounds in g++ 12.)
using ReadResult = std::optional<std::string>;

// Any scalar is taken by its characters, quoted or not: `name: 5` gives "5" and `name: null` gives
// the text "null".
std::expected<std::string, std::string> text_of(const Node& node, std::string_view key) {
    if (node.kind != Node::Kind::Scalar) return std::unexpected(fmt::format("`{}` must be a text", key));
    return node.value;
}

std::expected<std::vector<std::string>, std::string> list_of(const Node& node, std::string_view key) {
    if (node.kind == Node::Kind::Scalar) {
        // Only a bare `tags:` counts as an empty list; `tags: null` and `tags: ''` are refused.
        if (node.plain && node.value.empty()) return std::vector<std::string>{};
        return std::unexpected(fmt::format("`{}` must be a list", key));
    }
    if (node.kind != Node::Kind::Sequence) return std::unexpected(fmt::format("`{}` must be a list", key));
    std::vector<std::string> items;
    for (const auto& item : node.items) {
        // One nested list or mapping refuses the whole field rather than dropping the item.
        if (item->kind != Node::Kind::Scalar) return std::unexpected(fmt::format("`{}` must hold texts", key));
        items.push_back(item->value);
    }
    return items;
}

std::expected<std::optional<std::string>, std::string> optional_of(const Node& node, std::string_view key) {
    auto text = text_of(node, key);
    if (!text) return std::unexpected(text.error());
    // Quotes decide: a plain null, ~ or nothing means absent, while 'null' and '' are kept as
    // texts.
    if (node.plain && (text->empty() || *text == "null" || *text == "~")) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(*text)};
}

std::expected<std::uint32_t, std::string> count_of(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain) return std::unexpected("`times_used` must be an integer");
    std::string_view digits = node.value;
    // from_chars takes no plus sign, so one is removed first. A minus sign stays and is refused,
    // since the target is unsigned.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end check refuses trailing characters, as in "12abc", and the error code covers
    // overflow: 4294967296 is one too many.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected("`times_used` must be an integer from 0 to 4294967295");
    }
    return value;
}

// The memory store's own words for a text that is not one YAML document.
std::string parse_error_text(const yaml::ParseError& error) {
    using Kind = yaml::ParseError::Kind;
    switch (error.kind) {
    case Kind::InvalidUtf8: return "the front matter is not valid UTF-8";
    case Kind::MoreThanOneDocument: return "the front matter holds more than one document";
    case Kind::UnknownAlias: return "unknown alias";
    case Kind::TooDeep: return "invalid YAML: nesting too deep";
    // The other kinds have fixed wording; only a syntax error goes on to quote the parser's own
    // description.
    case Kind::Syntax: break;
    }
    return fmt::format("invalid YAML: {}", error.problem.empty() ? "error" : error.problem);
}

// Collects one entry from key and value pairs in whatever order they come. Call field for each
// pair, stop at the first problem, then call finish once: it moves the entry out and leaves the
// reader spent.
class EntryReader {
public:
    ReadResult field(std::string_view key, const Node& value) {
        // Keys are recorded before they are matched, so a repeated key is refused even when it is
        // one the reader otherwise skips.
        if (!seen_.insert(std::string(key)).second) return fail(fmt::format("duplicate key `{}`", key));
        if (key == "name") return set(entry_.name, text_of(value, key));
        if (key == "description") return set(entry_.description, text_of(value, key));
        if (key == "created") return set(entry_.created, text_of(value, key));
        if (key == "updated") return set(entry_.updated, text_of(value, key));
        if (key == "tags") return set(entry_.tags, list_of(value, key));
        if (key == "related") return set(entry_.related, list_of(value, key));
        if (key == "confidence") return set(entry_.confidence, optional_of(value, key));
        if (key == "source_session") return set(entry_.source_session, optional_of(value, key));
        if (key == "times_used") return set(entry_.times_used, count_of(value));
        if (key == "category") return set_word(entry_.category, text_of(value, key), parse_category, key);
        if (key == "status") return set_word(entry_.status, text_of(value, key), parse_status, key);
        return std::nullopt;  // not ours: skipped with its value
    }

    std::expected<MemoryEntry, std::string> finish() {
        // Checks presence only, so `name: ''` passes. The other six fields keep their defaults
        // when missing: status Working, times_used 0, empty lists and absent texts.
        for (std::string_view key : {"name", "description", "category", "created", "updated"}) {
            if (!seen_.contains(std::string(key))) return std::unexpected(fmt::format("missing `{}`", key));
        }
        return std::move(entry_);
    }

private:
    static ReadResult fail(std::string text) { return text; }

    template <class T, class V>
    static ReadResult set(T& field, std::expected<V, std::string> value) {
        // The sense turns round here: a returned text is the error, and nothing means success. The
        // field is changed only on success.
        if (!value) return std::move(value.error());
        field = std::move(*value);
        return std::nullopt;
    }

    // One word of a closed set: "unknown {key} `{word}`" for any other.
    template <class T, class Parse>
    static ReadResult set_word(T& field, std::expected<std::string, std::string> word, Parse parse,
                               std::string_view key) {
        if (!word) return std::move(word.error());
        auto parsed = parse(*word);
        if (!parsed) return fail(fmt::format("unknown {} `{}`", key, *word));
        field = *parsed;
        return std::nullopt;
    }

    MemoryEntry entry_;
    std::set<std::string, std::less<>> seen_;
};

}  // namespace

std::expected<std::string, std::string> write_front_matter(const MemoryEntry& e) {
    // The category and status are left out because their words come from fixed tables. The body is
    // not part of the front matter and is not checked here.
    const std::vector<std::string_view> texts = {e.name, e.description, e.created, e.updated};
    auto valid = [](std::string_view text) { return util::is_valid_utf8(text); };
    bool ok = std::ranges::all_of(texts, valid) && std::ranges::all_of(e.tags, valid) &&
              std::ranges::all_of(e.related, valid) && (!e.confidence || valid(*e.confidence)) &&
              (!e.source_session || valid(*e.source_session));
    // The name may itself be the broken text, so it is repaired before it goes into the message.
    if (!ok) return std::unexpected(fmt::format("memory '{}' holds text that is not valid UTF-8",
                                                util::from_utf8_lossy(e.name)));
    std::string out;
    append_key_text(out, "name", e.name);
    append_key_text(out, "description", e.description);
    // Written without choosing a style: none of the fixed words needs quotes.
    out.append("category: ").append(category_word(e.category)).append("\n");
    append_key_list(out, "tags", e.tags);
    append_key_text(out, "created", e.created);
    append_key_text(out, "updated", e.updated);
    out.append("status: ").append(status_word(e.status)).append("\n");
    out.append(fmt::format("times_used: {}\n", e.times_used));
    append_key_optional(out, "confidence", e.confidence);
    append_key_list(out, "related", e.related);
    append_key_optional(out, "source_session", e.source_session);
    return out;
}

std::expected<MemoryEntry, std::string> read_front_matter(std::string_view text) {
    auto root = yaml::parse_tree(text);
    if (!root) return std::unexpected(parse_error_text(root.error()));
    // The parse can succeed without a root node, so this must be tested before the node is used.
    if (!*root) return std::unexpected("the front matter is empty");
    if ((*root)->kind != Node::Kind::Mapping) return std::unexpected("the front matter is not a mapping");
    EntryReader reader;
    const auto& items = (*root)->items;
    // A mapping keeps its keys and values alternately in one list: the key at i, its value at i +
    // 1. Adding on the left also keeps the test right for an empty list, where size() - 1 would
    // wrap round.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i]->kind != Node::Kind::Scalar) return std::unexpected("a key is not a text");
        // The first problem ends the reading, so no partly filled entry is returned.
        if (auto problem = reader.field(items[i]->value, *items[i + 1])) return std::unexpected(std::move(*problem));
    }
    return reader.finish();
}

}  // namespace orvik::memory
