// The chunk scanner: a strict JSON walk that keeps only the fields a stream chunk can change.
#include "provider/deepseek/chunk_scanner.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::deepseek {
namespace {

constexpr int kMaxDepth = 64;

// The arguments, like the texts below, stay in their checked raw form until the chunk is accepted.
struct Fragment {
    std::optional<std::uint64_t> index;  // set only for an unsigned integer
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string_view> arguments;
};

// The texts are kept in their checked raw form (between the quotes) until the whole
// chunk is accepted, and decoded only then: in place, when the caller hands its line over.
struct Choice {
    bool has_delta = false;
    std::optional<std::string_view> content;
    std::optional<std::string_view> reasoning;
    std::vector<Fragment> fragments;
    bool has_finish = false;
    bool finish_is_string = false;
    bool finish_is_tool_calls = false;
};

struct View {
    std::optional<std::string> model;
    std::vector<Choice> choices;
};

// Each key of interest may appear once per object; a repeat sends the chunk
// down the tree path, where the last one wins.
class Seen {
public:
    bool first(unsigned bit) {
        if (bits_ & bit) return false;
        bits_ |= bit;
        return true;
    }

private:
    unsigned bits_ = 0;
};

class Scanner {
public:
    explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    bool chunk(View& view) {
        ws();
        bool ok;
        if (peek('{')) {
            Seen seen;
            ok = object([&](std::string_view key) {
                if (key == "usage") return seen.first(1) && literal("null");
                if (key == "model") return seen.first(2) && string_or_skip(view.model);
                if (key == "choices") {
                    if (!seen.first(4)) return false;
                    if (!peek('[')) return skip_value();
                    return array([&] { return choice(view.choices); });
                }
                return skip_value();
            });
        } else {
            ok = skip_value();  // a chunk that is not an object changes nothing
        }
        ws();
        return ok && p_ == end_;
    }

private:
    bool choice(std::vector<Choice>& choices) {
        Choice& c = choices.emplace_back();
        if (!peek('{')) return skip_value();
        Seen seen;
        return object([&](std::string_view key) {
            if (key == "delta") {
                if (!seen.first(1)) return false;
                c.has_delta = true;
                return peek('{') ? delta(c) : skip_value();
            }
            if (key == "finish_reason") {
                if (!seen.first(2)) return false;
                c.has_finish = true;
                std::optional<std::string> reason;
                if (!string_or_skip(reason)) return false;
                c.finish_is_string = reason.has_value();
                c.finish_is_tool_calls = reason == "tool_calls";
                return true;
            }
            return skip_value();
        });
    }

    bool delta(Choice& c) {
        Seen seen;
        return object([&](std::string_view key) {
            if (key == "content") return seen.first(1) && raw_string_or_skip(c.content);
            if (key == "reasoning_content") return seen.first(2) && raw_string_or_skip(c.reasoning);
            if (key == "tool_calls") {
                if (!seen.first(4)) return false;
                if (!peek('[')) return skip_value();
                return array([&] { return fragment(c.fragments); });
            }
            return skip_value();
        });
    }

    bool fragment(std::vector<Fragment>& fragments) {
        Fragment& f = fragments.emplace_back();
        if (!peek('{')) return skip_value();
        Seen seen;
        return object([&](std::string_view key) {
            if (key == "index") {
                if (!seen.first(1)) return false;
                if (peek('-') || (p_ < end_ && *p_ >= '0' && *p_ <= '9')) return integer(f.index);
                return skip_value();
            }
            if (key == "id") return seen.first(2) && string_or_skip(f.id);
            if (key == "function") {
                if (!seen.first(4)) return false;
                if (!peek('{')) return skip_value();
                Seen inner;
                return object([&](std::string_view k) {
                    if (k == "name") return inner.first(1) && string_or_skip(f.name);
                    if (k == "arguments") return inner.first(2) && raw_string_or_skip(f.arguments);
                    return skip_value();
                });
            }
            return skip_value();
        });
    }

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool peek(char c) const { return p_ < end_ && *p_ == c; }

