// N-gram mining over counted chunks, in extended grapheme clusters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillstem {

// Candidate text -> accumulated count. Open addressing with linear probing
// over a table of 64-bit slots (high half: hash tag, low half: entry index
// + 1); keys live back to back in one byte arena, so adding a candidate
// that is already known allocates nothing. Entries are visited in the order
// they were first added, which keeps results reproducible.
class CandidateCounts {
public:
    explicit CandidateCounts(std::size_t expected_entries = 0);

    // Adds `count` to the entry of `key` (unsigned 64-bit, wrapping),
    // creating it at 0 first if it is new.
    void add(std::string_view key, std::uint64_t count);

    // The count of `key`, or nullptr when it was never added.
    const std::uint64_t* find(std::string_view key) const noexcept;

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

    // f(std::string_view key, std::uint64_t count), in first-insertion order.
    template <typename F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_) f(std::string_view(arena_).substr(e.offset, e.length), e.count);
    }

private:
    struct Entry {
        std::size_t offset;  // bytes into arena_
        std::size_t length;  // bytes
        std::uint64_t hash;
        std::uint64_t count;
    };
    std::size_t probe(std::string_view key, std::uint64_t hash) const noexcept;
    void grow();

    std::vector<std::uint64_t> slots_;  // 0 = empty
    std::vector<Entry> entries_;
    std::string arena_;
};

// Cheap non-cryptographic 64-bit hash of a byte string (eight bytes at a
// time, 128-bit multiply folding).
std::uint64_t hash_bytes(std::string_view s) noexcept;

// The extended grapheme clusters of valid UTF-8 `chunk`: byte offsets of
// their starts, in order (pure ASCII is split without ICU: every byte is a
// cluster except CR LF).
void cluster_starts(std::string_view chunk, std::vector<std::size_t>& out);

// The longest candidate, in clusters, for `chunk`: the smaller of
// `max_ngram_length` and 4 when its first decisive character is a CJK
// ideograph, kana or Hangul syllable, else `max_ngram_length`.
std::uint64_t chunk_length_limit(std::string_view chunk, std::uint64_t max_ngram_length) noexcept;

// True for "<|...|>" chunks: at least 2 bytes, starting with "<|" and
// ending with "|>" (the two may overlap, as in "<|>").
bool is_control_token_form(std::string_view chunk) noexcept;

// Every run of 1..L grapheme clusters of every chunk, weighted by the
// chunk's count. `chunks` are (valid UTF-8 text, count) in the caller's
// order; a later pair with the same text replaces an earlier one. Chunks
// equal to a special token or of the control-token form contribute
// nothing; no candidate starts at a cluster whose first character is a
// combining mark (Mn, Mc, Me).
CandidateCounts mine_ngrams(const std::vector<std::pair<std::string_view, std::uint64_t>>& chunks,
                            std::uint64_t max_ngram_length, const std::unordered_set<std::string_view>& special_tokens);

// The candidates of one chunk that start at its clusters first..last-1, added to
// `out` (`starts`: the caller's buffer); returns the chunk's number of clusters
// (0 for a chunk that contributes nothing). Mining a chunk window after window
// adds what mine_ngrams adds for it, so a huge chunk can be mined in bounded
// memory: a window of W clusters gives at most W x max_ngram_length candidates.
std::size_t mine_chunk(std::string_view chunk, std::uint64_t count, std::uint64_t max_ngram_length,
                       const std::unordered_set<std::string_view>& special_tokens, std::size_t first,
                       std::size_t last, std::vector<std::size_t>& starts, CandidateCounts& out);

}  // namespace quillstem
