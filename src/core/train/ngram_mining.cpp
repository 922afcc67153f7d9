/*
 * Mines candidate n-grams for vocabulary seeding. Each chunk is split into grapheme clusters, and
 * every run of 1 up to a script-dependent limit of clusters is added, weighted by the chunk's
 * count, to CandidateCounts. That table uses open addressing: each slot packs the high 32 bits of
 * hash_bytes as a tag beside an entry index plus one, and the low hash bits choose the first slot.
 * mine_ngrams keeps only the last pair of each chunk text, then hands each chunk whole to
 * mine_chunk, which callers can also drive window by window.
 */
#include "train/ngram_mining.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

// 64 x 64 -> 128-bit product folded to 64 bits: one multiply mixes every
// input bit into the result.
inline std::uint64_t fold_mul(std::uint64_t a, std::uint64_t b) noexcept {
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Fixed constants, with no per-process seed, so a key hashes the same on every run.
constexpr std::uint64_t kSeed0 = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kSeed1 = 0xBF58476D1CE4E5B9ull;
constexpr std::uint64_t kSeed2 = 0x94D049BB133111EBull;

// A power of two, so a slot index is hash & (size - 1).
constexpr std::size_t kMinSlots = 16;

// CJK ideographs (unified and extension A), hiragana and katakana, Hangul
// syllables: runs of these have no spaces, so their candidates are capped.
inline bool is_short_run_script(char32_t c) noexcept {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

// Latin, Cyrillic, Arabic, Indic, Thai letters and every numeric
// character decide for the full length.
inline bool is_full_length_script(char32_t c) noexcept {
    // ASCII letters and digits are decisive; ASCII spaces and punctuation are not, so the scan
    // goes on past them.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return (c >= 0x00C0 && c <= 0x024F) || (c >= 0x0400 && c <= 0x052F) || (c >= 0x0600 && c <= 0x06FF) ||
           (c >= 0x0750 && c <= 0x077F) || (c >= 0x0900 && c <= 0x0D7F) || (c >= 0x0E00 && c <= 0x0E7F) ||
           is_numeric_category(c);
}

// Lets the duplicate map hash views with the same function as the table.
struct ViewHash {
    std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
};

}  // namespace

std::uint64_t hash_bytes(std::string_view s) noexcept {
    const char* p = s.data();
    std::size_t n = s.size();
    // The length is mixed in because the tail is zero-padded: without it "ab" and "ab\0" would
    // hash the same.
    std::uint64_t h = kSeed0 ^ (static_cast<std::uint64_t>(n) * kSeed1);
    // Strictly greater than 8, so a length that is a multiple of 8 leaves its last eight bytes for
    // the tail step: 16 bytes give one loop step and a tail of 8; an empty key copies nothing and
    // hashes w = 0.
    while (n > 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = fold_mul(w ^ kSeed1, h ^ kSeed2);
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);  // the last 0..8 bytes
    h = fold_mul(w ^ kSeed1, h ^ kSeed2);
    return fold_mul(h ^ kSeed0, kSeed1 ^ static_cast<std::uint64_t>(s.size()));
}

// ---- CandidateCounts ----------------------------------------------------------

CandidateCounts::CandidateCounts(std::size_t expected_entries) {
    // Room for `expected_entries` below the 3/4 load limit.
    std::size_t want = std::max(kMinSlots, expected_entries / 3 * 4 + 1);
    // For example, 100 expected entries give 100/3*4+1 = 133, rounded up to 256 slots; the default
    // of 0 gives 16.
    slots_.assign(std::bit_ceil(want), 0);
}

// Returns the slot holding `key` or the first empty slot on its chain; the loop ends because add
// keeps the table under 3/4 full. The tag check skips most memcmp calls.
std::size_t CandidateCounts::probe(std::string_view key, std::uint64_t hash) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
        const std::uint64_t s = slots_[i];
        if (s == 0) return i;
        if ((s >> 32) == tag) {
            const Entry& e = entries_[(s & 0xFFFFFFFFu) - 1];
            if (e.length == key.size() && std::memcmp(arena_.data() + e.offset, key.data(), key.size()) == 0) return i;
        }
    }
}

// Entries keep their indexes and arena offsets, so first-insertion order survives growth; only the
// slots are rebuilt at double size.
void CandidateCounts::grow() {
    std::vector<std::uint64_t> old(slots_.size() * 2, 0);
    slots_.swap(old);
    const std::size_t mask = slots_.size() - 1;
    // Every stored hash is distinct per key, so reinsertion needs no compare.
    for (std::size_t idx = 0; idx < entries_.size(); ++idx) {
        const std::uint64_t h = entries_[idx].hash;
        std::size_t i = static_cast<std::size_t>(h) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = (h >> 32 << 32) | static_cast<std::uint64_t>(idx + 1);
    }
}

