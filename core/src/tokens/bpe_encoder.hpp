// The cl100k_base byte-pair encoder: pre-split, then merge each piece by rank.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tokens/presplit.hpp"
#include "tokens/vocabulary.hpp"

namespace orvik::tokens {

// Encodes text as ordinary text: special markers such as "<|endoftext|>" are
// plain characters. Invalid UTF-8 is read as U+FFFD per maximal bad sequence.
// Read-only once built; safe to share between threads.
class BpeEncoder {
public:
    BpeEncoder(Vocabulary vocabulary, PreSplitter splitter)
        : vocabulary_(std::move(vocabulary)), splitter_(std::move(splitter)) {}

    // The embedded cl100k_base vocabulary with its pre-split pattern.
    static std::expected<BpeEncoder, std::string> try_load_cl100k();

    std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;
    std::uint64_t count(std::string_view text) const;

private:
    template <class Emit>
    void encode_pieces(std::string_view text, Emit&& emit) const;

    Vocabulary vocabulary_;
    PreSplitter splitter_;
};

}  // namespace orvik::tokens
