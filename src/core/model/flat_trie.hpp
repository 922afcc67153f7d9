// The trie's walking form: a read-only copy of its edges, laid out so that a
// walk touches few cache lines. The trie's own edge table is a hash table at
// most half full, which is what inserting needs; for a vocabulary of some
// ten thousand tokens it spans megabytes, as large as the core's second-level
// cache, and each step of a walk was a miss into it. Here the children of a
// node are consecutive records, sorted by character, and each node's
// children follow close after it (depth first, a node's children as one
// block): a step scans a few adjacent records, the record it lands on
// already holds the token that ends there, its score and where the next
// step's children begin, and a chain of single children (most of a
// vocabulary's trie) lies in consecutive records. The root's ASCII children are a direct table; the
// children of the few nodes that have many (the root's others among them)
// are also in a small hash table.
//
// Built by FastPrefixTrie (trie.hpp) from its edges; it never changes, and
// is dropped and rebuilt when the vocabulary changes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quillstem {

class FlatTrie {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // One edge of the trie being copied: parent --ch--> child, with the index
    // of the token that ends at the child (kNone: none). Node 0 is the root.
    struct Edge {
        std::uint32_t parent;
        char32_t ch;
        std::uint32_t child;
        std::uint32_t token;
    };

    // `edges` is taken by value and reordered; `node_count` counts the root.
    FlatTrie(std::vector<Edge> edges, std::uint32_t node_count, std::span<const double> log_p);

    // Follows up to `count` characters (char_at(0), char_at(1), ...) from the
    // root and calls f(token index, characters, log_p) for each token met.
    template <typename CharAt, typename F>
    void walk(std::size_t count, CharAt&& char_at, F&& f) const {
        if (count == 0) return;
        std::uint32_t node = root_child(char_at(0));
        for (std::size_t i = 1;; ++i) {
            if (node == 0) return;
            const Node& n = nodes_[node];
            if (n.log_p != kNoToken) f(tokens_[node], i, n.log_p);
            if (i == count) return;
            node = child(node, n, char_at(i));
        }
    }

private:
    // A node: the character on the edge into it (the low 21 bits of
    // `label`) and the number of its children (the high 11 bits, at most
    // kMaxCount), its first child and the score of the token that ends there
    // (kNoToken: none; scores are finite). Which token ends there is kept
    // apart (tokens_), read only when one does: four records share a cache
    // line.
    struct Node {
        std::uint32_t label;
        std::uint32_t first;
        double log_p;
    };
    static constexpr std::uint32_t kCharBits = 21;
    static constexpr std::uint32_t kCharMask = (std::uint32_t{1} << kCharBits) - 1;
    static constexpr std::uint32_t kMaxCount = (std::uint32_t{1} << (32 - kCharBits)) - 1;
    static constexpr double kNoToken = std::numeric_limits<double>::infinity();
    // An edge of a node with many children (the root's beyond ASCII among
    // them), in a hash table keyed by (parent, character).
    struct WideEdge {
        std::uint32_t parent;
        char32_t ch;
        std::uint32_t child;  // 0: free
    };
    static constexpr char32_t kRootDirect = 128;
    static constexpr std::uint32_t kLinearChildren = 8;

    std::uint32_t root_child(char32_t c) const noexcept { return c < kRootDirect ? root_ascii_[c] : wide_child(0, c); }
    static std::size_t wide_slot(std::uint32_t parent, char32_t c, std::size_t mask) noexcept {
        const std::uint64_t key = ((std::uint64_t{parent} << 32) | c) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(key >> 40) & mask;
    }
    std::uint32_t wide_child(std::uint32_t parent, char32_t c) const noexcept {
        if (wide_.empty()) return 0;
        const std::size_t mask = wide_.size() - 1;
        for (std::size_t i = wide_slot(parent, c, mask);; i = (i + 1) & mask) {
            const WideEdge& e = wide_[i];
            if (e.child == 0) return 0;
            if (e.ch == c && e.parent == parent) return e.child;
        }
    }

    // The child of `node` (its record `n`) along `c`, or 0.
    std::uint32_t child(std::uint32_t node, const Node& n, char32_t c) const noexcept {
        const std::uint32_t count = n.label >> kCharBits;
        if (count > kLinearChildren) return wide_child(node, c);
        for (std::uint32_t k = n.first; k < n.first + count; ++k)
            if ((nodes_[k].label & kCharMask) == c) return k;
        return 0;
    }

    std::vector<Node> nodes_;            // in the order of flat_trie.cpp; the root first
    std::vector<std::uint32_t> tokens_;  // the token index ending at each node (kNone: none)
    std::array<std::uint32_t, kRootDirect> root_ascii_{};
    std::vector<WideEdge> wide_;  // power-of-two slots, at most half in use
};

}  // namespace quillstem
