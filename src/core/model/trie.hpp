// The vocabulary prefix trie. Tokens are keyed by Unicode scalar values; every length and offset here
// counts scalar values (characters), never bytes, unless a name says so.
//
// Layout: nodes are bare numbers (the root is 0). The root's ASCII edges sit
// in a direct table, all other edges in one open-addressing hash table keyed
// by (parent, character). An edge also carries the index of the token that
// ends at its child, so a walk touches one slot per character and nothing
// else until it meets a token. Token records sit in one vector and their
// texts in a chunked buffer, so a whole vocabulary costs a handful of
// allocations, and dropping a trie frees a handful of blocks whatever the
// token lengths (no recursion, however deep the trie). The edge table is
// what inserting needs; walks go over a compact copy (flat_trie.hpp) once
// one is built, and over the edge table until then.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.hpp"
#include "model/flat_trie.hpp"

namespace quillstem {

// One vocabulary token. The decoders receive these by reference; the
// reference stays valid until the next insertion, `text` as long as the trie.
struct TrieToken {
    std::string_view text;  // the token's bytes, owned by the trie
    std::optional<std::uint32_t> token_id;
    double log_p = 0.0;
};

// (token, token_id, log_p, char_length) of one prefix-search answer: an
// owned copy, for callers that keep it while the trie may change.
struct PrefixMatch {
    std::string token;
    std::optional<std::uint32_t> token_id;
    double log_p = 0.0;
    std::size_t char_length = 0;
};

// What a trie carries for its encoders: the word cache (cache/seg_cache.hpp),
// one per trie, made by the cache on first use (FastPrefixTrie::attach_cache)
// and freed with the trie. The trie tells it of every change of vocabulary,
// and counts and clears it, through this interface alone, so the model never
// depends on the cache.
class TrieCache {
public:
    virtual ~TrieCache() = default;
    // Words may now decode differently.
    virtual void vocabulary_changed() noexcept = 0;
    virtual std::size_t size() const = 0;
    virtual void clear() = 0;
};

// Append-only byte storage whose contents never move: token texts are
// views into it.
class TextArena {
public:
    TextArena() = default;
    TextArena(TextArena&& o) noexcept
        : chunks_(std::move(o.chunks_)), free_(std::exchange(o.free_, nullptr)), left_(std::exchange(o.left_, 0)) {}
    TextArena& operator=(TextArena&& o) noexcept {
        chunks_ = std::move(o.chunks_);
        free_ = std::exchange(o.free_, nullptr);
        left_ = std::exchange(o.left_, 0);
        return *this;
    }

    std::string_view copy(std::string_view s);
    // Makes room for `bytes` more without a further allocation.
    void reserve(std::size_t bytes);

private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

class FastPrefixTrie {
public:
    // Default: no limit, an unreserved cache (used by the flat interface).
    FastPrefixTrie() = default;
    // `new`: the given limit and a cache with 12,288 entries reserved.
    static FastPrefixTrie make(std::optional<std::size_t> max_subword_len);

    // A move takes the cache along; the moved-from trie has none.
    FastPrefixTrie(FastPrefixTrie&& o) noexcept;
    FastPrefixTrie& operator=(FastPrefixTrie&& o) noexcept;
    ~FastPrefixTrie();

    // Room for about `tokens` more tokens of `text_bytes` bytes in all, so
    // that loading a vocabulary of known size does not regrow the storage.
    void reserve(std::size_t tokens, std::size_t text_bytes);

    Status insert_token(std::string_view token, std::optional<std::uint32_t> token_id, double log_p);

    // The token whose text is exactly `text`, ignoring max_subword_len.
    std::optional<TrieToken> exact_metadata(std::string_view text) const;
    // Every distinct token once, in the order first inserted.
    std::span<const TrieToken> tokens() const noexcept { return tokens_; }
    // The token byte fallback spells for byte b ("<0x" two uppercase hex
    // digits ">"), or null: exact_metadata of that text without the walk.
    const TrieToken* byte_token(unsigned char b) const noexcept {
        const std::uint32_t i = byte_tokens_[b];
        return i == 0 ? nullptr : &tokens_[i - 1];
    }

    // Tokens that begin at the start of valid UTF-8, shortest first, limited
    // by max_subword_len; the text is decoded only as far as the walk goes.
    std::vector<PrefixMatch> common_prefix_search_utf8(std::string_view text) const;

    // Zero-copy forms for the decoders: call f(token, char_length) for every
    // token that starts at `start`, shortest first, limited by max_subword_len;
    // or f(token, char_length, log_p) when f takes three arguments (the score
    // then comes from the walking form's node, not from the token's record).
    template <typename F>
    void for_each_prefix_ascii(std::string_view text, std::size_t start, F&& f) const {
        walk(
            text.size() - std::min(start, text.size()),
            [&](std::size_t i) { return char32_t(static_cast<unsigned char>(text[start + i])); }, f);
    }
    template <typename F>
    void for_each_prefix_chars(std::u32string_view chars, std::size_t start, F&& f) const {
        walk(chars.size() - std::min(start, chars.size()), [&](std::size_t i) { return chars[start + i]; }, f);
    }

    // Builds the walking form (flat_trie.hpp) now instead of after the walks
    // that pay for it: for loaders, once a whole vocabulary is in. Returns
    // at once if another thread is building it.
    void prepare_walks() const;
    // Whether walks use the walking form (for tests).
    bool walks_prepared() const noexcept { return flat_.load(std::memory_order_acquire) != nullptr; }

