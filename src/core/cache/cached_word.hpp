// A word's segmentation as the word cache keeps it (CachedWord, one
// allocation per word, shared through SharedSegments), and the cache key's
// hash and compare. The key is (byte_fallback, word).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/byte_token.hpp"
#include "model/viterbi.hpp"

namespace quillstem {

class WordPool;
class SharedSegments;

// A cache's current stamp, in a cell of its own that the copies threads
// make of its entries share: a copy whose stamp no longer matches (entry
// replaced, cache emptied or gone) is stale and can be dropped by whichever
// thread holds it.
// A line of its own: the reference counts of the copies change on every
// miss, and the stamp is read for every word.
struct alignas(64) StampCell {
    std::atomic<std::uint64_t> value;
};

// One word's segmentation in a single allocation: a header, the segments'
// ids, the word's bytes, then one step per segment (where it ends in the
// word, in bytes, and whether it is a byte token and whether it has an id).
// Token texts are not stored: a vocabulary token is the word's bytes
// between the end of the segment before and its own end, a byte token is
// the one byte before its end. A 1,024-byte word of byte tokens takes
// about 7 KB (it took about 60 KB as strings and offsets per segment).
//
// The same record serves as the shared, reference-counted form the cache's
// map holds (made by make()) and as a thread's private copy in its table
// (copy_in()), which carries the stamp of the cache state it was copied
// from and the cell that tells when that state is gone. What a hit reads
// (header, ids, word) comes first and in one piece.
class CachedWord {
public:
    // The segmentation `spans` of `word` as one shared record. Throws
    // std::logic_error if a span does not match the word (a vocabulary
    // token is not the word's text at its offsets, or a byte token not the
    // character's byte there): the decoder never produces such a list.
    static SharedSegments make(bool byte_fallback, std::string_view word, const std::vector<ViterbiSpan>& spans);
    // Builds a record segment by segment, in text order, from the decoder's
    // path: `count` segments that together cover `word` exactly.
    class Builder {
    public:
        Builder(bool byte_fallback, std::string_view word, std::size_t count);
        Builder(const Builder&) = delete;
        Builder& operator=(const Builder&) = delete;
        ~Builder();
        // A vocabulary token of `bytes` bytes of the word.
        void add_token(std::size_t bytes, std::optional<std::uint32_t> id) noexcept { add(bytes, false, id); }
        // A byte token for the word's next byte.
        void add_byte(std::optional<std::uint32_t> id) noexcept { add(1, true, id); }
        // Throws std::logic_error unless the segments cover the word exactly.
        SharedSegments finish();

    private:
        void add(std::size_t bytes, bool byte, std::optional<std::uint32_t> id) noexcept;
        CachedWord* w_;
        char* steps_;
        std::size_t i_ = 0;
        std::size_t pos_ = 0;
    };
    // A private copy of `from` in `pool`, for a thread's table; give it to
    // destroy_in with the same pool. The copy points at `cell`, which its
    // table keeps alive for as long as the copy lives.
    static CachedWord* copy_in(WordPool& pool, const CachedWord& from, std::uint64_t stamp, const StampCell* cell);
    static void destroy_in(WordPool& pool, CachedWord* w) noexcept;

    // The key's byte fallback setting.
    bool byte_fallback() const noexcept { return byte_fallback_; }
    std::string_view word() const noexcept { return {reinterpret_cast<const char*>(ids() + count_), word_size_}; }
    // The segments' ids in order; a segment without one has 0 here (see
    // has_id); first_without_id() is the first such segment, or size().
    const std::uint32_t* ids() const noexcept { return reinterpret_cast<const std::uint32_t*>(this + 1); }
    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    bool has_all_ids() const noexcept { return first_without_id_ == count_; }
    std::size_t first_without_id() const noexcept { return first_without_id_; }
    bool has_id(std::size_t i) const noexcept { return (step(i) & kNoId) == 0; }
    std::optional<std::uint32_t> token_id(std::size_t i) const noexcept {
        return has_id(i) ? std::optional<std::uint32_t>(ids()[i]) : std::nullopt;
    }
    // Appends ids() to `out`; most words are one token, which is one store.
    void append_ids(std::vector<std::uint32_t>& out) const {
        if (count_ == 1) out.push_back(ids()[0]);
        else out.insert(out.end(), ids(), ids() + count_);
    }

    bool is_byte_token(std::size_t i) const noexcept { return (step(i) & kByte) != 0; }
    // Where segment i ends in the word, in bytes; it starts where i - 1 ends.
    std::size_t byte_end(std::size_t i) const noexcept { return step(i) & kEndMask; }
    // Segment i's token text, rebuilt from the word.
    std::string token(std::size_t i) const;
    void append_tokens(std::vector<std::string>& out) const;
    // f(i, text) for every segment in order, with its token text rebuilt
    // from the word (a byte token's in a buffer that lasts for the call).
    template <typename F>
    void for_each_token(F&& f) const {
        const std::string_view w = word();
        std::size_t start = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            const std::uint64_t s = step(i);
            const std::size_t end = s & kEndMask;
            if (s & kByte) {
                char t[kByteTokenSize];
                write_byte_token(static_cast<unsigned char>(w[end - 1]), t);
                f(i, std::string_view(t, kByteTokenSize));
            } else {
                f(i, w.substr(start, end - start));
            }
            start = end;
        }
    }
    // The segments as spans, offsets in scalar values from the word's start.
    std::vector<ViterbiSpan> spans() const;

