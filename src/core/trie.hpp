// The vocabulary prefix trie (it owns the word-segmentation cache, seg_cache.hpp).
// Tokens are keyed by Unicode scalar values; every length and offset here
// counts scalar values (characters), never bytes, unless a name says so.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "seg_cache.hpp"

namespace quillstem {

struct TrieNode {
    std::optional<std::string> token;  // full token text, terminal nodes only
    std::optional<std::uint32_t> token_id;
    std::unordered_map<char32_t, std::unique_ptr<TrieNode>> children;
    double log_p = 0.0;
    bool is_terminal = false;

    TrieNode() = default;
    TrieNode(TrieNode&&) noexcept = default;
    TrieNode& operator=(TrieNode&&) noexcept = default;
    // Tears the subtree down without recursion: a long token is a chain as
    // deep as it has characters, too deep for the stack.
    ~TrieNode();

    const TrieNode* child(char32_t c) const noexcept {
        if (children.empty()) return nullptr;
        auto it = children.find(c);
        return it == children.end() ? nullptr : it->second.get();
    }
};

// (token, token_id, log_p, char_length) of one prefix-search answer.
struct PrefixMatch {
    std::string token;
    std::optional<std::uint32_t> token_id;
    double log_p = 0.0;
    std::size_t char_length = 0;
};

struct TokenMetadata {
    std::optional<std::uint32_t> token_id;
    double log_p = 0.0;
};

class FastPrefixTrie {
public:
    // Default: no limit, empty unreserved cache (used by the flat interface).
    FastPrefixTrie();
    // `new`: the given limit and a cache with 14,336 entries reserved.
    static FastPrefixTrie make(std::optional<std::size_t> max_subword_len);

    FastPrefixTrie(FastPrefixTrie&&) noexcept = default;
    FastPrefixTrie& operator=(FastPrefixTrie&&) noexcept = default;

    Status insert_token(std::string_view token, std::optional<std::uint32_t> token_id, double log_p);

    std::optional<TokenMetadata> exact_metadata(std::string_view text) const;

    // Tokens that begin at `start`, shortest first, limited by max_subword_len.
    std::vector<PrefixMatch> common_prefix_search_ascii(std::string_view text, std::size_t start) const;
    std::vector<PrefixMatch> common_prefix_search_chars(std::u32string_view chars, std::size_t start) const;

    // Zero-copy forms for the decoders: call f(node, char_length) for every
    // terminal node reached, shortest first.
    template <typename F>
    void for_each_prefix_ascii(std::string_view text, std::size_t start, F&& f) const {
        const TrieNode* node = &root_;
        std::size_t consumed = 0;
        for (std::size_t i = start; i < text.size(); ++i) {
            if (max_subword_len_ && consumed == *max_subword_len_) return;
            node = node->child(static_cast<unsigned char>(text[i]));
            if (node == nullptr) return;
            ++consumed;
            if (node->is_terminal && node->token) f(*node, consumed);
        }
    }
    template <typename F>
    void for_each_prefix_chars(std::u32string_view chars, std::size_t start, F&& f) const {
        const TrieNode* node = &root_;
        std::size_t consumed = 0;
        for (std::size_t i = start; i < chars.size(); ++i) {
            if (max_subword_len_ && consumed == *max_subword_len_) return;
            node = node->child(chars[i]);
            if (node == nullptr) return;
            ++consumed;
            if (node->is_terminal && node->token) f(*node, consumed);
        }
    }

    std::optional<std::size_t> max_subword_len() const noexcept { return max_subword_len_; }
    void set_max_subword_len(std::optional<std::size_t> v) noexcept { max_subword_len_ = v; }
    const TrieNode& root() const noexcept { return root_; }

    SegCache& seg_cache() const noexcept { return *seg_cache_; }
    std::size_t seg_cache_len() const { return seg_cache_->size(); }
    void clear_seg_cache() const { seg_cache_->clear(); }

private:
    std::optional<std::size_t> max_subword_len_;
    TrieNode root_;
    std::shared_ptr<SegCache> seg_cache_;
};

}  // namespace quillstem
