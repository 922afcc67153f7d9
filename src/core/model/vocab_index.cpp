/*
 * Builds a fixed listing order of the trie's tokens by sorting their indices on a 64-bit id key,
 * then on text, and answers id lookups by binary search over that same order; token_with_id needs
 * `order` built by vocab_order from the same trie.
 */
#include "model/vocab_index.hpp"

#include <algorithm>
#include <numeric>

namespace quillstem {

namespace {

// The id as a 64-bit key in which a missing id sorts after every id.
std::uint64_t id_key(const TrieToken& t) noexcept {
    // 2^32 is above every 32-bit id, so a missing id sorts after id 4294967295; id 7 keys as 7.
    return t.token_id ? std::uint64_t{*t.token_id} : std::uint64_t{1} << 32;
}

}  // namespace

std::vector<std::uint32_t> vocab_order(const FastPrefixTrie& trie) {
    const std::span<const TrieToken> tokens = trie.tokens();
    std::vector<std::uint32_t> order(tokens.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // All tokens without an id share one key, so among them text alone decides.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::uint64_t ka = id_key(tokens[a]), kb = id_key(tokens[b]);
        if (ka != kb) return ka < kb;
        return tokens[a].text < tokens[b].text;  // texts are unique within a trie
    });
    return order;
}

const TrieToken* token_with_id(const FastPrefixTrie& trie, std::span<const std::uint32_t> order,
                               std::uint32_t id) noexcept {
    const std::span<const TrieToken> tokens = trie.tokens();
    // Ties on id are sorted by text, so lower_bound lands on the first in byte order.
    auto it = std::lower_bound(order.begin(), order.end(), std::uint64_t{id},
                               [&](std::uint32_t i, std::uint64_t key) { return id_key(tokens[i]) < key; });
    // Null when every key is below `id` or the first key at or above it is another id.
    if (it == order.end() || tokens[*it].token_id != id) return nullptr;
    return &tokens[*it];
}

}  // namespace quillstem
