// The response parser: status line, headers, then a body by length, chunks or the end of input.
#include "http/response_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "util/ascii.hpp"

namespace orvik::http::plain {

// Turns response bytes, cut anywhere, into a status, headers and body by moving through
// StatusLine, Headers, Body and Trailers to Done, or to Failed. feed drives this, gathering lines
// with take_line and passing body bytes to feed_body, whose framing on_headers_end has chosen.
// line_ keeps an unfinished line between calls and is cleared once its handler has returned.
// Errors are recorded by fail, not thrown, and feed consumes nothing after one. When the peer
// closes, end_of_input decides whether the response was complete.
void ResponseParser::fail(std::string text, bool truncated) {
    state_ = State::Failed;
    truncated_ = truncated;
    failure_ = std::move(text);
}

// Returns true with a whole line, or false when the input ran out or a bound was passed; state_
// tells these two apart. `line` is a view of line_, so it is dead once the caller clears line_.
bool ResponseParser::take_line(std::string_view input, std::size_t& used, std::string_view& line, bool header) {
    const auto newline = input.find('\n', used);
    const std::size_t end = newline == std::string_view::npos ? input.size() : newline;
    const std::size_t taken = end - used;
    if (line_.size() + taken > kMaxHeaderLine) {
        fail(header ? "header line too long" : "chunk size line too long");
        return false;
    }
    // The count includes the newline and is not reset, so interim responses and trailers share the
    // bound with the final headers.
    if (header && (header_bytes_ += taken + (newline != std::string_view::npos)) > kMaxHeaderBlock) {
        fail("response headers too large");
        return false;
    }
    line_.append(input.substr(used, taken));
    used = newline == std::string_view::npos ? input.size() : newline + 1;
    if (newline == std::string_view::npos) return false;
    line = line_;
    // Stripped from the joined line, since the carriage return and the newline may arrive in
    // different pieces. A bare newline ends a line too.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
}

// The length check comes first and makes indexes 0 to 11 valid: "HTTP/1.1 200" is exactly 12
// characters. A first digit of 0 is refused, so the status lies between 100 and 999.
void ResponseParser::on_status_line(std::string_view line) {
    // "HTTP/1.x NNN[ reason]"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") || !util::is_ascii_digit(line[7]) || line[8] != ' ' ||
        !util::is_ascii_digit(line[9]) || !util::is_ascii_digit(line[10]) || !util::is_ascii_digit(line[11]) || (line.size() > 12 && line[12] != ' ') ||
        line[9] == '0')
        return fail("malformed status line");
    http10_ = line[7] == '0';
    status_ = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    headers_.clear();
    state_ = State::Headers;
}

void ResponseParser::on_header_line(std::string_view line) {
    if (line.empty()) return on_headers_end();
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the header before it.
        if (!headers_.empty() && !util::trim_ows(line).empty()) {
            auto& value = headers_.back().value;
            if (!value.empty()) value += ' ';
            value += util::trim_ows(line);
        }
        return;
    }
    if (auto field = split_header_field(line)) headers_.push_back(std::move(*field));
}

void ResponseParser::on_headers_end() {
    if (status_ < 200) {
        state_ = State::StatusLine;  // an interim response: the real one follows
        headers_.clear();
        return;
    }
    headers_done_ = true;
    std::optional<std::uint64_t> length;
    bool chunked = false, transfer_coded = false;
    bool close = false, keep = false;
    for (const auto& h : headers_) {
        if (util::ascii_iequal(h.name, "connection")) {
            close = close || util::has_list_token(h.value, "close");
            keep = keep || util::has_list_token(h.value, "keep-alive");
        } else if (util::ascii_iequal(h.name, "transfer-encoding")) {
            transfer_coded = true;
            // The last coding decides: "gzip, chunked" leaves "chunked" after the comma, and a
            // later Transfer-Encoding header overrides an earlier one.
            const auto comma = h.value.rfind(',');
            chunked = util::ascii_iequal(util::trim_ows(comma == std::string::npos ? std::string_view(h.value)
                                                                         : std::string_view(h.value).substr(comma + 1)),
                                         "chunked");
        } else if (util::ascii_iequal(h.name, "content-length")) {
            const std::string_view v = h.value;
            std::uint64_t n = 0;
            // Numbers of at most 18 digits stay below 10^18 and fit in 64 bits, so the sum below
            // needs no overflow check.
            if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), util::is_ascii_digit))
                return fail("invalid Content-Length");
            for (char c : v) n = n * 10 + std::uint64_t(c - '0');
            if (length && *length != n) return fail("conflicting Content-Length values");
            length = n;
        }
    }
    keep_alive_ = http10_ ? keep && !close : !close;
    // The order matters: a HEAD, 204 or 304 response has no body even with a Content-Length, and a
    // transfer coding outranks a length.
    if (head_request_ || status_ == 204 || status_ == 304) {
        framing_ = Framing::None;
    } else if (transfer_coded) {
        framing_ = chunked ? Framing::Chunked : Framing::UntilClose;
    } else if (length) {
        framing_ = Framing::Length;
        remaining_ = *length;
    } else {
        framing_ = Framing::UntilClose;
    }
    if (framing_ == Framing::UntilClose) keep_alive_ = false;
    // An empty body must finish here: feed loops only while input remains, so Content-Length 0
    // would otherwise wait in Body for bytes that need not come.
    state_ = framing_ == Framing::None || (framing_ == Framing::Length && remaining_ == 0) ? State::Done : State::Body;
}

