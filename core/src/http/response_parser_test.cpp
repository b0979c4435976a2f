// The response parser: every framing wherever reads cut the input, hostile input within bounds.
#include "http/response_parser.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvik::http {
namespace {

// Feeds responses written out as strings to the parser and checks what it makes of them. parse
// plays the connection: it cuts the wire into pieces, sums what feed consumes and may signal the
// close, and Parsed carries the parser out with the body it filled. The table test runs each
// response in three cuts, since the parser keeps state between calls. The other tests look at
// header storage, the size bounds and split_header_field by itself.
struct Parsed {
    plain::ResponseParser parser;
    std::string body;
    std::size_t used = 0;
};

// Fed in pieces of `piece` bytes, as reads may cut it; `eof` ends the input after.
Parsed parse(std::string_view wire, std::size_t piece, bool eof, bool head = false) {
    Parsed p{plain::ResponseParser(head), {}, 0};
    // `at` moves by the piece, not by what feed returned: feed leaves bytes over only when it is
    // done or has failed, and the loop stops on both. substr shortens the last piece.
    for (std::size_t at = 0; at < wire.size() && !p.parser.done() && !p.parser.failed(); at += piece)
        p.used += p.parser.feed(wire.substr(at, piece), p.body);
    if (eof) p.parser.end_of_input();
    return p;
}

TEST(PlainResponseParser, ReadsEveryFramingWhereverTheInputIsCut) {
    struct Case {
        const char* name;
        std::string wire;
        bool eof;
        int status;  // 0: fails
        // For a failing case, this is what was appended before the failure, such as the "ab" of a
        // 5-byte chunk cut short.
        std::string body;
        bool keep_alive = true;
        // True where the peer closed too early, false where the bytes themselves were malformed.
        bool truncated = false;
        bool head = false;
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", false, 200, "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n", false, 200,
         "abc"},
        {"chunk sizes in any case", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\nb \r\nabcdefghijk\r\n0\n\n",
         false, 200, "0123456789abcdefghijk"},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, 200, "all of it", false},
        {"interim responses skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n"
                                      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         false, 201, "ok"},
        {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", false, 204, ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, 304, ""},
        {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", false, 200, "", true, false, true},
        {"HTTP/1.0 closes unless kept", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x", false},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false,
         200, "x"},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nContent-Length: 1\r\n\r\nx", false,
         200, "x", false},
        {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, 200, "x"},
        {"short length body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, 0, "abc", true, true},
        {"unfinished chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, 0, "ab", true,
         true},
        {"empty reply", "", true, 0, "", true, true},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, ""},
        {"HTTP/2 status line", "HTTP/2 200\r\n\r\n", false, 0, ""},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, ""},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false, 0, ""},
        {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
         0, ""},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, ""},
        {"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false, 0, "a"},
    };
    for (const auto& c : cases) {
        // All at once, byte by byte, and in sevens; single bytes put a cut inside each line,
        // between a carriage return and its newline, and inside chunk data.
        for (std::size_t piece : {c.wire.size() + 1, std::size_t(1), std::size_t(7)}) {
            auto p = parse(c.wire, piece, c.eof, c.head);
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(p.body, c.body);
            if (c.status == 0) {
                EXPECT_TRUE(p.parser.failed());
                EXPECT_EQ(p.parser.truncated(), c.truncated) << p.parser.failure();
                continue;
            }
            ASSERT_TRUE(p.parser.done()) << p.parser.failure();
            EXPECT_EQ(p.parser.status(), c.status);
            EXPECT_EQ(p.parser.keep_alive(), c.keep_alive);
        }
    }
    // cases[0] must stay the length case: its body is followed by "NEXT", 4 bytes that are not
    // part of this response and so must not be counted as used.
    auto length = parse(cases[0].wire, 1000, false);
    EXPECT_EQ(length.used, cases[0].wire.size() - 4) << "never consumes past the response";
}

TEST(PlainResponseParser, KeepsHeadersInOrderWithTheirNamesAsSent) {
    // Pieces of 3 bytes split names, values and the fold. The line without a colon is dropped, the
    // folded one joins its header with a single space, and X-One and x-one stay two headers.
    auto p = parse("HTTP/1.1 200 OK\r\nX-One: a \r\nx-one:b\r\nFolded: first\r\n  second\r\nno colon\r\n"
                   "Content-Length: 0\r\n\r\n",
                   3, false);
    ASSERT_TRUE(p.parser.done());
    EXPECT_EQ(p.parser.headers(), (std::vector<Header>{{"X-One", "a"},
                                                       {"x-one", "b"},
                                                       {"Folded", "first second"},
                                                       {"Content-Length", "0"}}));
}

TEST(PlainResponseParser, BoundsLinesAndTheHeaderBlock) {
    // "X: " and 102400 letters make 102403 characters, past the limit of 102400, and no newline
    // follows: the bound has to hold before the line ends.
    const std::string long_line = "HTTP/1.1 200 OK\r\nX: " + std::string(plain::kMaxHeaderLine, 'a');
    auto line = parse(long_line, 4096, false);
    EXPECT_TRUE(line.parser.failed());
    EXPECT_EQ(line.parser.failure(), "header line too long");

    // Lines of 1005 bytes are far below the line limit, and no empty line ends the headers, so it
    // is the block limit of 307200 bytes that is passed.
    std::string many = "HTTP/1.1 200 OK\r\n";
    while (many.size() <= plain::kMaxHeaderBlock) many += "X: " + std::string(1000, 'b') + "\r\n";
    auto block = parse(many, 4096, false);
    EXPECT_TRUE(block.parser.failed());
    EXPECT_EQ(block.parser.failure(), "response headers too large");

    // Interim responses count towards the same bound.
    std::string interim;
    while (interim.size() <= plain::kMaxHeaderBlock) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    // An interim response here is 25 bytes and valid by itself; the failure comes from the header
    // count running on across them.
    EXPECT_TRUE(parse(interim, 4096, false).parser.failed());

    // The extension after ";" is ignored for the size but counts towards the line: 102402
    // characters are over the limit.
    const std::string long_size =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(plain::kMaxHeaderLine, 'e');
    EXPECT_TRUE(parse(long_size, 4096, false).parser.failed());
}

// The one field splitter that the parser, curl's header callback and the browser's proxy share.
TEST(HeaderField, SplitsAtTheFirstColonAndTrimsBothSides) {
    // An empty value and a missing colon differ: "Empty:" gives a field, "no colon here" gives
    // none. In the Location line the later colons stay in the value.
    const struct {
        std::string_view line;
        std::optional<Header> field;
    } cases[] = {
        {"Content-Type: text/plain", Header{"Content-Type", "text/plain"}},
        {"X-Odd :\t spaced \t", Header{"X-Odd", "spaced"}},
        {"Location: http://h:8080/a", Header{"Location", "http://h:8080/a"}},
        {"Empty:", Header{"Empty", ""}},
        {"no colon here", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_header_field(c.line), c.field) << c.line;
}

}  // namespace
}  // namespace orvik::http
