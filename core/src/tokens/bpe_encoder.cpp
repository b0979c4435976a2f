// Byte-pair merging over the pre-split pieces.
#include "tokens/bpe_encoder.hpp"

#include <queue>

#include "tokens/vocab_blob.hpp"
#include "util/utf8.hpp"

namespace orvik::tokens {
namespace {

// Up to this length the quadratic scan beats a heap; longer pieces (minified
// code, base64) would make it crawl.
constexpr std::size_t kScanLimit = 128;

// Cuts `piece` (not itself a token) into its final tokens by merging the
// lowest-ranked adjacent pair first, the leftmost on ties. Fills `starts`
// with each token's start offset followed by the piece length.
void merge_scan(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& starts) {
    const std::size_t n = piece.size();
    std::uint32_t start[kScanLimit + 1];
    std::uint32_t rank[kScanLimit + 1];
    auto pair_rank = [&](std::size_t from, std::size_t to) { return vocab.rank(piece.substr(from, to - from)); };
    for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = pair_rank(i, i + 2);
    rank[n - 1] = kNoRank;
    rank[n] = kNoRank;
    std::size_t len = n + 1;  // parts plus the end marker
    while (len > 2) {
        std::size_t best = 0;
        std::uint32_t best_rank = rank[0];
        for (std::size_t i = 1; i + 1 < len; ++i) {
            if (rank[i] < best_rank) {
                best_rank = rank[i];
                best = i;
            }
        }
        if (best_rank == kNoRank) break;
        for (std::size_t i = best + 1; i + 1 < len; ++i) {
            start[i] = start[i + 1];
            rank[i] = rank[i + 1];
        }
        --len;
        start[len] = static_cast<std::uint32_t>(n);
        rank[best] = best + 2 < len ? pair_rank(start[best], start[best + 2]) : kNoRank;
        if (best > 0) rank[best - 1] = pair_rank(start[best - 1], start[best + 1]);
    }
    starts.assign(start, start + len);
}

// The same merge order with a heap and a linked list, for long pieces.
void merge_heap(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& starts) {
    const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n), prev(n), rank(n, kNoRank);
    for (std::uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? kNoRank : i - 1;
    }
    auto pair_rank = [&](std::uint32_t i) {
        const std::uint32_t j = next[i];
        if (j >= n) return kNoRank;
        return vocab.rank(piece.substr(i, next[j] - i));
    };
    using Item = std::pair<std::uint32_t, std::uint32_t>;  // rank, position
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        rank[i] = pair_rank(i);
        if (rank[i] != kNoRank) heap.emplace(rank[i], i);
    }
    std::vector<bool> dead(n, false);
    while (!heap.empty()) {
        const auto [r, i] = heap.top();
        heap.pop();
        if (dead[i] || rank[i] != r) continue;
        const std::uint32_t j = next[i];
        dead[j] = true;
        next[i] = next[j];
        if (next[j] < n) prev[next[j]] = i;
        rank[i] = pair_rank(i);
        if (rank[i] != kNoRank) heap.emplace(rank[i], i);
        if (const std::uint32_t p = prev[i]; p != kNoRank) {
            rank[p] = pair_rank(p);
            if (rank[p] != kNoRank) heap.emplace(rank[p], p);
        }
    }
    starts.clear();
    for (std::uint32_t i = 0; i < n; i = next[i]) starts.push_back(i);
    starts.push_back(n);
}

void merge(const Vocabulary& vocab, std::string_view piece, std::vector<std::uint32_t>& starts) {
    if (piece.size() <= kScanLimit) {
        merge_scan(vocab, piece, starts);
    } else {
        merge_heap(vocab, piece, starts);
    }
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
        text = repaired;
    }
    thread_local std::vector<std::uint32_t> starts;
    splitter_.split(text, [&](std::string_view piece) {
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