    // The largest magnitude of any score inserted so far (a replaced score
    // still counts): what bounds a path's sum (see path_scale in lattice.hpp).
    double max_abs_log_p() const noexcept { return max_abs_log_p_; }

    std::optional<std::size_t> max_subword_len() const noexcept { return max_subword_len_; }
    // Changes what words decode to, as an insert does (see TrieCache::vocabulary_changed).
    void set_max_subword_len(std::optional<std::size_t> v) noexcept;

    // The trie's cache, or null before its first use.
    TrieCache* cache() const noexcept { return cache_.load(std::memory_order_acquire); }
    // Makes `fresh` the trie's cache unless another thread did so first with
    // one of its own; returns the one in place either way.
    TrieCache& attach_cache(std::unique_ptr<TrieCache> fresh) const;
    // The room its cache is made with (entries).
    std::size_t cache_reserve() const noexcept { return cache_reserve_; }
    std::size_t seg_cache_len() const;
    void clear_seg_cache() const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};  // no node is numbered kNone

    // Where an edge leads: the child node and the index in tokens_ of the
    // token that ends there (kNone: none). Child 0 means no edge, since the
    // root is nobody's child.
    struct Target {
        std::uint32_t child;
        std::uint32_t token;
    };
    // One edge parent --ch--> child, keyed by parent << 32 | ch.
    struct Edge {
        std::uint64_t key;
        Target to;
    };

    static std::uint64_t key_of(std::uint32_t parent, char32_t ch) noexcept {
        return (std::uint64_t{parent} << 32) | ch;
    }
    static std::size_t slot_of(std::uint64_t key, std::size_t mask) noexcept {
        key *= 0x9E3779B97F4A7C15ull;  // the high half depends on every key bit
        return static_cast<std::size_t>(key ^ (key >> 32)) & mask;
    }

    const Target* find(std::uint32_t parent, char32_t ch) const noexcept {
        if (parent == 0 && ch < kRootDirect) {
            const Target& t = root_direct_[ch];
            return t.child != 0 ? &t : nullptr;
        }
        if (edges_.empty()) return nullptr;
        const std::uint64_t key = key_of(parent, ch);
        const std::size_t mask = edges_.size() - 1;
        for (std::size_t i = slot_of(key, mask);; i = (i + 1) & mask) {
            const Edge& e = edges_[i];
            if (e.key == key) return &e.to;
            if (e.key == kFreeKey) return nullptr;
        }
    }

    // Follows up to `count` characters (char_at(0), char_at(1), ...) from
    // the root, stopping at max_subword_len: over the walking form once it is
    // built, else over the edge table.
    template <typename CharAt, typename F>
    void walk(std::size_t count, CharAt&& char_at, F&& f) const {
        if (max_subword_len_ && *max_subword_len_ < count) count = *max_subword_len_;
        const FlatTrie* flat = flat_.load(std::memory_order_acquire);
        if (flat == nullptr) flat = flat_after_walk();
        if (flat != nullptr) {
            flat->walk(count, char_at, [&](std::uint32_t token, std::size_t len, double log_p) {
                offer(f, tokens_[token], len, log_p);
            });
            return;
        }
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Target* t = find(node, char_at(i));
            if (t == nullptr) return;
            node = t->child;
            if (t->token != kNone) offer(f, tokens_[t->token], i + 1, tokens_[t->token].log_p);
        }
    }
    // A walk's f takes (token, length) or (token, length, log_p).
    template <typename F>
    static void offer(F& f, const TrieToken& token, std::size_t len, double log_p) {
        if constexpr (std::is_invocable_v<F&, const TrieToken&, std::size_t, double>) f(token, len, log_p);
        else f(token, len);
    }

    // Counts a walk over the edge table, and builds the walking form once
    // such walks have paid for it (about one per node since the last change):
    // a caller who inserts a token before each short encode does not rebuild
    // it each time. Returns it, or null to walk the edge table.
    const FlatTrie* flat_after_walk() const noexcept;
    void build_walks() const;
    // Drops the walking form: the vocabulary changed.
    void drop_walks() noexcept;

    Target& find_or_add(std::uint32_t parent, char32_t ch);
    // Tells the cache that words may now decode differently.
    void vocabulary_changed() noexcept;
    std::uint32_t new_node();
    void rehash(std::size_t slots);

    // Every walk starts at the root, so its edges for the first characters
    // sit in a direct table instead of the hash table.
    static constexpr char32_t kRootDirect = 128;

    std::optional<std::size_t> max_subword_len_;
    double max_abs_log_p_ = 0.0;
    std::array<Target, kRootDirect> root_direct_{};
    std::vector<Edge> edges_;  // all other edges; power-of-two slots, at most half in use
    std::size_t edge_count_ = 0;
    std::uint32_t node_count_ = 1;  // the root
    std::vector<TrieToken> tokens_;
    std::array<std::uint32_t, 256> byte_tokens_{};  // index in tokens_ + 1; 0: none
    TextArena text_;
    std::size_t cache_reserve_ = 0;
    mutable std::atomic<TrieCache*> cache_{nullptr};      // owned
    mutable std::atomic<const FlatTrie*> flat_{nullptr};  // owned; null until built
    mutable std::atomic<std::size_t> stale_walks_{0};     // walks over the edge table since the last change
    mutable std::mutex flat_build_;                       // only tried: a walk never waits for a build
};

}  // namespace quillstem
