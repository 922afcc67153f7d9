// Looks into the word cache for tests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "cache/cached_decode.hpp"

namespace quillstem::test {

// This thread's table alone, without the lock: null when it does not hold
// the word (the shared map may still). `hash` is key_hash(byte_fallback, word).
inline const CachedWord* find_local(const SegCache& cache, bool byte_fallback, std::string_view word,
                                    std::uint64_t hash) {
    return SegCache::local_view().find(cache.current_stamp(), hash, byte_fallback, word);
}

inline std::vector<ViterbiSpan> spans_from_cached(const CachedWord& list) { return list.spans(); }

}  // namespace quillstem::test
