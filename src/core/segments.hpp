// A word's segmentation as the word cache keeps it, and the cache key's
// hash and compare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillstem {

// One decoded token: offsets in scalar values, end exclusive.
struct ViterbiSpan {
    std::string token;
    std::optional<std::uint32_t> token_id;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const ViterbiSpan&) const = default;
};

// A word's segmentation as shared by the cache and its readers: immutable
// once built, kept alive by whoever still holds a reference.
using SegmentList = std::vector<ViterbiSpan>;
using SharedSegments = std::shared_ptr<const SegmentList>;

namespace detail {

// Eight bytes at a time with a multiply-xorshift mix: words are short, so
// most take one round and the tail.
[[gnu::always_inline]] inline std::uint64_t key_hash(bool flag, std::string_view word) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    std::size_t n = word.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL) ^ (flag ? 0xC2B2AE3D27D4EB4FULL : 0);
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        h = (h ^ v) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    // The last 0 to 7 bytes without a loop: two overlapping 4-byte reads
    // cover 4 to 7 bytes, the first, middle and last byte cover 1 to 3.
    std::uint64_t v = 0;
    if (n >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        v = (std::uint64_t{a} << 32) | b;
    } else if (n > 0) {
        v = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[n >> 1]} << 8) | p[n - 1];
    }
    // The multiply carries every input bit only into the product's top
    // bits; folding the top 17 into the low ones, which index the threads'
    // tables, lets every byte reach those too (with a shorter shift, words
    // that differ only in a 7-byte tail's third byte shared a set).
    h = (h ^ v) * 0x94D049BB133111EBULL;
    return h ^ (h >> 47);
}

// Whether the first and the last sizeof(W) of n bytes (n >= sizeof(W)) at
// a and b are equal: two overlapping words cover all n up to twice that.
template <typename W>
[[gnu::always_inline]] inline bool same_ends(const char* a, const char* b, std::size_t n) noexcept {
    W x0, y0, x1, y1;
    std::memcpy(&x0, a, sizeof(W));
    std::memcpy(&y0, b, sizeof(W));
    std::memcpy(&x1, a + n - sizeof(W), sizeof(W));
    std::memcpy(&y1, b + n - sizeof(W), sizeof(W));
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

// Whether n bytes at a and b are equal; words are short, so up to 16 bytes
// take two overlapping 8-byte (or 4-byte) compares and no call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return same_ends<std::uint64_t>(a, b, n);
    if (n >= 4) return same_ends<std::uint32_t>(a, b, n);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

inline std::uint32_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace detail

// The cache key's hash: (flag, word).
using detail::key_hash;

}  // namespace quillstem
