// Reads an HTTP/1.1 response off the wire in pieces, within fixed bounds; the plain-http transport's parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"

namespace orvik::http::plain {

inline constexpr std::size_t kMaxHeaderLine = 100 * 1024;
inline constexpr std::size_t kMaxHeaderBlock = 300 * 1024;

// Reads one response off the wire, fed in pieces of any size: interim 1xx responses
// skipped, the final status and headers, then the body by Content-Length, chunks or
// the end of the connection. Every line and the header block are bounded.
class ResponseParser {
public:
    explicit ResponseParser(bool head_request) : head_request_(head_request) {}

    // Consumes bytes up to the end of the response (never past it) and appends
    // body bytes to `body`. Returns how many bytes were consumed.
    std::size_t feed(std::string_view input, std::string& body);
    // The peer closed: ends a body read to the close, fails an unfinished one.
    void end_of_input();

    bool any_input() const noexcept { return any_input_; }
    bool headers_done() const noexcept { return headers_done_; }
    bool done() const noexcept { return state_ == State::Done; }
    // The body is complete: done, or a chunked body's last chunk read (its trailers may follow).
    bool body_ended() const noexcept { return state_ == State::Done || state_ == State::Trailers; }
    bool failed() const noexcept { return state_ == State::Failed; }
    // Set once failed: whether the response was cut short (a Receive error) rather than malformed.
    bool truncated() const noexcept { return truncated_; }
    const std::string& failure() const noexcept { return failure_; }
    int status() const noexcept { return status_; }
    const std::vector<Header>& headers() const noexcept { return headers_; }
    // Whether the connection may carry another request once this response is done.
    bool keep_alive() const noexcept { return keep_alive_; }

private:
    enum class State { StatusLine, Headers, Body, Trailers, Done, Failed };
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkPart { Size, Data, DataEnd };

    bool take_line(std::string_view input, std::size_t& used, std::string_view& line, bool header);
    void on_status_line(std::string_view line);
    void on_header_line(std::string_view line);
    void on_headers_end();
    std::size_t feed_body(std::string_view input, std::string& body);
    void on_chunk_size(std::string_view line);
    void fail(std::string text, bool truncated = false);

    bool head_request_;
    State state_ = State::StatusLine;
    Framing framing_ = Framing::None;
    ChunkPart chunk_part_ = ChunkPart::Size;
    std::string line_;
    std::size_t header_bytes_ = 0;
    std::uint64_t remaining_ = 0;
    int status_ = 0;
    bool http10_ = false;
    bool keep_alive_ = true;
    bool any_input_ = false;
    bool headers_done_ = false;
    bool truncated_ = false;
    std::vector<Header> headers_;
    std::string failure_;
};

}  // namespace orvik::http::plain
