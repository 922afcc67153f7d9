// The lattice of one text: an edge for every vocabulary token that starts at
// a character, and with byte fallback one edge of byte tokens at a character
// where none starts. The pruned decode (viterbi.cpp) searches it; the decode
// diagnostics (train/diagnostics.cpp) time its parts. Scores near the double
// range are scaled down first (path_scale), so that no path's sum overflows.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/trie.hpp"

namespace quillstem {

// The score of a byte-fallback step's byte that has no token of its own.
constexpr double kMissingByteTokenLogP = -10.0;

// A path's score is a sum of at most one score per byte of its text, and
// with scores near the double range (-1e308 twice is -inf) that sum can
// overflow, which would make a reached node look unreached and a
// vocabulary that was accepted unable to encode. Multiplying every score by
// a power of two is exact (short of subnormal results) and keeps every sum
// and every comparison as it would be with an unbounded exponent, so a text
// of `terms` bytes is decoded with its scores scaled down just enough that
// no sum can reach 2^1000; for any ordinary vocabulary the scale is 1 and
// nothing changes. Inline: every word decoded asks for it.
inline double path_scale(const FastPrefixTrie& trie, std::size_t terms) noexcept {
    const double largest = std::max(trie.max_abs_log_p(), -kMissingByteTokenLogP);
    // 2^exponent exceeds largest * (terms + 1), the bound of any sum.
    const int exponent = std::ilogb(largest) + 1 + static_cast<int>(std::bit_width(terms + 1));
    constexpr int kMaxExponent = 1000;
    return exponent <= kMaxExponent ? 1.0 : std::ldexp(1.0, kMaxExponent - exponent);
}

// A byte-fallback step's score: 0.0 plus the byte scores in byte order,
// each scaled (see path_scale; x * 1.0 is x).
inline double fallback_log_p(const FastPrefixTrie& trie, const unsigned char* bytes, std::size_t count,
                             double scale) noexcept {
    double log_p = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const TrieToken* token = trie.byte_token(bytes[i]);
        log_p += (token ? token->log_p : kMissingByteTokenLogP) * scale;
    }
    return log_p;
}

// Edges in construction order (start positions ascending, shortest match
// first, the fallback edge alone at its position), plus the edges regrouped
// by end position as index ranges: list e is order[list_begin[e] .. list_end[e]).
struct Lattice {
    // A vocabulary edge points at its token in the trie (the text is not
    // copied); a byte-fallback edge has a null token and owns the bytes
    // [fb_begin, fb_begin + fb_count) of `bytes`.
    struct Edge {
        double log_p;
        std::size_t start;
        std::size_t char_length;  // in scalar values; 1 for byte fallback
        const TrieToken* token;
        std::uint32_t fb_begin;
        std::uint32_t fb_count;
    };

    std::size_t n = 0;
    std::vector<Edge> edges;
    std::vector<unsigned char> bytes;
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> list_begin;
    std::vector<std::size_t> list_end;

    // Empties the lattice for a text of n characters, keeping the storage.
    void reset(std::size_t chars) {
        n = chars;
        edges.clear();
        bytes.clear();
        edges.reserve(chars * 2);
    }
    void add_token(std::size_t p, const TrieToken& token, std::size_t len, double scale) {
        edges.push_back(Edge{token.log_p * scale, p, len, &token, 0, 0});
    }
    // The byte-fallback edge for the character at p, whose UTF-8 bytes are given.
    void add_fallback(const FastPrefixTrie& trie, std::size_t p, const unsigned char* utf8, std::size_t count,
                      double scale) {
        const auto begin = static_cast<std::uint32_t>(bytes.size());
        bytes.insert(bytes.end(), utf8, utf8 + count);
        edges.push_back(
            Edge{fallback_log_p(trie, utf8, count, scale), p, 1, nullptr, begin, static_cast<std::uint32_t>(count)});
    }
    // Groups the edges by end position, keeping construction order inside
    // each list. Call once, after the last edge.
    void group_by_end();
    // Keeps the k best edges of every list longer than k: highest own log_p
    // first under the total order, ties in construction order.
    void prune(std::size_t k);
};

constexpr std::uint32_t kNoEdge = std::numeric_limits<std::uint32_t>::max();

// The forward pass's result: node i's best total and the edge that gives it.
struct LatticeNodes {
    std::vector<double> score;
    std::vector<std::uint32_t> best;  // edge index or kNoEdge

    // Nodes 0..n, all unreached but node 0.
    void reset(std::size_t n);
};

// Forward pass over a grouped lattice: node e takes the edge with the
// strictly highest total; on a tie the edge met first in its list keeps it.
void forward(const Lattice& lat, LatticeNodes& nodes);

}  // namespace quillstem
