// The vocabulary prefix trie and the storage of its word-segmentation cache.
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
#include "fork_safe_mutex.hpp"

namespace quillstem {

// One decoded token: offsets in scalar values, end exclusive.
struct ViterbiSpan {
    std::string token;
    std::optional<std::uint32_t> token_id;
    std::size_t start = 0;
    std::size_t end = 0;
};

// A word's segmentation as shared by the cache and its readers: immutable
// once built, kept alive by whoever still holds a reference.
using SegmentList = std::vector<ViterbiSpan>;
using SharedSegments = std::shared_ptr<const SegmentList>;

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

// Word-segmentation cache: (byte_fallback flag, word) -> shared segment list,
// behind one mutex that is held for single map operations only.
class SegCache {
public:
    SegCache();
    explicit SegCache(std::size_t reserve_entries);

    SharedSegments lookup(bool flag, std::string_view word) const;
    // Stores `list` under the key; if the key is new and the cache already
    // holds `max_entries` or more, the whole cache is emptied first.
    void store(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);
    std::size_t size() const;
    void clear();

    // The same two operations for readers that use the list at once: the
    // calling thread keeps the reference, in a small direct-mapped table of
    // its own in front of the shared map, and the pointer stays valid until
    // the thread's next call. A word found there costs neither the lock nor
    // reference-count traffic on lists that other threads read too. Entries
    // of that table are tagged with the cache's identity and epoch; the
    // epoch moves whenever an entry is replaced or the cache is emptied, so
    // a tagged entry is always what the shared map holds for its key.
    const SegmentList* lookup_local(bool flag, std::string_view word) const;
    const SegmentList* store_local(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);

private:
    struct Key {
        bool flag;
        std::string word;
    };
    struct KeyView {
        bool flag;
        std::string_view word;
    };
    struct Hash {
        using is_transparent = void;
        // Not noexcept on purpose: the standard library then keeps each
        // entry's hash in its node, so a lookup walking a bucket compares
        // stored hashes instead of hashing every word it passes.
        std::size_t operator()(const KeyView& k) const;
        std::size_t operator()(const Key& k) const { return (*this)(KeyView{k.flag, k.word}); }
    };
    struct Eq {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.flag == b.flag && std::string_view(a.word) == std::string_view(b.word);
        }
    };

    // Under the lock: the map's entry for the key, and the store itself.
    SharedSegments find_locked(bool flag, std::string_view word) const;
    SharedSegments store_locked(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries);

    mutable ForkSafeMutex mutex_;  // released in a child after fork()
    std::unordered_map<Key, SharedSegments, Hash, Eq> map_;
    const std::uint64_t id_;               // never reused by another cache
    std::atomic<std::uint64_t> epoch_{0};  // written under the lock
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
