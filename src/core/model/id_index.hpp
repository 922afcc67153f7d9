// The id -> token direction of a vocabulary. One index answers the two
// questions asked of it, which differ when ids repeat or a token is
// inserted again with another id:
// - decoding and the flat interface (find): the token the vocabulary's
//   entries gave an id, the last entry with that id winning, as the last
//   insertion of a token wins in the trie;
// - listing, saved files, pickles and id_to_token (order, first_with_id):
//   the trie's tokens in one fixed order whatever order they were inserted
//   in, by id, then by token text in byte order (which is code-point
//   order), tokens without an id last, so the same vocabulary always gives
//   the same bytes; of several tokens with one id the first in that order.
// Built once, beside the trie it describes; whoever replaces the vocabulary
// builds a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/trie.hpp"

namespace quillstem {

class IdIndex {
public:
    // Takes the vocabulary's entries in order.
    void reserve(std::size_t entries) { entries_.reserve(entries); }
    void add(std::uint32_t id, std::string_view token) { entries_.emplace_back(id, std::string(token)); }
    // Lays the entries out for lookups; call once after the last add. With
    // the trie the entries went into, also lays out its listing order.
    void finish();
    void finish(const FastPrefixTrie& trie);

    // The token the last entry with `id` gave, or null. The pointer stays
    // valid for the index's life.
    const std::string* find(std::uint32_t id) const noexcept {
        if (id < dense_.size()) {
            const std::uint32_t slot = dense_[id];
            return slot == 0 ? nullptr : &entries_[slot - 1].second;
        }
        if (sparse_) return find_sparse(id);
        return nullptr;
    }
    // Distinct ids that have a token.
    std::size_t size() const noexcept { return entries_.size(); }

    // Indices into the trie's tokens in listing order (empty unless
    // finished with the trie).
    std::span<const std::uint32_t> order() const noexcept { return order_; }
    // The first token in listing order with `id`, or null; `trie` is the
    // one given to finish.
    const TrieToken* first_with_id(const FastPrefixTrie& trie, std::uint32_t id) const noexcept;

private:
    const std::string* find_sparse(std::uint32_t id) const noexcept;

    // After finish(): one entry per id, sorted by id.
    std::vector<std::pair<std::uint32_t, std::string>> entries_;
    // Entry number + 1 by id (0: none) when the ids are dense enough;
    // otherwise a binary search over entries_.
    std::vector<std::uint32_t> dense_;
    bool sparse_ = false;
    std::vector<std::uint32_t> order_;
};

// The listing order of `trie`'s tokens on its own (indices into
// trie.tokens()), and the first token with `id` in such an order.
std::vector<std::uint32_t> vocab_order(const FastPrefixTrie& trie);
const TrieToken* token_with_id(const FastPrefixTrie& trie, std::span<const std::uint32_t> order,
                               std::uint32_t id) noexcept;

}  // namespace quillstem