    bool literal(std::string_view word) {
        if (std::size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // A string value into `out`, or any other value skipped (leaving `out`).
    bool string_or_skip(std::optional<std::string>& out) {
        if (!peek('"')) return skip_value();
        std::string text;
        if (!string(&text)) return false;
        out = std::move(text);
        return true;
    }

    // A string value's checked raw text into `out`, or any other value skipped (leaving `out`).
    bool raw_string_or_skip(std::optional<std::string_view>& out) {
        if (!peek('"')) return skip_value();
        const char* start = p_ + 1;
        if (!string(nullptr)) return false;
        out = std::string_view(start, std::size_t(p_ - 1 - start));
        return true;
    }

    // At '"'. Appends the decoded text to `out` when given.
    bool string(std::string* out) {
        ++p_;
        // Sized once from the raw text up to the closing quote, which no escape makes
        // shorter than its decoded form: a long text is not copied at each doubling.
        if (out) out->reserve(out->size() + raw_string_size());
        while (true) {
            const char* run = p_;
            p_ += orvik::json::find_special({p_, std::size_t(end_ - p_)});
            // A run ends at an ASCII byte, so it holds whole characters; ill-formed text is the tree path's to refuse.
            if (!util::is_valid_utf8({run, std::size_t(p_ - run)})) return false;
            if (out) out->append(run, std::size_t(p_ - run));
            if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (++p_ >= end_) return false;
            char c = *p_++;
            switch (c) {
                case '"':
                case '\\':
                case '/':
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int h = util::hex_digit_value(p_[i]);
                        if (h < 0) return false;
                        cp = cp * 16 + unsigned(h);
                    }
                    p_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are left to the tree path
                    if (out) util::append_utf8(*out, cp);
                    continue;
                }
                default:
                    return false;
            }
            if (out) out->push_back(c);
        }
    }

    // The bytes from here to the next unescaped '"', or to the end.
    std::size_t raw_string_size() const {
        const char* q = p_;
        while (const void* found = std::memchr(q, '"', std::size_t(end_ - q))) {
            const char* quote = static_cast<const char*>(found);
            const char* back = quote;
            while (back > p_ && back[-1] == '\\') --back;
            if ((quote - back) % 2 == 0) return std::size_t(quote - p_);
            q = quote + 1;
        }
        return std::size_t(end_ - p_);
    }

