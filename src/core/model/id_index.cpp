#include "model/id_index.hpp"

#include <algorithm>
#include <numeric>

namespace quillstem {

namespace {

// The id as a 64-bit key in which a missing id sorts after every id.
std::uint64_t id_key(const TrieToken& t) noexcept {
    return t.token_id ? std::uint64_t{*t.token_id} : std::uint64_t{1} << 32;
}

}  // namespace

void IdIndex::finish() {
    // Stable: among entries with one id the last one stays last, and keeps the id.
    std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint32_t, std::string>> unique;
    unique.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
        unique.push_back(std::move(entries_[i]));
    }
    entries_ = std::move(unique);
    entries_.shrink_to_fit();
    dense_.clear();
    sparse_ = false;
    if (entries_.empty()) return;
    // A table by id costs 4 bytes an id; stray large ids would make it huge,
    // so it is kept only while it stays within a few times the entry count.
    const std::uint64_t span = std::uint64_t{entries_.back().first} + 1;
    if (span > 4 * entries_.size() + 1024) {
        sparse_ = true;
        return;
    }
    dense_.assign(static_cast<std::size_t>(span), 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) dense_[entries_[i].first] = static_cast<std::uint32_t>(i + 1);
}

void IdIndex::finish(const FastPrefixTrie& trie) {
    finish();
    order_ = vocab_order(trie);
}

const std::string* IdIndex::find_sparse(std::uint32_t id) const noexcept {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const auto& e, std::uint32_t v) { return e.first < v; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

const TrieToken* IdIndex::first_with_id(const FastPrefixTrie& trie, std::uint32_t id) const noexcept {
    return token_with_id(trie, order_, id);
}

std::vector<std::uint32_t> vocab_order(const FastPrefixTrie& trie) {
    const std::span<const TrieToken> tokens = trie.tokens();
    std::vector<std::uint32_t> order(tokens.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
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
    auto it = std::lower_bound(order.begin(), order.end(), std::uint64_t{id},
                               [&](std::uint32_t i, std::uint64_t key) { return id_key(tokens[i]) < key; });
    if (it == order.end() || tokens[*it].token_id != id) return nullptr;
    return &tokens[*it];
}

}  // namespace quillstem