void ResponseParser::on_chunk_size(std::string_view line) {
    std::string_view digits = util::trim_ows(line.substr(0, line.find(';')));
    if (digits.empty() || digits.size() > 16 || !std::all_of(digits.begin(), digits.end(), util::is_ascii_hex_digit))
        return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
    std::uint64_t size = 0;
    // c | 0x20 lowers a letter's case: "1F" gives 1, then 1 * 16 + 15 = 31. Sixteen hex digits are
    // 64 bits, so the sum cannot overflow.
    for (char c : digits) size = size * 16 + std::uint64_t(util::is_ascii_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    if (size == 0) {
        state_ = State::Trailers;
    } else {
        remaining_ = size;
        chunk_part_ = ChunkPart::Data;
    }
}

std::size_t ResponseParser::feed_body(std::string_view input, std::string& body) {
    if (framing_ == Framing::UntilClose) {
        body.append(input);
        return input.size();
    }
    if (framing_ == Framing::Length) {
        // Compared in 64 bits before the cast, so a length larger than size_t is not cut; the
        // result is at most input.size().
        const std::size_t n = std::size_t(std::min<std::uint64_t>(remaining_, input.size()));
        body.append(input.substr(0, n));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Done;
        return n;
    }
    std::size_t used = 0;
    // For a 3-byte chunk and the final 0, chunk_part_ goes Size, Data, DataEnd, Size; the zero
    // then moves the state to Trailers, which ends this loop and leaves the trailer lines to feed.
    while (used < input.size() && state_ == State::Body) {
        if (chunk_part_ == ChunkPart::Data) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(remaining_, input.size() - used));
            body.append(input.substr(used, n));
            used += n;
            remaining_ -= n;
            if (remaining_ == 0) chunk_part_ = ChunkPart::DataEnd;
            continue;
        }
        std::string_view line;
        if (!take_line(input, used, line, false)) break;
        if (chunk_part_ == ChunkPart::Size) {
            on_chunk_size(line);
        } else if (!line.empty()) {
            fail("malformed chunk end in chunked-encoding");
        } else {
            chunk_part_ = ChunkPart::Size;
        }
        line_.clear();
    }
    return used;
}

std::size_t ResponseParser::feed(std::string_view input, std::string& body) {
    if (!input.empty()) any_input_ = true;
    std::size_t used = 0;
    while (used < input.size() && state_ != State::Done && state_ != State::Failed) {
        if (state_ == State::Body) {
            used += feed_body(input.substr(used), body);
            continue;
        }
        std::string_view line;
        // False means the input is used up or the state is Failed, and the loop condition stops on
        // either.
        if (!take_line(input, used, line, true)) continue;
        if (state_ == State::StatusLine)
            on_status_line(line);
        else if (state_ == State::Headers)
            on_header_line(line);
        else if (line.empty())
            state_ = State::Done;  // the end of a chunked body's trailers
        line_.clear();
    }
    return used;
}

void ResponseParser::end_of_input() {
    switch (state_) {
        case State::StatusLine:
        case State::Headers:
            return fail(any_input_ ? "connection closed before the response headers ended" : "Empty reply from server",
                        true);
        case State::Body:
            if (framing_ == Framing::UntilClose) {
                state_ = State::Done;
                return;
            }
            // With Content-Length 9 and "abc" read, 6 bytes are reported.
            if (framing_ == Framing::Length)
                return fail(fmt::format("transfer closed with {} bytes remaining to read", remaining_), true);
            [[fallthrough]];
        case State::Trailers:
            return fail("transfer closed with outstanding read data remaining", true);
        // A finished or failed response keeps its outcome, so the close does not replace the first
        // failure's text.
        case State::Done:
        case State::Failed:
            return;
    }
}

}  // namespace orvik::http::plain
