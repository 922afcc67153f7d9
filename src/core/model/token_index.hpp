// The id -> token direction of a vocabulary: what decoding and id lookups
// read. Built once from the vocabulary's entries in order (the last entry
// with an id gives that id's token, as the last insertion of a token wins in
// the trie); whoever replaces the vocabulary builds a new one beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillstem {

class TokenIndex {
public:
    // Takes the entries in vocabulary order.
    void reserve(std::size_t entries) { entries_.reserve(entries); }
    void add(std::uint32_t id, std::string_view token) { entries_.emplace_back(id, std::string(token)); }
    // Lays the entries out for lookups; call once after the last add.
    void finish();

    // The token of `id`, or null. The pointer stays valid for the index's life.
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

private:
    const std::string* find_sparse(std::uint32_t id) const noexcept;

    // After finish(): one entry per id, sorted by id.
    std::vector<std::pair<std::uint32_t, std::string>> entries_;
    // Entry number + 1 by id (0: none) when the ids are dense enough;
    // otherwise a binary search over entries_.
    std::vector<std::uint32_t> dense_;
    bool sparse_ = false;
};

}  // namespace quillstem
