// Lattice decoding: Viterbi segmentation with byte fallback and pruning, the
// cached word decoder, decode diagnostics and forward-backward statistics.
// Every offset produced here counts Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

constexpr double kMissingByteTokenLogP = -10.0;
constexpr std::size_t kMaxCachedWordBytes = 1024;
constexpr std::size_t kMaxCacheEntries = 100000;

// `text` must be pure ASCII; positions are byte positions.
Result<std::vector<ViterbiSpan>> viterbi_decode_ascii(std::string_view text, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node);
Result<std::vector<ViterbiSpan>> viterbi_decode_chars(std::u32string_view chars, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node);
// Picks the ASCII form when every byte is below 0x80, else decodes once.
Result<std::vector<ViterbiSpan>> viterbi_decode(std::string_view text, const FastPrefixTrie& trie,
                                                bool byte_fallback,
                                                std::optional<std::size_t> max_edges_per_node);

// The one way into segmentation for every encoder (see the cache policy in
// viterbi.cpp). Never returns a null list on success.
Result<SharedSegments> decode_cached(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback);
// The same segmentation for callers that read it at once and drop it, with
// the segments' ids laid out beside it: held by the calling thread, the
// pointer stays valid until the thread's next call (see
// SegCache::lookup_local). Never null on success.
Result<const CachedWord*> decode_cached_borrowed(std::string_view word, const FastPrefixTrie& trie,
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
    const SegCache& cache = trie.seg_cache();
    LocalView table = SegCache::local_view();
    const std::size_t n = ranges.size();
    constexpr std::size_t kAhead = 16;  // table lines are asked for this many words ahead
    constexpr std::size_t kRing = 32;  // words between here and there: the word, its hash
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
        if (i + kAhead / 2 < n && ring[(i + kAhead / 2) % kRing].cacheable)
            table.prefetch_word(ring[(i + kAhead / 2) % kRing].hash);
        const Pending& p = ring[i % kRing];
        const CachedWord* word =
            p.cacheable ? table.find(cache.current_stamp(), p.hash, byte_fallback, p.word) : nullptr;
        if (word == nullptr) {
            Result<const CachedWord*> decoded = decode_cached_borrowed(p.word, trie, byte_fallback);
            if (!decoded) return on_error(p.word, std::move(decoded.error()));
            word = *decoded;
            table = SegCache::local_view();  // the table may have grown
        }
        if (Status st = emit(*word); !st) return st;
    }
    return {};
}

std::vector<ViterbiSpan> spans_from_cached(const CachedWord& list);

// Byte token text for byte b: "<0x" + two uppercase hex digits + ">".
std::string byte_token(unsigned char b);

struct ViterbiDiagnostics {
    double search_seconds = 0.0;
    double forward_seconds = 0.0;
    std::size_t edges = 0;
    std::size_t nodes = 0;
};
ViterbiDiagnostics diagnostic_viterbi(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback);

struct ForwardBackward {
    std::unordered_map<std::string, double> expected;  // token text -> expected count x freq
    double weighted_log_z = 0.0;                        // freq x log Z
};
Result<ForwardBackward> forward_backward(std::string_view text, const FastPrefixTrie& trie, double freq);

}  // namespace quillstem
