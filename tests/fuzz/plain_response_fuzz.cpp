// The plain-http response parser: bytes split anywhere read alike, and nothing grows past its bounds.
#include "fuzz_check.hpp"
#include "http/response_parser.hpp"

namespace plain = orvik::http::plain;

namespace {

struct Outcome {
    bool done = false;
    bool failed = false;
    bool truncated = false;
    bool headers_done = false;
    int status = 0;
    bool keep_alive = false;
    std::vector<orvik::http::Header> headers;
    std::string body;
    std::size_t used = 0;
};

Outcome parse(std::string_view wire, std::size_t piece, bool head, bool eof) {
    plain::ResponseParser parser(head);
    Outcome out;
    for (std::size_t at = 0; at < wire.size() && !parser.done() && !parser.failed(); at += piece) {
        const std::size_t used = parser.feed(wire.substr(at, piece), out.body);
        FUZZ_CHECK(used <= std::min(piece, wire.size() - at));
        out.used += used;
        // Stopping short of a piece means the response ended there.
        if (used < std::min(piece, wire.size() - at)) FUZZ_CHECK(parser.done() || parser.failed());
    }
    if (eof) parser.end_of_input();
    out.done = parser.done();
    out.failed = parser.failed();
    out.truncated = parser.truncated();
    out.headers_done = parser.headers_done();
    out.status = parser.status();
    out.keep_alive = parser.keep_alive();
    out.headers = parser.headers();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool head = data[0] & 1;
    const bool eof = data[0] & 2;
    const std::size_t piece = 1 + (data[0] >> 2);
    const auto whole = parse(wire, wire.size() + 1, head, eof);
    const auto split = parse(wire, piece, head, eof);
    FUZZ_CHECK(whole.failed == split.failed);
    FUZZ_CHECK(whole.done == split.done);
    FUZZ_CHECK(whole.headers_done == split.headers_done);
    FUZZ_CHECK(whole.status == split.status);
    FUZZ_CHECK(whole.headers == split.headers);
    FUZZ_CHECK(whole.body == split.body);
    if (!whole.failed) {
        FUZZ_CHECK(whole.used == split.used);
        FUZZ_CHECK(whole.truncated == split.truncated);
    }
    FUZZ_CHECK(whole.body.size() <= wire.size());
    std::size_t header_bytes = 0;
    for (const auto& h : whole.headers) {
        FUZZ_CHECK(h.name.size() + h.value.size() <= plain::kMaxHeaderLine);
        header_bytes += h.name.size() + h.value.size();
    }
    FUZZ_CHECK(header_bytes <= plain::kMaxHeaderBlock);
    if (whole.headers_done) FUZZ_CHECK(whole.status >= 200 && whole.status <= 999);
    return 0;
}