    // A 64-bit integer; `unsigned_value` is set when it is one of the unsigned
    // integers the tree parser would make. Fractions and exponents are left to
    // the tree path (which also reports overflowing floats).
    bool integer(std::optional<std::uint64_t>& unsigned_value) {
        const bool negative = peek('-');
        if (negative) ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
        std::uint64_t value = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            const unsigned digit = unsigned(*p_++ - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        if (peek('.') || peek('e') || peek('E')) return false;
        if (negative && value > std::uint64_t(INT64_MAX)) return false;
        if (!negative) unsigned_value = value;
        return true;
    }

    template <class OnKey>
    bool object(OnKey&& on_key) {
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        ws();
        if (peek('}')) {
            ++p_;
            --depth_;
            return true;
        }
        std::string key;
        while (true) {
            ws();
            if (!peek('"')) return false;
            key.clear();
            if (!string(&key)) return false;
            ws();
            if (!peek(':')) return false;
            ++p_;
            ws();
            if (!on_key(std::string_view(key))) return false;
            ws();
            if (peek(',')) {
                ++p_;
                continue;
            }
            if (!peek('}')) return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    template <class OnItem>
    bool array(OnItem&& on_item) {
        if (++depth_ > kMaxDepth) return false;
        ++p_;
        ws();
        if (peek(']')) {
            ++p_;
            --depth_;
            return true;
        }
        while (true) {
            ws();
            if (!on_item()) return false;
            ws();
            if (peek(',')) {
                ++p_;
                continue;
            }
            if (!peek(']')) return false;
            ++p_;
            --depth_;
            return true;
        }
    }

    bool skip_value() {
        ws();
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{':
                return object([&](std::string_view) { return skip_value(); });
            case '[':
                return array([&] { return skip_value(); });
            case '"':
                return string(nullptr);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default: {
                std::optional<std::uint64_t> ignored;
                return integer(ignored);
            }
        }
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

char* put_utf8(char* out, unsigned cp) {
    if (cp < 0x80) {
        *out++ = char(cp);
    } else if (cp < 0x800) {
        *out++ = char(0xC0 | (cp >> 6));
        *out++ = char(0x80 | (cp & 0x3F));
    } else {
        *out++ = char(0xE0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3F));
        *out++ = char(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes the raw text of a string the scanner has checked (no surrogate escapes) to
// `out`, which may lie at or before `raw.data()` in the same buffer: no escape is
// shorter than the bytes it stands for. Returns the end of the text written.
char* decode_checked(std::string_view raw, char* out) {
    const char* p = raw.data();
    const char* const end = p + raw.size();
    while (p < end) {
        const auto* slash = static_cast<const char*>(std::memchr(p, '\\', std::size_t(end - p)));
        const char* run_end = slash ? slash : end;
        if (out != p) std::memmove(out, p, std::size_t(run_end - p));
        out += run_end - p;
        p = run_end;
        if (p == end) break;
        const char c = p[1];
        p += 2;
        switch (c) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) cp = cp * 16 + unsigned(util::hex_digit_value(p[i]));
                p += 4;
                out = put_utf8(out, cp);
                break;
            }
            default: *out++ = c;  // '"', '\\' or '/'
        }
    }
    return out;
}

std::string decode_checked(std::string_view raw) {
    std::string text;
    text.resize_and_overwrite(raw.size(), [&](char* buffer, std::size_t) {
        return std::size_t(decode_checked(raw, buffer) - buffer);
    });
    return text;
}

}  // namespace

bool try_scan_deepseek_stream_chunk(std::string_view payload, StreamState& state,
                                    std::vector<provider::ProviderEvent>& out, std::string* line) {
    View view;
    Scanner scanner(payload);
    if (!scanner.chunk(view)) return false;
    // The texts in event order, then each fragment's arguments. The longest takes the line
    // over, decoded in place after every other one is decoded out of it: a reply of many
    // megabytes (a long text, or a tool call's arguments in one piece) is not copied.
    std::vector<std::string_view> raws;
    for (const Choice& c : view.choices) {
        if (!c.has_delta) continue;
        for (const auto& raw : {c.content, c.reasoning})
            if (raw && !raw->empty()) raws.push_back(*raw);
    }
    const std::size_t text_count = raws.size();
    for (const Choice& c : view.choices) {
        if (!c.has_delta) continue;
        for (const Fragment& f : c.fragments)
            if (f.arguments) raws.push_back(*f.arguments);
    }
    std::size_t longest = raws.size();
    if (line)
        for (std::size_t i = 0; i < raws.size(); ++i)
            if (!raws[i].empty() && (longest == raws.size() || raws[i].size() > raws[longest].size())) longest = i;
    std::vector<std::string> texts(raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i)
        if (i != longest) texts[i] = decode_checked(raws[i]);
    if (longest < raws.size()) {
        const char* end = decode_checked(raws[longest], line->data());
        line->resize(std::size_t(end - line->data()));
        texts[longest] = std::move(*line);
    }

    if (view.model) state.model = std::move(*view.model);
    if (!view.choices.empty()) state.saw_choice = true;
    std::size_t next = 0;
    std::size_t next_arguments = text_count;
    for (Choice& c : view.choices) {
        if (c.has_delta) {
            if (c.content && !c.content->empty())
                out.push_back(provider::ProviderEvent::text_delta(std::move(texts[next++])));
            if (c.reasoning && !c.reasoning->empty())
                out.push_back(provider::ProviderEvent::reasoning_delta(std::move(texts[next++])));
            for (Fragment& f : c.fragments) {
                std::optional<std::string> arguments;
                if (f.arguments) arguments = std::move(texts[next_arguments++]);
                apply_tool_call_fragment(f.index, std::move(f.id), std::move(f.name), std::move(arguments), state);
            }
        }
        if (c.has_finish) state.stop_is_tool_use = c.finish_is_tool_calls;
        if (c.finish_is_string) state.saw_finish = true;
    }
    return true;
}

}  // namespace orvik::deepseek