    // The bytes a thread's copy of the record takes.
    std::size_t copy_bytes() const noexcept { return copy_bytes(count_, word_size_); }
    // References to a shared record (for tests and diagnostics).
    std::uint32_t references() const noexcept { return refs_.load(std::memory_order_relaxed); }
    // Same word, byte fallback setting and segments.
    bool same_segments(const CachedWord& other) const noexcept;

    // The stamp of the cache state a thread's copy was copied from, and
    // whether that cache has moved on since (never, for a shared record).
    std::uint64_t stamp() const noexcept { return stamp_; }
    bool stale() const noexcept;
    // The cell a copy tells staleness by (null for a shared record).
    const StampCell* stamp_cell() const noexcept { return cell(); }
    bool same_key(bool byte_fallback, std::string_view word) const noexcept;

private:
    friend class SharedSegments;

    // A step in 16 bits when the word is short enough (every cached word),
    // else in 64.
    static constexpr std::size_t kMaxNarrowWord = 0x3FFF;
    static constexpr std::uint64_t kByte = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kNoId = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kEndMask = kNoId - 1;
    static constexpr std::uint16_t kNarrowByte = 1u << 15;
    static constexpr std::uint16_t kNarrowNoId = 1u << 14;

    static bool narrow(std::size_t word_size) noexcept { return word_size <= kMaxNarrowWord; }
    static constexpr std::size_t align8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
    // Offsets from the record's start: steps, then (copies only) the cell.
    static std::size_t steps_offset(std::size_t count, std::size_t word_size) noexcept {
        return align8(sizeof(CachedWord) + count * sizeof(std::uint32_t) + word_size);
    }
    static std::size_t cell_offset(std::size_t count, std::size_t word_size) noexcept {
        return align8(steps_offset(count, word_size) + count * (narrow(word_size) ? 2 : 8));
    }
    static std::size_t copy_bytes(std::size_t count, std::size_t word_size) noexcept {
        return cell_offset(count, word_size) + sizeof(const StampCell*);
    }

    const char* at(std::size_t offset) const noexcept { return reinterpret_cast<const char*>(this) + offset; }
    std::uint64_t step(std::size_t i) const noexcept {
        const char* steps = at(steps_offset(count_, word_size_));
        if (narrow(word_size_)) [[likely]] {
            std::uint16_t s;
            std::memcpy(&s, steps + 2 * i, 2);
            return (s & 0x3FFF) | (s & kNarrowByte ? kByte : 0) | (s & kNarrowNoId ? kNoId : 0);
        }
        std::uint64_t s;
        std::memcpy(&s, steps + 8 * i, 8);
        return s;
    }
    const StampCell* cell() const noexcept {
        if (!has_cell_) return nullptr;
        const StampCell* c;
        std::memcpy(&c, at(cell_offset(count_, word_size_)), sizeof c);
        return c;
    }
    void retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    void release() const noexcept;

    CachedWord(bool byte_fallback, std::uint32_t count, std::uint32_t word_size, std::uint64_t stamp, bool has_cell)
        : stamp_(stamp),
          count_(count),
          word_size_(word_size),
          first_without_id_(count),
          byte_fallback_(byte_fallback),
          has_cell_(has_cell) {}

    std::uint64_t stamp_;
    mutable std::atomic<std::uint32_t> refs_{1};  // shared records only
    std::uint32_t count_;
    std::uint32_t word_size_;
    std::uint32_t first_without_id_;
    bool byte_fallback_;
    bool has_cell_;
    // followed by count_ ids, the word's bytes, the steps, then the cell
};
static_assert(sizeof(CachedWord) == 32 && alignof(CachedWord) == 8);

// A reference to a shared record: copies share it, the last one frees it.
class SharedSegments {
public:
    SharedSegments() noexcept = default;
    SharedSegments(std::nullptr_t) noexcept {}
    SharedSegments(const SharedSegments& o) noexcept : p_(o.p_) {
        if (p_ != nullptr) p_->retain();
    }
    SharedSegments(SharedSegments&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Copy first, then let go of the old one: it may be what `o` lies in.
    SharedSegments& operator=(SharedSegments o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~SharedSegments() {
        if (p_ != nullptr) p_->release();
    }

    const CachedWord* get() const noexcept { return p_; }
    const CachedWord& operator*() const noexcept { return *p_; }
    const CachedWord* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    friend bool operator==(const SharedSegments& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }

private:
    friend class CachedWord;
    explicit SharedSegments(const CachedWord* adopted) noexcept : p_(adopted) {}
    const CachedWord* p_ = nullptr;
};

namespace detail {

// Eight bytes at a time with a multiply-xorshift mix: words are short, so
// most take one round and the tail.
[[gnu::always_inline]] inline std::uint64_t key_hash(bool byte_fallback, std::string_view word) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(word.data());
    std::size_t n = word.size();
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (n * 0xFF51AFD7ED558CCDULL) ^ (byte_fallback ? 0xC2B2AE3D27D4EB4FULL : 0);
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

// The cache key's hash: (byte_fallback, word).
using detail::key_hash;

inline bool CachedWord::same_key(bool byte_fallback, std::string_view word) const noexcept {
    return byte_fallback_ == byte_fallback && word_size_ == word.size() &&
           detail::same_bytes(this->word().data(), word.data(), word.size());
}

}  // namespace quillstem
