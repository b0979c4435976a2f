// libyaml's event stream folded into a tree, then read as a mapping of typed values.
#include "yaml/document.hpp"

#include <yaml.h>

#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace orvik::yaml {

namespace {

Mark mark_of(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string at(const Mark& mark) { return fmt::format("at line {} column {}", mark.line, mark.column); }

// Builds the tree with a stack: a start event pushes an unfinished collection, an end event pops
// it, and each finished node is appended to the collection now on top or becomes the root. One
// Parser serves one text and one call of parse(), since libyaml's state moves forward through the
// input.
class Parser {
public:
    // libyaml keeps a pointer to the input and does not copy it, so `text` must stay alive until
    // parsing is done. Setting the encoding stops libyaml from detecting one by itself.
    explicit Parser(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    // parser_ owns buffers that the destructor frees; a copy would free them a second time.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    std::expected<NodePtr, ParseError> parse() {
        // The collections not yet closed, innermost last. It moves in step with open_anchors, so
        // both are pushed and popped together.
        std::vector<std::shared_ptr<Node>> open;
        std::vector<std::string> open_anchors;  // one for each node of `open`, empty without one
        NodePtr root;
        int documents = 0;
        for (;;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser_, &event)) return std::unexpected(syntax_error());
            // Frees the event however the iteration ends, by return, continue or falling through.
            // It is declared after the error check, so it covers just events that were delivered.
            // Pointers into the event, such as `anchor`, are valid until the end of the loop body.
            struct Release {
                yaml_event_t* e;
                ~Release() { yaml_event_delete(e); }
            } release{&event};

            const Mark mark = mark_of(event.start_mark);
            // An event that yields a node sets either `started`, for a collection just opened, or
            // `complete`, for a node that can be attached. The code after the switch relies on
            // this.
            std::shared_ptr<Node> started;
            NodePtr complete;
            const char* anchor = nullptr;
            // Holds the name popped from open_anchors, because `anchor` points into it until the
            // node is registered below.
            std::string closed_anchor;
            switch (event.type) {
            // Still null if the stream held no document, which is how a blank text is told from
            // one with a null root.
            case YAML_STREAM_END_EVENT: return root;
            case YAML_DOCUMENT_START_EVENT:
                // Refused at the start of the second document, before its root could replace the
                // first.
                if (++documents > 1) {
                    return std::unexpected(ParseError{ParseError::Kind::MoreThanOneDocument, {},
                                                      fmt::format("more than one document {}", at(mark))});
                }
                continue;
            case YAML_SCALAR_EVENT: {
                auto node = std::make_shared<Node>();
                // The length is passed explicitly, so a zero byte produced by an escape does not
                // cut the text short.
                node->value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
                node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                node->mark = mark;
                anchor = reinterpret_cast<const char*>(event.data.scalar.anchor);
                complete = std::move(node);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                // Checked before the push: with a limit of 64, the 64th nested collection is
                // accepted and the 65th refused. Scalars are not counted.
                if (open.size() >= kMaxDepth) {
                    return std::unexpected(
                        ParseError{ParseError::Kind::TooDeep, {}, fmt::format("nesting too deep {}", at(mark))});
                }
                started = std::make_shared<Node>();
                started->mark = mark;
                if (event.type == YAML_SEQUENCE_START_EVENT) {
                    started->kind = Node::Kind::Sequence;
                    anchor = reinterpret_cast<const char*>(event.data.sequence_start.anchor);
                } else {
                    started->kind = Node::Kind::Mapping;
                    anchor = reinterpret_cast<const char*>(event.data.mapping_start.anchor);
                }
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                // libyaml pairs start and end events, so the stack is not empty here. From this
                // point the node is held as const and gets no more items.
                complete = std::move(open.back());
                open.pop_back();
                closed_anchor = std::move(open_anchors.back());
                open_anchors.pop_back();
                if (!closed_anchor.empty()) anchor = closed_anchor.c_str();
                break;
            case YAML_ALIAS_EVENT: {
                auto found = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
                if (found == anchors_.end()) {
                    return std::unexpected(
                        ParseError{ParseError::Kind::UnknownAlias, {}, fmt::format("unknown alias {}", at(mark))});
                }
                // The alias takes another reference to the anchored node instead of copying it.
                // The node therefore keeps the mark of the place where it was defined, and
                // messages about it point there.
                complete = found->second;
                break;
            }
            default: continue;
            }
            if (started) {
                // The anchor counts once the node is complete: an alias inside
                // it would make the node hold itself, a cycle never freed.
                open_anchors.emplace_back(anchor ? anchor : "");
                open.push_back(std::move(started));
                continue;
            }
            // Has to come before `complete` is moved below. A repeated anchor replaces the earlier
            // one for later aliases, while resolved aliases keep their node: [&a 1, *a, &a 2, *a]
            // reads as 1, 1, 2, 2.
            if (anchor) anchors_[anchor] = complete;
            // With nothing open the node is the document's root. Otherwise it joins the innermost
            // collection; the keys and values of a mapping arrive in turn, so {a: 1} gets the
            // items "a" and "1".
            if (open.empty()) root = std::move(complete);
            else open.back()->items.push_back(std::move(complete));
        }
    }

private:
    // `problem` keeps libyaml's bare words for callers that want them, while the message puts the
    // context in front and the position at the end. `text` is already a copy when `problem` is
    // moved out.
    ParseError syntax_error() const {
        std::string problem = parser_.problem ? parser_.problem : "";
        std::string text = problem.empty() ? "invalid YAML" : problem;
        if (parser_.context) text = fmt::format("{}, {}", parser_.context, text);
        return {ParseError::Kind::Syntax, std::move(problem), fmt::format("{} {}", text, at(mark_of(parser_.problem_mark)))};
    }

    yaml_parser_t parser_;
    // The transparent comparison lets the alias lookup use libyaml's C string without building a
    // std::string.
    std::map<std::string, NodePtr, std::less<>> anchors_;
};

// Quoted scalars do not match, and the spelling must be exact: "true" in quotes and a plain tRUE
// both stay text.
bool is_plain(const Node& node, std::initializer_list<std::string_view> words) {
    if (node.kind != Node::Kind::Scalar || !node.plain) return false;
    for (auto word : words)
        if (node.value == word) return true;
    return false;
}

// nullopt means "not a boolean". Words such as yes, no, on and off are not accepted and stay
// strings.
std::optional<bool> boolean_of(const Node& node) {
    if (is_plain(node, {"true", "True", "TRUE"})) return true;
    if (is_plain(node, {"false", "False", "FALSE"})) return false;
    return std::nullopt;
}

// A plain integer in YAML's core schema; `negative` tells a negative one apart from text.
struct IntegerText {
    bool negative = false;
    std::optional<std::uint64_t> value;  // absent when it does not fit
};

// Three outcomes: nullopt for text that is no integer, a result without a value for one beyond 64
// bits, and otherwise the magnitude with its sign kept apart. So -0x1F gives negative and 31, 0o17
// gives 15, and 017 is decimal 17.
std::optional<IntegerText> integer_of(const Node& node) {
    if (node.kind != Node::Kind::Scalar || !node.plain) return std::nullopt;
    std::string_view text = node.value;
    IntegerText result;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.starts_with("0x")) base = 16;
    else if (text.starts_with("0o")) base = 8;
    // from_chars does not accept a base prefix, so it is removed here. A bare "0x" leaves nothing
    // and is then refused as an integer.
    if (base != 10) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    // Checking all digits first means that from_chars can fail only by overflow. It also turns
    // away 0o8, a second sign and trailing text such as "12px".
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9' && c - '0' < base) ||
                           (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit) return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // For 18446744073709551616, one more than fits, the value stays absent but the result is still
    // an integer, so callers can report a range problem.
    if (error == std::errc() && end == text.data() + text.size()) result.value = value;
    return result;
}

