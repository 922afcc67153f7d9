#include "cache/cached_decode.hpp"

#include "model/viterbi.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

// The unpruned decode of a non-empty `word` straight into its record: one
// allocation, no token text copied.
Result<SharedSegments> decode_record(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    auto path = viterbi_best_path(word, trie, byte_fallback);
    if (!path) return std::unexpected(std::move(path.error()));
    // A byte-fallback step is one character of the word, spelled as the
    // UTF-8 bytes of its scalar value.
    auto step_bytes = [&](std::size_t pos, unsigned char out[4]) { return utf8_bytes(decode_at(word, pos), out); };
    unsigned char bytes[4];
    std::size_t count = 0, pos = 0;
    for (const TrieToken* token : *path) {
        const std::size_t n = token ? token->text.size() : step_bytes(pos, bytes);
        count += token ? 1 : n;
        pos += n;
    }
    CachedWord::Builder out(byte_fallback, word, count);
    pos = 0;
    for (const TrieToken* token : *path) {
        if (token) {
            out.add_token(token->text.size(), token->token_id);
            pos += token->text.size();
            continue;
        }
        const std::size_t n = step_bytes(pos, bytes);
        for (std::size_t i = 0; i < n; ++i) {
            const TrieToken* b = trie.byte_token(bytes[i]);
            out.add_byte(b ? b->token_id : std::nullopt);
        }
        pos += n;
    }
    return out.finish();
}

}  // namespace

Result<SharedSegments> decode_cached(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    if (word.empty()) return CachedWord::make(byte_fallback, {}, {});
    if (word.size() > kMaxCachedWordBytes) return decode_record(word, trie, byte_fallback);
    SegCache& cache = seg_cache_of(trie);
    if (SharedSegments hit = cache.lookup(byte_fallback, word)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    if (list) cache.store(*list, kMaxCacheEntries);
    return list;
}

Result<const CachedWord*> decode_cached_borrowed(std::string_view word, const FastPrefixTrie& trie,
                                                 bool byte_fallback) {
    if (word.empty()) {
        // Kept for the process's life: threads may still encode while it ends.
        static const SharedSegments* const empty = new SharedSegments(CachedWord::make(false, {}, {}));
        return empty->get();
    }
    if (word.size() > kMaxCachedWordBytes) {
        auto list = decode_record(word, trie, byte_fallback);
        if (!list) return std::unexpected(std::move(list.error()));
        return SegCache::hold_local(std::move(*list));  // until the thread's next call
    }
    SegCache& cache = seg_cache_of(trie);
    if (const CachedWord* hit = cache.lookup_local(byte_fallback, word)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    if (!list) return std::unexpected(std::move(list.error()));
    return cache.store_local(std::move(*list), kMaxCacheEntries);
}

}  // namespace quillstem
