/*
 * Routes every segmentation of a word through the trie's word cache. decode_record runs the
 * Viterbi best path and packs it into one CachedWord record in two passes: the first counts
 * segments and the second fills a Builder. decode_cached returns a shared reference,
 * decode_cached_borrowed returns a pointer held by the calling thread, and decode_cached_missed
 * handles a word the thread's table lacked by querying the shared map with the hash already
 * computed. Empty words and words over kMaxCachedWordBytes bytes bypass the map, and failed
 * decodes are never stored.
 */
#include "cache/cached_decode.hpp"

#include <memory>

#include "model/viterbi.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

// The unpruned decode of a non-empty `word` straight into its record: one
// allocation, no token text copied.
Result<SharedSegments> decode_record(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    BestPath path;
    if (Status st = viterbi_best_path(word, trie, byte_fallback, path); !st)
        return std::unexpected(std::move(st.error()));
    // A byte-fallback step is one character of the word, spelled as its
    // UTF-8 bytes: the next bytes of the word (which is valid UTF-8).
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    // The first pass counts segments so the Builder can size the record in advance: a vocabulary
    // token is one segment, and a character with no token becomes one byte segment per UTF-8 byte,
    // so a 3-byte character adds 3.
    std::size_t count = 0, pos = 0;
    for (auto it = path.ends.rbegin(); it != path.ends.rend(); ++it) {  // in text order
        const TrieToken* token = path.steps[*it].token;
        const std::size_t n = token ? token->text.size() : utf8_seq_len(bytes[pos]);
        count += token ? 1 : n;
        pos += n;
    }
    CachedWord::Builder out(byte_fallback, word, count);
    pos = 0;
    for (auto it = path.ends.rbegin(); it != path.ends.rend(); ++it) {
        const TrieToken* token = path.steps[*it].token;
        if (token) {
            out.add_token(token->text.size(), token->token_id);
            pos += token->text.size();
            continue;
        }
        // Emits one byte segment per byte of the character, advancing pos through the character; a
        // byte that has no byte token in the trie is stored without an id.
        for (const std::size_t n = pos + utf8_seq_len(bytes[pos]); pos < n; ++pos) {
            const TrieToken* b = trie.byte_token(bytes[pos]);
            out.add_byte(b ? b->token_id : std::nullopt);
        }
    }
    // The second pass adds exactly the count and bytes measured in the first pass, so finish's
    // coverage check holds.
    return out.finish();
}

}  // namespace

SegCache& attach_seg_cache(const FastPrefixTrie& trie) {
    // attach_cache hands back the attached cache as a TrieCache, and the new map is sized by the
    // trie's cache_reserve.
    return static_cast<SegCache&>(trie.attach_cache(std::make_unique<SegCache>(trie.cache_reserve())));
}

Result<SharedSegments> decode_cached(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    // An empty word has no segments; a fresh empty record is made on each call and never cached.
    if (word.empty()) return CachedWord::make(byte_fallback, {}, {});
    if (word.size() > kMaxCachedWordBytes) return decode_record(word, trie, byte_fallback);
    SegCache& cache = seg_cache_of(trie);
    if (SharedSegments hit = cache.lookup(byte_fallback, word)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    // Only a successful decode is stored; an error is returned as it is, leaving the cache
    // unchanged.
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

// This function performs no empty-word or length check, because callers pass only words of 1 to
// LocalView::kMaxWordBytes bytes, as for_each_cached_word ensures with its cacheable flag.
Result<const CachedWord*> decode_cached_missed(std::string_view word, std::uint64_t hash, const FastPrefixTrie& trie,
                                               bool byte_fallback) {
    SegCache& cache = seg_cache_of(trie);
    // lookup_shared fills miss with where the key's slot was found free, so store_local can place
    // the record there without searching again.
    SegTable::Miss miss;
    if (const CachedWord* hit = cache.lookup_shared(hash, byte_fallback, word, miss)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    if (!list) return std::unexpected(std::move(list.error()));
    return cache.store_local(std::move(*list), kMaxCacheEntries, hash, miss);
}

}  // namespace quillstem
