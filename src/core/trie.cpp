#include "trie.hpp"

#include <cmath>

#include "utf8.hpp"

namespace quillstem {

namespace {
constexpr std::size_t kReservedCacheEntries = 14336;  // 16,384 slots at 0.875 load
}

SegCache::SegCache(std::size_t reserve_entries) { map_.reserve(reserve_entries); }

std::size_t SegCache::Hash::operator()(const KeyView& k) const noexcept {
    // FNV-1a: cheap on the short words that dominate the cache.
    std::uint64_t h = 1469598103934665603ULL ^ (k.flag ? 0x9E3779B97F4A7C15ULL : 0);
    for (unsigned char c : k.word) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

SharedSegments SegCache::lookup(bool flag, std::string_view word) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(KeyView{flag, word});
    return it == map_.end() ? nullptr : it->second;
}

void SegCache::store(bool flag, std::string_view word, SharedSegments list, std::size_t max_entries) {
    SharedSegments replaced;  // released after the lock is given back
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(KeyView{flag, word});
    if (it != map_.end()) {
        replaced = std::move(it->second);
        it->second = std::move(list);
        return;
    }
    if (map_.size() >= max_entries) map_.clear();
    map_.emplace(Key{flag, std::string(word)}, std::move(list));
}

std::size_t SegCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
}

void SegCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.clear();  // keeps the bucket array, so reserved room stays
}

FastPrefixTrie::FastPrefixTrie() : seg_cache_(std::make_shared<SegCache>()) {}

FastPrefixTrie FastPrefixTrie::make(std::optional<std::size_t> max_subword_len) {
    FastPrefixTrie t;
    t.max_subword_len_ = max_subword_len;
    t.seg_cache_ = std::make_shared<SegCache>(kReservedCacheEntries);
    return t;
}

Status FastPrefixTrie::insert_token(std::string_view token, std::optional<std::uint32_t> token_id,
                                    double log_p) {
    if (token.empty()) return fail("token must not be empty");
    if (!std::isfinite(log_p)) return fail("log_p must be finite");
    TrieNode* node = &root_;
    std::size_t pos = 0;
    while (pos < token.size()) {
        char32_t c = decode_at(token, pos);
        auto& slot = node->children[c];
        if (!slot) slot = std::make_unique<TrieNode>();
        node = slot.get();
    }
    node->is_terminal = true;
    node->token = std::string(token);
    node->token_id = token_id;
    node->log_p = log_p;
    return {};
}

std::optional<TokenMetadata> FastPrefixTrie::exact_metadata(std::string_view text) const {
    const TrieNode* node = &root_;
    if (is_ascii(text)) {
        for (unsigned char c : text) {
            node = node->child(c);
            if (node == nullptr) return std::nullopt;
        }
    } else {
        std::size_t pos = 0;
        while (pos < text.size()) {
            node = node->child(decode_at(text, pos));
            if (node == nullptr) return std::nullopt;
        }
    }
    if (!node->is_terminal) return std::nullopt;
    return TokenMetadata{node->token_id, node->log_p};
}

std::vector<PrefixMatch> FastPrefixTrie::common_prefix_search_ascii(std::string_view text,
                                                                    std::size_t start) const {
    std::vector<PrefixMatch> out;
    out.reserve(8);
    for_each_prefix_ascii(text, start, [&](const TrieNode& n, std::size_t len) {
        out.push_back(PrefixMatch{*n.token, n.token_id, n.log_p, len});
    });
    return out;
}

std::vector<PrefixMatch> FastPrefixTrie::common_prefix_search_chars(std::u32string_view chars,
                                                                    std::size_t start) const {
    std::vector<PrefixMatch> out;
    out.reserve(8);
    for_each_prefix_chars(chars, start, [&](const TrieNode& n, std::size_t len) {
        out.push_back(PrefixMatch{*n.token, n.token_id, n.log_p, len});
    });
    return out;
}

}  // namespace quillstem
