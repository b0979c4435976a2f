// Build-time tool: turns tiktoken's cl100k_base.json into the vocabulary blob
// that the tokenizer embeds (layout in vocab_layout.hpp).
#include <cstdint>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tokens/vocab_layout.hpp"

namespace {

// The pre-split pattern our tokenizer hard-codes; a different one means a
// different encoding, which must not slip in silently.
constexpr const char* kExpectedPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Gives 0 to 63 for the standard alphabet and -1 for everything else, '=' included, which
// decode_base64 handles before it asks.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte as soon as eight are there. "IQ==" gives 8 and
// 16, so acc is 528 with 12 bits; 528 >> 4 is 33, the byte '!', and the four bits left over are
// dropped at the '='.
bool decode_base64(const std::string& in, std::string& out) {
    out.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) return false;
        // Old bits are never cleared; they shift out at the top of the unsigned value. At most 12
        // bits are pending, and the mask below cuts off the rest.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// Returns the exit status, so main can report and leave in one statement.
int fail(const std::string& why) {
    std::cerr << "vocab_gen: " << why << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: vocab_gen <cl100k_base.json> <out.bin>");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1] + " (run scripts/setup to install third_party)");
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        return fail(std::string("bad JSON: ") + e.what());
    }
    // A missing pat_str reads as the empty string and is refused here as well.
    if (doc.value("pat_str", "") != kExpectedPattern) return fail("unexpected pre-split pattern");

    std::vector<std::pair<std::string, std::uint32_t>> tokens;
    std::istringstream lines(doc.at("bpe_ranks").get<std::string>());
    std::string line;
    std::string bytes;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string bang;
        std::uint64_t rank = 0;
        // A line holds one word that is read and not used, the rank of its first token, then
        // tokens with consecutive ranks: "! 0 IQ== Ig==" gives '!' rank 0 and '"' rank 1.
        if (!(fields >> bang >> rank)) return fail("bad rank line");
        std::string token;
        while (fields >> token) {
            if (!decode_base64(token, bytes)) return fail("bad token " + token);
            // Checked for each token because the rank rises along the line. It must come before
            // the cast to 32 bits, which would wrap a larger rank to a small one.
            if (rank >= orvik::tokens::kNoRank) return fail("rank out of range");
            tokens.emplace_back(bytes, static_cast<std::uint32_t>(rank++));
        }
    }
    auto blob = orvik::tokens::build_vocabulary_blob(tokens);
    if (!blob) return fail(blob.error());
    // Opened only once the blob is built, so bad input leaves an earlier output file as it was.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(blob->data(), static_cast<std::streamsize>(blob->size()));
    if (!out) return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
