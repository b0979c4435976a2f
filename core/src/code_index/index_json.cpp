// The code index file format. The reader is hand-written because index files
// run to hundreds of megabytes and are parsed on every search: strings are
// decoded straight into each file's line buffer, eight bytes at a time. The
// writer's strings are those of the one JSON writer.
#include "code_index/index_json.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "util/ascii.hpp"
#include "util/utf8.hpp"

namespace orvik::code_index {
namespace {

// A strict JSON reader over the index text; every method returns false on
// malformed input and leaves the position unspecified.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    bool at_end() {
        ws();
        return i_ == s_.size();
    }
    bool consume(char c) {
        ws();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool peek(char c) {
        ws();
        return i_ < s_.size() && s_[i_] == c;
    }

    // Decodes a string value and appends it to `out`.
    bool string(std::string& out) {
        if (!consume('"')) return false;
        while (true) {
            // The run up to the next quote, backslash or control character; those
            // are ASCII, so the run ends on a character boundary.
            const std::string_view run = s_.substr(i_, json::find_special(s_.substr(i_)));
            if (!util::is_valid_utf8(run)) return false;
            out.append(run);
            i_ += run.size();
            if (i_ >= s_.size()) return false;
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c != '\\') return false;  // a raw control character
            if (++i_ >= s_.size()) return false;
            switch (s_[i_++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp;
                if (!hex4(cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low;
                    if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
                    i_ += 2;
                    if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                util::append_utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
    }

    bool uint(std::uint64_t& out) {
        ws();
        std::size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-') return false;
        out = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(s_[i_] - '0');
            if (out > (~std::uint64_t{0} - d) / 10) return false;
            out = out * 10 + d;
            ++i_;
        }
        std::size_t digits = i_ - start;
        if (digits == 0 || (digits > 1 && s_[start] == '0')) return false;
        // A fraction or an exponent makes it no integer.
        return !(i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'));
    }

    // Skips any JSON value, checking its grammar.
    bool skip_value(int depth = 0) {
        if (depth > 512) return false;
        ws();
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '"') {
            std::string scratch;
            return string(scratch);
        }
        if (c == '{') {
            ++i_;
            if (consume('}')) return true;
            do {
                std::string key;
                if (!string(key) || !consume(':') || !skip_value(depth + 1)) return false;
            } while (consume(','));
            return consume('}');
        }
        if (c == '[') {
            ++i_;
            if (consume(']')) return true;
            do {
                if (!skip_value(depth + 1)) return false;
            } while (consume(','));
            return consume(']');
        }
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(i_, word.size()) == word) {
                i_ += word.size();
                return true;
            }
        }
        return number();
    }

private:
    bool hex4(std::uint32_t& out) {
        if (i_ + 4 > s_.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = util::hex_digit_value(s_[i_++]);
            if (h < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    }
    bool digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }
    bool number() {
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        std::size_t start = i_;
        if (!digits()) return false;
        if (i_ - start > 1 && s_[start] == '0') return false;
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Reads the members of one object, calling `member` with each key; fails on
// a repeated key.
template <class F>
bool object(Reader& r, F&& member) {
    if (!r.consume('{')) return false;
    if (r.consume('}')) return true;
    std::vector<std::string> seen;
    do {
        std::string key;
        if (!r.string(key) || !r.consume(':')) return false;
        for (const auto& k : seen)
            if (k == key) return false;
        seen.push_back(key);
        if (!member(key)) return false;
    } while (r.consume(','));
    return r.consume('}');
}

bool entry(Reader& r, IndexedFile& file) {
    unsigned found = 0;
    bool ok = object(r, [&](const std::string& key) {
        if (key == "path") { found |= 1; return r.string(file.path); }
        if (key == "language") { found |= 2; return r.string(file.language); }
        if (key == "modified_secs") { found |= 4; return r.uint(file.modified_secs); }
        if (key == "size") { found |= 8; return r.uint(file.size); }
        if (key == "lines") {
            found |= 16;
            if (!r.consume('[')) return false;
            if (r.consume(']')) return true;
            do {
                if (!r.string(file.lines.raw())) return false;
                file.lines.finish_line();
            } while (r.consume(','));
            return r.consume(']');
        }
        return r.skip_value();
    });
    return ok && found == 31;
}

}  // namespace

std::expected<std::string, std::string> serialize_code_index(const CodeIndex& index) {
    const std::string& root = index.root.native();
    if (!util::is_valid_utf8(root)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    std::size_t estimate = 64;
    for (const auto& f : index.files) estimate += f.lines.text().size() + f.lines.size() * 12 + f.path.size() + 128;
    std::string out;
    out.reserve(estimate);
    out += "{\n  \"root\": ";
    json::append_string(out, root);
    out += ",\n  \"files\": ";
    if (index.files.empty()) {
        out += "[]\n}";
        return out;
    }
    out += "[\n";
    for (std::size_t k = 0; k < index.files.size(); ++k) {
        const auto& f = index.files[k];
        out += "    {\n      \"path\": ";
        json::append_string(out, f.path);
        out += ",\n      \"language\": ";
        json::append_string(out, f.language);
        fmt::format_to(std::back_inserter(out), ",\n      \"modified_secs\": {},\n      \"size\": {},\n      \"lines\": ",
                       f.modified_secs, f.size);
        if (f.lines.empty()) {
            out += "[]";
        } else {
            out += "[\n";
            for (std::size_t i = 0; i < f.lines.size(); ++i) {
                out += "        ";
                json::append_string(out, f.lines[i]);
                out += i + 1 < f.lines.size() ? ",\n" : "\n";
            }
            out += "      ]";
        }
        out += k + 1 < index.files.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]\n}";
    return out;
}

VisitEnd visit_code_index(std::string_view text, const std::function<bool(const IndexedFile&)>& on_entry) {
    Reader r(text);
    IndexedFile file;
    unsigned found = 0;
    bool stopped = false;
    bool ok = object(r, [&](const std::string& key) {
        if (key == "root") {
            found |= 1;
            std::string root;
            return r.string(root);
        }
        if (key == "files") {
            found |= 2;
            if (!r.consume('[')) return false;
            if (r.consume(']')) return true;
            do {
                file.path.clear();
                file.language.clear();
                file.lines.clear();
                if (!entry(r, file)) return false;
                if (!on_entry(file)) {
                    stopped = true;
                    return false;
                }
            } while (r.consume(','));
            return r.consume(']');
        }
        return r.skip_value();
    });
    if (stopped) return VisitEnd::Stopped;
    return ok && found == 3 && r.at_end() ? VisitEnd::Complete : VisitEnd::Malformed;
}

std::optional<std::vector<IndexedFile>> parse_code_index(std::string_view text) {
    std::vector<IndexedFile> files;
    const auto keep = [&](const IndexedFile& f) {
        files.push_back(f);
        return true;
    };
    if (visit_code_index(text, keep) != VisitEnd::Complete) return std::nullopt;
    return files;
}

}  // namespace orvik::code_index
