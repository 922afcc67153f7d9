// A vocabulary in one fixed order, whatever order its tokens were inserted
// in: by id, then by token text in byte order (which is code-point order),
// tokens without an id last. Listings, saved files and pickles use this
// order, so the same vocabulary always gives the same bytes; id -> token
// lookups search it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/trie.hpp"

namespace quillstem {

// Indices into trie.tokens(), in that order.
std::vector<std::uint32_t> vocab_order(const FastPrefixTrie& trie);

// The token with `id` (of several, the first in byte order), or null;
// `order` is vocab_order of `trie`.
const TrieToken* token_with_id(const FastPrefixTrie& trie, std::span<const std::uint32_t> order,
                               std::uint32_t id) noexcept;

}  // namespace quillstem