std::string type_error(std::string_view key, const Node& node, std::string_view expected) {
    return fmt::format("{}: invalid type: {}, expected {} {}", key, describe(node), expected, at(node.mark));
}

}  // namespace

bool Node::is_null() const {
    return kind == Kind::Scalar && plain &&
           (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
}

std::string describe(const Node& node) {
    switch (node.kind) {
    case Node::Kind::Sequence: return "sequence";
    case Node::Kind::Mapping: return "mapping";
    case Node::Kind::Scalar: break;
    }
    if (node.is_null()) return "null";
    if (auto flag = boolean_of(node)) return fmt::format("boolean `{}`", *flag);
    // Numbers are shown in decimal, so 0x1F is described as `31`, and -0 loses its sign. An
    // integer too large for 64 bits falls through and is described as a string.
    if (auto number = integer_of(node); number && number->value)
        return fmt::format("integer `{}{}`", number->negative && *number->value ? "-" : "", *number->value);
    return fmt::format("string \"{}\"", node.value);
}

std::expected<NodePtr, ParseError> parse_tree(std::string_view text) {
    // Done before libyaml sees the text, so bad bytes get their own error kind and a byte offset
    // instead of a syntax error.
    if (auto bad = util::find_invalid_utf8(text); bad != std::string_view::npos) {
        return std::unexpected(
            ParseError{ParseError::Kind::InvalidUtf8, {}, fmt::format("the text is not valid UTF-8 (byte {})", bad)});
    }
    Parser parser(text);
    return parser.parse();
}

std::expected<NodePtr, std::string> parse_document(std::string_view text) {
    auto root = parse_tree(text);
    if (!root) return std::unexpected(std::move(root.error().message));
    return std::move(*root);
}

std::expected<Mapping, std::string> Mapping::parse(std::string_view text, std::string_view expected) {
    auto root = parse_document(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return from_node(*root, expected);
}

std::expected<Mapping, std::string> Mapping::from_node(const NodePtr& node, std::string_view expected) {
    Mapping mapping;
    // Both a missing document and a null root become an empty mapping, so callers need not handle
    // an empty text separately.
    if (!node || node->is_null()) return mapping;
    if (node->kind != Node::Kind::Mapping) {
        return std::unexpected(fmt::format("invalid type: {}, expected {} {}", describe(*node), expected, at(node->mark)));
    }
    // Keys are compared by their text alone, so 1 and "1" are the same key. Just this level is
    // checked; a nested mapping gets its own check when it is passed to from_node.
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i + 1 < node->items.size(); i += 2) {
        const Node& key = *node->items[i];
        if (key.kind != Node::Kind::Scalar) {
            return std::unexpected(fmt::format("invalid type: {} as a key, expected a string {}", describe(key), at(key.mark)));
        }
        // Recorded before the null test below: "a:" followed by "a: 1" is a duplicate, although
        // the first entry would have been dropped.
        if (!seen.insert(key.value).second) {
            return std::unexpected(fmt::format("duplicate field `{}` {}", key.value, at(key.mark)));
        }
        if (!node->items[i + 1]->is_null()) mapping.entries_.emplace_back(key.value, node->items[i + 1]);
    }
    return mapping;
}

// The pointer refers to a node shared with the tree, so it is valid while this Mapping or another
// owner of that node exists. Since keys do not repeat, the first match is the sole one.
const Node* Mapping::find(std::string_view key) const {
    for (const auto& [name, value] : entries_)
        if (name == key) return value.get();
    return nullptr;
}

// The text is returned as written, without converting numbers or booleans: 0x1F reads as "0x1F".
// An empty optional means missing or null, whereas a quoted "" is a present, empty string.
std::expected<std::optional<std::string>, std::string> Mapping::string(std::string_view key) const {
    const Node* node = find(key);
    if (!node) return std::optional<std::string>{};
    if (node->kind != Node::Kind::Scalar) return std::unexpected(type_error(key, *node, "a string"));
    return std::optional<std::string>{node->value};
}

std::expected<std::optional<std::vector<std::string>>, std::string> Mapping::string_list(std::string_view key) const {
    const Node* node = find(key);
    if (!node) return std::optional<std::vector<std::string>>{};
    if (node->kind != Node::Kind::Sequence) return std::unexpected(type_error(key, *node, "a sequence"));
    std::vector<std::string> items;
    items.reserve(node->items.size());
    for (const auto& item : node->items) {
        // A null item is an error, unlike a null value under the key itself, which reads as
        // missing. The message carries the item's position, not the list's. An empty sequence
        // passes and gives a present, empty list.
        if (item->kind != Node::Kind::Scalar || item->is_null())
            return std::unexpected(type_error(key, *item, "a string"));
        items.push_back(item->value);
    }
    return std::optional<std::vector<std::string>>{std::move(items)};
}

std::expected<std::optional<bool>, std::string> Mapping::boolean(std::string_view key) const {
    const Node* node = find(key);
    if (!node) return std::optional<bool>{};
    // A quoted "true" is not converted; it fails below and is described as a string.
    if (auto flag = boolean_of(*node)) return std::optional<bool>{*flag};
    return std::unexpected(type_error(key, *node, "a boolean"));
}

std::expected<std::optional<std::uint64_t>, std::string> Mapping::unsigned_integer(std::string_view key) const {
    const Node* node = find(key);
    if (!node) return std::optional<std::uint64_t>{};
    auto number = integer_of(*node);
    // -0 is accepted as 0; any other negative number goes to the range error below.
    if (number && number->value && (!number->negative || *number->value == 0))
        return std::optional<std::uint64_t>{*number->value};
    // An integer that is negative or too large gets a message about its range instead of its type.
    // It shows the node's own text, because the parsed value is absent after an overflow.
    if (number) {
        return std::unexpected(fmt::format("{}: invalid value: integer `{}`, expected an integer from 0 to {} {}", key,
                                           node->value, UINT64_MAX, at(node->mark)));
    }
    return std::unexpected(type_error(key, *node, "an unsigned integer"));
}

}  // namespace orvik::yaml
