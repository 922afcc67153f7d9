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
#include "trie.hpp"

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
// SegCache::lookup_local). Never null on success. A word too long for the
// cache comes back without its text (word() is empty).
Result<const CachedWord*> decode_cached_borrowed(std::string_view word, const FastPrefixTrie& trie,
                                                  bool byte_fallback);

// The common case of decode_cached_borrowed, cheap enough to try first for
// every word: this thread's table holds it. Null otherwise (then call
// decode_cached_borrowed).
inline const CachedWord* find_cached_locally(std::string_view word, const FastPrefixTrie& trie,
                                             bool byte_fallback) noexcept {
    if (word.empty() || word.size() > kMaxCachedWordBytes) return nullptr;
    return trie.seg_cache().find_local(byte_fallback, word);
}

std::vector<ViterbiSpan> spans_from_cached(const SegmentList& list);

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
