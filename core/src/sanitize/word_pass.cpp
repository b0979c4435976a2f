// The word pass, with the URL query and e-mail word sanitisers it applies.
#include "sanitize/word_pass.hpp"

#include <cstdint>

#include "sanitize/char_class.hpp"
#include "sanitize/sanitize.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace orvik::sanitize {
namespace detail {
namespace {

// A word with an '@' and a '.': an address, unless what follows the '@' is
// an image's digest ("ghcr.io/org/app@sha256:9f86...").
bool reads_as_email(std::string_view word) {
    const std::size_t at = word.find('@');
    // The '.' may stand anywhere in the word, even before the '@', so "a.b@c" counts as an
    // address.
    if (at == std::string_view::npos || word.find('.') == std::string_view::npos) return false;
    const std::string_view after = word.substr(at + 1);
    return !(after.starts_with("sha256:") || after.starts_with("sha512:") || after.starts_with("sha384:"));
}

// The output of a pass that keeps most of its input as it stands: runs of
// input bytes are appended as one copy, as late as possible.
class Output {
public:
    // Only a view of the input is held, so the input must outlive this object.
    explicit Output(std::string_view input) : input_(input) { out_.reserve(input.size()); }

    // Both arguments are offsets into the input. A range that starts where the pending run ends
    // just extends it: keep(0, 3), keep(3, 4), keep(4, 9) end in one copy of 9 bytes. Any other
    // start writes the pending run out first.
    void keep(std::size_t begin, std::size_t end) {
        if (begin == end) return;
        if (begin != kept_end_) {
            flush();
            kept_begin_ = begin;
        }
        kept_end_ = end;
    }
    void add(std::string_view text) {
        // The pending run has to go first, or the new text would land ahead of input that precedes
        // it.
        flush();
        out_.append(text);
    }
    std::string take() {
        flush();
        // A member is not moved implicitly on return, so std::move spares a copy. It also empties
        // the object of its result, so this must be the last call on it.
        return std::move(out_);
    }

private:
    void flush() {
        if (kept_begin_ == std::string_view::npos) return;
        out_.append(input_.substr(kept_begin_, kept_end_ - kept_begin_));
        // npos stands for "no pending run". No real offset equals it, so the next keep() starts a
        // fresh run.
        kept_begin_ = kept_end_ = std::string_view::npos;
    }

    std::string_view input_;
    std::string out_;
    std::size_t kept_begin_ = std::string_view::npos, kept_end_ = std::string_view::npos;
};

}  // namespace

// Each turn of the loop takes one gap of white space, which may be empty, and then one word.
std::string sanitize_words(std::string_view text, Spacing spacing) {
    Output out(text);
    // The length of the white-space character at `pos`, or 0 when it is none.
    auto white_at = [&](std::size_t pos) -> std::size_t {
        // The cast keeps bytes above 0x7F from becoming a negative index.
        const std::uint8_t kind = kByteKinds[static_cast<unsigned char>(text[pos])];
        if (kind != kNonAscii) return kind == kWhite ? 1 : 0;
        const auto step = util::decode_utf8(text, pos);
        return util::is_white_space(step.code_point) ? step.length : 0;
    };
    bool any_word = false;
    std::size_t pos = 0;
    while (true) {
        const std::size_t gap = pos;
        while (pos < text.size())
            if (const std::size_t white = white_at(pos)) pos += white;
            else break;
        // The text ended inside a gap, so this is trailing white space (or an empty text): Flatten
        // drops it.
        if (pos >= text.size()) {
            if (spacing == Spacing::Keep) out.keep(gap, pos);
            break;
        }
        const std::size_t word_start = pos;
        bool special = false;
        while (pos < text.size()) {
            const std::uint8_t kind = kByteKinds[static_cast<unsigned char>(text[pos])];
            if (kind == kPlain) {
                ++pos;
            } else if (kind == kUrlOrEmail) {
                // This only marks the word as a candidate; the two tests further down decide.
                special = true;
                ++pos;
            } else if (kind == kWhite) {
                break;
            } else {
                const auto step = util::decode_utf8(text, pos);
                if (util::is_white_space(step.code_point)) break;
                pos += step.length;
            }
        }
        // When flattening, a gap that is already one plain space is kept from the input, so the
        // run of copied bytes stays unbroken. A gap before the first word matches no branch and
        // vanishes.
        if (spacing == Spacing::Keep)
            out.keep(gap, word_start);
        else if (any_word && word_start - gap == 1 && text[gap] == ' ')
            out.keep(gap, word_start);
        else if (any_word)
            out.add(" ");
        any_word = true;
        const std::string_view word = text.substr(word_start, pos - word_start);
        // Most words are neither URLs nor addresses.
        if (!special) {
            out.keep(word_start, pos);
        } else {
            // Copied only when one of the two changes it.
            const bool url = word.find("://") != std::string_view::npos;
            const bool email = reads_as_email(word);
            if (!url && !email)
                out.keep(word_start, pos);
            else
                out.add(sanitize_email_word(url ? sanitize_url_query_word(word) : std::string(word)));
        }
    }
    return out.take();
}

}  // namespace detail

// Looks at each "://" in turn and cuts the word at the first '?' behind one whose scheme ends in
// http or https. A word without such a match comes back unchanged.
std::string sanitize_url_query_word(std::string_view word) {
    std::string out(word);
    std::size_t search = 0;
    std::size_t sep;
    while ((sep = out.find("://", search)) != std::string::npos) {
        std::size_t start = sep;
        while (start > 0 && detail::is_scheme_char(out[start - 1])) --start;
        while (start < sep && !detail::is_alpha(out[start])) ++start;
        // Moved on before the "continue" below, so that every turn makes progress.
        search = sep + 3;
        if (start == sep) continue;
        const std::string scheme = util::ascii_lower(std::string_view(out).substr(start, sep - start));
        // Testing the end of the scheme also takes in compound ones such as "git+https".
        if (std::string_view(scheme).ends_with("http") || std::string_view(scheme).ends_with("https")) {
            if (std::size_t query = out.find('?', search); query != std::string::npos) {
                out.resize(query);
                out += "<QUERY>";
                return out;
            }
        }
    }
    return out;
}

std::string sanitize_email_word(std::string_view word) {
    if (detail::reads_as_email(word)) return "<EMAIL>";
    return std::string(word);
}

}  // namespace orvik::sanitize
