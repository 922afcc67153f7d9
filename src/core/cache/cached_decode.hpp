// cache/ owns the word cache: every encoder's segmentation of a word goes
// through it (this file), a shared map per trie (seg_cache.hpp,
// seg_table.hpp) behind a lock that survives fork (fork_safe_mutex.hpp), a
// table of copies per thread in front of it (word_pool.hpp), and the compact
// record a word's segmentation is kept as (cached_word.hpp). It may call
// model/ (the trie and the segmenter), text/ and the shared pieces at the
// top of src/core; model/ knows the cache only as the trie's TrieCache.
//
// Cache policy: key (byte_fallback, word); only successful, unpruned decodes
// of words of 1 to kMaxCachedWordBytes bytes are stored; a new key arriving
// at kMaxCacheEntries entries empties the cache first. A stripe's lock is
// held for the single lookup and the single store, never while decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cached_word.hpp"
#include "cache/seg_cache.hpp"
#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

constexpr std::size_t kMaxCachedWordBytes = 1024;
constexpr std::size_t kMaxCacheEntries = 100000;

// Makes the trie's word cache on its first use (out of line: the walks
// that call seg_cache_of stay small).
[[gnu::cold, gnu::noinline]] SegCache& attach_seg_cache(const FastPrefixTrie& trie);

// The trie's word cache.
inline SegCache& seg_cache_of(const FastPrefixTrie& trie) {
    if (TrieCache* c = trie.cache()) [[likely]]
        return static_cast<SegCache&>(*c);  // only attach_seg_cache attaches one
    return attach_seg_cache(trie);
}

// The one way into segmentation for every encoder. Never returns a null
// list on success.
Result<SharedSegments> decode_cached(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback);
// The same segmentation for callers that read it at once and drop it, with
// the segments' ids laid out beside it: held by the calling thread, the
// pointer stays valid until the thread's next call (see
// SegCache::lookup_local). Never null on success.
Result<const CachedWord*> decode_cached_borrowed(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback);
// decode_cached_borrowed of a word of 1 to LocalView::kMaxWordBytes bytes
// that the calling thread's table was just found not to hold, with its
// key_hash: the shared map is asked at once, and a decoded word is stored
// where that lookup found its slot free.
Result<const CachedWord*> decode_cached_missed(std::string_view word, std::uint64_t hash, const FastPrefixTrie& trie,
                                               bool byte_fallback);

// Every encoder's word loop: the words of `text` given as byte ranges, in
// order, through the cache, as decode_cached_borrowed would take them one
// by one; emit(const CachedWord&) -> Status gets each. Most words are in
// this thread's table, and finding them there is mostly waiting for memory,
// so the loop starts those reads a few words ahead. A failed decode goes to
// on_error(word, CoreError&&) -> Status, which ends the walk.
template <typename Emit, typename OnError>
Status for_each_cached_word(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                            const FastPrefixTrie& trie, bool byte_fallback, Emit&& emit, OnError&& on_error) {
    const SegCache& cache = seg_cache_of(trie);
    LocalView table = SegCache::local_view();
    const std::size_t n = ranges.size();
    constexpr std::size_t kAhead = 16;  // table lines are asked for this many words ahead
    constexpr std::size_t kRing = 32;   // words between here and there: the word, its hash
    struct Pending {
        std::string_view word;
        std::uint64_t hash;
        bool cacheable;  // false: empty or too long, the thread's table never holds it
    };
    Pending ring[kRing];
    auto start = [&](std::size_t i) {
        Pending& p = ring[i % kRing];
        p.word = std::string_view(text.data() + ranges[i].first, ranges[i].second - ranges[i].first);
        p.cacheable = !p.word.empty() && p.word.size() <= LocalView::kMaxWordBytes;
        if (!p.cacheable) return;
        p.hash = key_hash(byte_fallback, p.word);
        table.prefetch_set(p.hash);
    };
    for (std::size_t i = 0; i < n && i < kAhead; ++i) start(i);
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) start(i + kAhead);
        if (i + kAhead / 2 < n && ring[(i + kAhead / 2) % kRing].cacheable) {
            const std::uint64_t hash = ring[(i + kAhead / 2) % kRing].hash;
            if (!table.prefetch_word(hash)) cache.prefetch_shared(hash);
        }
        const Pending& p = ring[i % kRing];
        const CachedWord* word =
            p.cacheable ? table.find(cache.current_stamp(), p.hash, byte_fallback, p.word) : nullptr;
        if (word == nullptr) {
            Result<const CachedWord*> decoded = p.cacheable ? decode_cached_missed(p.word, p.hash, trie, byte_fallback)
                                                            : decode_cached_borrowed(p.word, trie, byte_fallback);
            if (!decoded) return on_error(p.word, std::move(decoded.error()));
            word = *decoded;
            table = SegCache::local_view();  // the table may have grown
        }
        if (Status st = emit(*word); !st) return st;
    }
    return {};
}

}  // namespace quillstem