void CandidateCounts::add(std::string_view key, std::uint64_t count) {
    // Grows before probing so the slot found belongs to the current table; with 16 slots the 13th
    // add grows to 32 (13*4 = 52 > 48), and an add of a known key can grow too.
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) grow();
    const std::uint64_t h = hash_bytes(key);
    const std::size_t i = probe(key, h);
    if (slots_[i] != 0) {
        entries_[(slots_[i] & 0xFFFFFFFFu) - 1].count += count;  // wraps modulo 2^64
        return;
    }
    // The index plus one must fit the low 32 bits and never be 0, which marks an empty slot.
    if (entries_.size() >= 0xFFFFFFFEu) throw std::length_error("too many n-gram candidates");
    entries_.push_back(Entry{arena_.size(), key.size(), h, count});
    arena_.append(key);
    // The new size is the new entry's index plus one.
    slots_[i] = (h >> 32 << 32) | static_cast<std::uint64_t>(entries_.size());
}

// The pointer is into entries_, so a later add that reallocates it can leave the pointer dangling.
const std::uint64_t* CandidateCounts::find(std::string_view key) const noexcept {
    const std::size_t i = probe(key, hash_bytes(key));
    if (slots_[i] == 0) return nullptr;
    return &entries_[(slots_[i] & 0xFFFFFFFFu) - 1].count;
}

// ---- chunk helpers -----------------------------------------------------------------

void cluster_starts(std::string_view chunk, std::vector<std::size_t>& out) {
    if (!is_ascii(chunk)) {
        grapheme_starts(chunk, out);
        return;
    }
    // In ASCII only CR LF stays together (no ASCII character extends,
    // prepends or joins).
    out.clear();
    // For example, "a\r\nb" gives starts 0, 1, 3.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        if (!(i > 0 && chunk[i] == '\n' && chunk[i - 1] == '\r')) out.push_back(i);
}

// The first decisive character decides; a chunk with none (only spaces or punctuation) keeps the
// full length.
std::uint64_t chunk_length_limit(std::string_view chunk, std::uint64_t max_ngram_length) noexcept {
    std::size_t pos = 0;
    while (pos < chunk.size()) {
        const char32_t c = decode_at(chunk, pos);
        if (is_short_run_script(c)) return std::min<std::uint64_t>(max_ngram_length, 4);
        if (is_full_length_script(c)) return max_ngram_length;
    }
    return max_ngram_length;
}

bool is_control_token_form(std::string_view chunk) noexcept {
    return chunk.size() >= 2 && chunk.starts_with("<|") && chunk.ends_with("|>");
}

CandidateCounts mine_ngrams(const std::vector<std::pair<std::string_view, std::uint64_t>>& chunks,
                            std::uint64_t max_ngram_length,
                            const std::unordered_set<std::string_view>& special_tokens) {
    // A sizing guess of eight candidates per chunk; the table grows past it as needed.
    CandidateCounts out(chunks.size() * 8);
    if (max_ngram_length == 0 || chunks.empty()) return out;

    // A later pair with the same text replaces an earlier one: only the
    // last occurrence of each text is mined.
    std::unordered_map<std::string_view, std::size_t, ViewHash> last;
    last.reserve(chunks.size());
    // insert_or_assign keeps the index of the last pair for each text.
    for (std::size_t i = 0; i < chunks.size(); ++i) last.insert_or_assign(chunks[i].first, i);

    std::vector<std::size_t> starts;
    for (std::size_t ci = 0; ci < chunks.size(); ++ci) {
        const auto [chunk, count] = chunks[ci];
        // When the sizes match there were no duplicates, so the lookup is skipped.
        if (last.size() != chunks.size() && last.find(chunk)->second != ci) continue;
        mine_chunk(chunk, count, max_ngram_length, special_tokens, 0, SIZE_MAX, starts, out);
    }
    return out;
}

std::size_t mine_chunk(std::string_view chunk, std::uint64_t count, std::uint64_t max_ngram_length,
                       const std::unordered_set<std::string_view>& special_tokens, std::size_t first,
                       std::size_t last, std::vector<std::size_t>& starts, CandidateCounts& out) {
    if (max_ngram_length == 0 || special_tokens.contains(chunk) || is_control_token_form(chunk)) return 0;
    cluster_starts(chunk, starts);
    const std::size_t clusters = starts.size();
    if (clusters == 0) return 0;
    // The limit comes from the whole chunk, so every window of one chunk uses the same limit.
    const std::uint64_t limit = chunk_length_limit(chunk, max_ngram_length);
    // Pushed after `clusters` is taken, so the sentinel is never a start of its own.
    starts.push_back(chunk.size());  // end sentinel: cluster k spans starts[k]..starts[k+1]
    for (std::size_t i = first; i < std::min(last, clusters); ++i) {
        std::size_t pos = starts[i];
        // A mark can still appear inside a candidate that starts at an earlier cluster.
        if (is_mark(decode_at(chunk, pos))) continue;
        // For example, limit 4, 6 clusters and i = 4 give min(4, 2) = 2 candidates, the second
        // ending at the sentinel starts[6].
        const std::size_t longest = static_cast<std::size_t>(std::min<std::uint64_t>(limit, clusters - i));
        for (std::size_t n = 1; n <= longest; ++n) out.add(chunk.substr(starts[i], starts[i + n] - starts[i]), count);
    }
    return clusters;
}

}  // namespace quillstem
