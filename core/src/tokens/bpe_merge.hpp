// The byte-pair merge of one pre-split piece, over any rank lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string_view>
#include <utility>
#include <vector>

#include "tokens/vocab_layout.hpp"

namespace orvik::tokens {

// The merge's unit of work, counted by tests that prove it stays linear; the
// encoder's counter does nothing and compiles away.
struct NoWorkCount {
    void step() const noexcept {}
};

namespace detail {

// Up to this length the quadratic scan beats a heap; longer pieces (minified
// code, base64) would make it crawl.
constexpr std::size_t kScanLimit = 128;

// Cuts `piece` (not itself a token) into its final tokens by merging the
// lowest-ranked adjacent pair first, the leftmost on ties. Fills `starts`
// with each token's start offset followed by the piece length.
template <class Rank, class Work>
void merge_scan(Rank&& rank_of, std::string_view piece, std::vector<std::uint32_t>& starts, Work& work) {
    const std::size_t n = piece.size();
    std::uint32_t start[kScanLimit + 1];
    std::uint32_t rank[kScanLimit + 1];
    auto pair_rank = [&](std::size_t from, std::size_t to) { return rank_of(piece.substr(from, to - from)); };
    for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = pair_rank(i, i + 2);
    rank[n - 1] = kNoRank;
    rank[n] = kNoRank;
    std::size_t len = n + 1;  // parts plus the end marker
    while (len > 2) {
        std::size_t best = 0;
        std::uint32_t best_rank = rank[0];
        for (std::size_t i = 1; i + 1 < len; ++i) {
            work.step();
            if (rank[i] < best_rank) {
                best_rank = rank[i];
                best = i;
            }
        }
        if (best_rank == kNoRank) break;
        for (std::size_t i = best + 1; i + 1 < len; ++i) {
            work.step();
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
template <class Rank, class Work>
void merge_heap(Rank&& rank_of, std::string_view piece, std::vector<std::uint32_t>& starts, Work& work) {
    const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
    std::vector<std::uint32_t> next(n), prev(n), rank(n, kNoRank);
    for (std::uint32_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i == 0 ? kNoRank : i - 1;
    }
    auto pair_rank = [&](std::uint32_t i) {
        const std::uint32_t j = next[i];
        if (j >= n) return kNoRank;
        return rank_of(piece.substr(i, next[j] - i));
    };
    using Item = std::pair<std::uint32_t, std::uint32_t>;  // rank, position
    std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
    for (std::uint32_t i = 0; i + 1 < n; ++i) {
        rank[i] = pair_rank(i);
        if (rank[i] != kNoRank) heap.emplace(rank[i], i);
    }
    std::vector<bool> dead(n, false);
    while (!heap.empty()) {
        work.step();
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

}  // namespace detail

// Cuts `piece` (at least one byte, not itself a token) into its final tokens
// by merging the lowest-ranked adjacent pair first, the leftmost on ties.
// `rank_of(bytes)` gives a byte string's rank or kNoRank. Fills `starts` with
// each token's start offset followed by the piece length. Asks for at most a
// few ranks per byte, however long the piece.
template <class Rank, class Work = NoWorkCount>
void merge_piece(Rank&& rank_of, std::string_view piece, std::vector<std::uint32_t>& starts, Work&& work = {}) {
    if (piece.size() <= detail::kScanLimit) {
        detail::merge_scan(rank_of, piece, starts, work);
    } else {
        detail::merge_heap(rank_of, piece, starts, work);
    }
}

}  // namespace orvik::tokens
