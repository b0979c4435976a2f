// Byte-pair merging over the pre-split pieces.
#include "tokens/bpe_encoder.hpp"

#include "tokens/bpe_merge.hpp"
#include "tokens/vocab_blob.hpp"
#include "util/utf8.hpp"

namespace orvik::tokens {
namespace {

// Turns text into cl100k_base ids, or just counts them. Both paths run through `encode_pieces`,
// which repairs the text, has it split, and hands each piece to a callback, either as one whole
// token or with the cut offsets found by `merge`. The offsets sit in a reused buffer, so a
// callback must finish with them before it returns.
void merge(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& starts) {
    merge_piece([&](std::string_view bytes) { return vocab.rank(bytes); }, piece, starts);
}

}  // namespace

std::expected<BpeEncoder, std::string> BpeEncoder::try_load_cl100k() {
    auto vocabulary = Vocabulary::try_parse(cl100k_blob());
    if (!vocabulary) return std::unexpected("reading the cl100k_base vocabulary: " + vocabulary.error());
    auto splitter = PreSplitter::try_create();
    if (!splitter) return std::unexpected(splitter.error());
    return BpeEncoder(std::move(*vocabulary), std::move(*splitter));
}

template <class Emit>
void BpeEncoder::encode_pieces(std::string_view text, Emit&& emit) const {
    // The reference tokenizer sees text, not bytes: ill-formed UTF-8 reaches
    // it as U+FFFD, and the regex needs valid UTF-8 anyway.
    std::string repaired;
    if (util::find_invalid_utf8(text) != std::string_view::npos) {
        repaired = util::from_utf8_lossy(text);
        // `text` now views `repaired`, which must therefore outlive the split below.
        text = repaired;
    }
    // One buffer per thread saves an allocation per piece and keeps this const method free of
    // shared writes.
    thread_local std::vector<std::uint32_t> starts;
    splitter_.split(text, [&](std::string_view piece) {
        // This lookup must come first: the merge requires a piece that is not itself a token.
        const std::uint32_t whole = vocabulary_.rank(piece);
        if (whole != kNoRank) {
            emit(piece, whole, nullptr);
            return;
        }
        merge(vocabulary_, piece, starts);
        emit(piece, kNoRank, &starts);
    });
}

std::vector<std::uint32_t> BpeEncoder::encode_ordinary(std::string_view text) const {
    std::vector<std::uint32_t> ids;
    encode_pieces(text, [&](std::string_view piece, std::uint32_t whole, const std::vector<std::uint32_t>* starts) {
        if (!starts) {
            ids.push_back(whole);
            return;
        }
        // The last offset is the piece length, so offsets 0, 3, 5 give two tokens, bytes 0 to 2
        // and 3 to 4.
        for (std::size_t k = 0; k + 1 < starts->size(); ++k) {
            ids.push_back(vocabulary_.rank(piece.substr((*starts)[k], (*starts)[k + 1] - (*starts)[k])));
        }
    });
    return ids;
}

std::uint64_t BpeEncoder::count(std::string_view text) const {
    std::uint64_t total = 0;
    encode_pieces(text, [&](std::string_view, std::uint32_t, const std::vector<std::uint32_t>* starts) {
        total += starts ? starts->size() - 1 : 1;
    });
    return total;
}

}  // namespace orvik::tokens
