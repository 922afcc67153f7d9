// Grapheme snapping: pattern matches glued into pieces that never cut an extended grapheme cluster.
//
// Why it is built this way: the patterns know nothing of clusters, so a match may end inside one (a letter
// and its combining mark in two alternatives, an emoji with a modifier outside the emoji run). Cutting there
// would hand the decoder half a character as the user sees it. Cluster boundaries come from ICU, which is
// slow next to the patterns, so a pre-filter first asks whether the text holds any character that can extend
// a cluster at all (most text holds none; for the full pattern the scanner answers on its way). Only then
// are the boundaries computed, as a bitmap, and each match that starts inside a cluster is glued to the piece
// before it, each piece end moved forward to the next boundary, taking along the matches it now covers.
#include "pretokenize/snapping.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "pretokenize/scanner.hpp"
#include "text/bmp_bits.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

bool ascii64(const unsigned char* p) noexcept {
    std::uint64_t acc = 0;
    for (int k = 0; k < 8; ++k) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        acc |= w;
    }
    return (acc & 0x8080808080808080ULL) == 0;
}

// Per-thread scratch is kept between texts to save allocations, but not
// the room a very long text needed: that would stay with the thread.
constexpr std::size_t kScratchKeepBytes = std::size_t{1} << 20;

template <typename Vector>
void release_if_large(Vector& v) noexcept {
    if (v.capacity() * sizeof(typename Vector::value_type) > kScratchKeepBytes) Vector().swap(v);
}

bool crlf_split(std::string_view text, std::size_t p) noexcept {
    return p > 0 && p < text.size() && text[p - 1] == '\r' && text[p] == '\n';
}

// Grapheme cluster starts plus the text length, as a bitmap over byte offsets.
class BoundarySet {
public:
    void build(std::string_view text, std::vector<std::size_t>& starts) {
        n_ = text.size();
        bits_.assign(n_ / 64 + 1, 0);
        grapheme_starts(text, starts);
        for (std::size_t p : starts) set(p);
        set(n_);
    }
    bool contains(std::size_t p) const noexcept { return p <= n_ && ((bits_[p >> 6] >> (p & 63)) & 1u); }
    void release_if_large() noexcept { quillstem::release_if_large(bits_); }

private:
    void set(std::size_t p) noexcept { bits_[p >> 6] |= std::uint64_t{1} << (p & 63); }
    std::vector<std::uint64_t> bits_;
    std::size_t n_ = 0;
};

void snap_full(std::string_view text, const std::vector<ByteRange>& matches, std::vector<ByteRange>& pieces) {
    thread_local std::vector<std::size_t> starts;
    thread_local BoundarySet boundary;
    boundary.build(text, starts);
    const std::size_t n = text.size();

    auto snap = [&](std::size_t& e) {
        while (e < n && !boundary.contains(e)) e += utf8_seq_len(static_cast<unsigned char>(text[e]));
    };
    std::size_t v = 0;
    auto absorb = [&](std::size_t& e) {
        while (v < matches.size() && matches[v].first < e) {
            if (matches[v].second > e) {
                e = matches[v].second;
                snap(e);
            }
            ++v;
        }
    };

    pieces.clear();
    while (v < matches.size()) {
        auto [s, e] = matches[v];
        ++v;
        if (boundary.contains(s) || pieces.empty()) {
            snap(e);
            absorb(e);
            if (pieces.empty() && s < e && v < matches.size()) {
                std::size_t p = s;
                if (is_mark(decode_at(text, p))) {
                    // A text that opens with a combining mark: the mark's
                    // cluster stands alone, so take the next match with it.
                    e = std::max(e, matches[v].second);
                    snap(e);
                    ++v;
                    absorb(e);
                }
            }
            pieces.emplace_back(s, e);
        } else {
            std::size_t& last = pieces.back().second;
            last = std::max(last, e);
            snap(last);
            absorb(last);
        }
    }
    release_if_large(starts);
    boundary.release_if_large();
}

}  // namespace

bool needs_grapheme_snapping(std::string_view text) noexcept {
    static const BmpBits<may_extend_cluster> extenders;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 64 && ascii64(p + i)) {
            i += 64;
            continue;
        }
        const std::size_t block_end = std::min(n, i + 64);
        while (i < block_end) {
            if (std::endian::native == std::endian::little && block_end - i >= 8) {
                // Eight bytes at a time: skip them if all are ASCII, else go
                // straight to the first byte with its top bit set.
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                const std::uint64_t high = w & 0x8080808080808080ULL;
                if (high == 0) {
                    i += 8;
                    continue;
                }
                i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
            } else if (p[i] < 0x80) {
                ++i;
                continue;
            }
            // The metaspace, in every gap of normalized text, never extends a cluster.
            if (p[i] == 0xE2 && n - i >= 3 && p[i + 1] == 0x96 && p[i + 2] == 0x81) {
                i += 3;
                continue;
            }
            const char32_t c = decode_at(text, i);
            if (c < 0x10000 ? extenders.test(c) : may_extend_cluster(c)) return true;
        }
    }
    return false;
}

void snapped_pretoken_ranges(std::string_view text, PatternKind kind, std::vector<ByteRange>& out) {
    bool full;
    if (kind == PatternKind::kFull) {
        full = scan_full_pattern(text, out);  // the scanner runs the pre-filter on its way
    } else {
        find_all_with_engine(compiled_pattern(kind), text, out);
        full = !out.empty() && needs_grapheme_snapping(text);
    }
    if (out.empty()) return;
    if (!full && text.find("\r\n") != std::string_view::npos) {
        // CR LF is one cluster even in ASCII text.
        for (const ByteRange& m : out) {
            if (crlf_split(text, m.first) || crlf_split(text, m.second)) {
                full = true;
                break;
            }
        }
    }
    if (!full) return;
    thread_local std::vector<ByteRange> matches;
    matches.swap(out);
    snap_full(text, matches, out);
    release_if_large(matches);
}

}  // namespace quillstem
