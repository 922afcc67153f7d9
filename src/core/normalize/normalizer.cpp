#include "normalize/normalizer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

constexpr const char* kReservedSpaceChar = "space_char conflicts with reserved metaspace escape characters";

// The escape sequences written for U+E000 and for the space character.
constexpr std::string_view kEscapedLead = "\xEE\x80\x80\xEE\x80\x80";
constexpr std::string_view kEscapedSpace = "\xEE\x80\x80\xEE\x80\x81";

bool is_reserved(char32_t c) { return c == kEscapeLead || c == kEscapeSpace; }

// Lead bytes of the UTF-8 forms of the folded spaces.
constexpr bool may_be_folded_space(unsigned char b) { return b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3; }

// ASCII replacements of typographic punctuation; empty for anything else.
constexpr std::string_view punctuation_replacement(char32_t c) {
    switch (c) {
        case 0x2013:
        case 0x2014:
        case 0x2212: return "-";
        case 0x2018:
        case 0x2019:
        case 0x201A: return "'";
        case 0x201C:
        case 0x201D:
        case 0x201E: return "\"";
        case 0x2026: return "...";
        default: return {};
    }
}

// All of them are U+2xxx, three bytes led by 0xE2.
constexpr bool may_be_punctuation(unsigned char b) { return b == 0xE2; }

// White_Space plus the information separators U+001C..U+001F.
constexpr bool is_strip_char(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           is_folded_space(c);
}

constexpr bool is_run_space(char32_t c) { return c == U' ' || c == U'\t'; }

constexpr char ascii_lower(char c) { return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5)); }

// Length of the leading pure-ASCII part.
std::size_t ascii_prefix_len(std::string_view s) { return ascii_run_end(s, 0); }

// The text between steps: a view of the input or of one of two scratch
// buffers, so a step that finds nothing to change costs no copy.
class StepText {
public:
    explicit StepText(std::string_view input) : cur_(input) {}
    std::string_view view() const { return cur_; }
    // The buffer not holding the current text.
    std::string& scratch() { return buf_[active_ == 0 ? 1 : 0]; }
    void take_scratch() {
        active_ = active_ == 0 ? 1 : 0;
        cur_ = buf_[active_];
    }
    void narrow(std::size_t pos, std::size_t len) { cur_ = cur_.substr(pos, len); }

private:
    std::string_view cur_;
    std::string buf_[2];
    int active_ = -1;
};

// Replaces non-ASCII characters by `map(c)` where that is not empty. Only
// characters whose lead byte passes `maybe` are decoded; continuation bytes
// never do, since every lead tested is 0xC2 or above. Returns false, leaving
// `out` alone, when nothing changes.
template <typename Maybe, typename Map>
bool map_non_ascii(std::string_view in, std::string& out, Maybe maybe, Map map) {
    const std::size_t n = in.size();
    std::size_t i = 0, copied = 0;
    bool changed = false;
    while (i < n) {
        auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            i = ascii_run_end(in, i + 1);
            continue;
        }
        if (!maybe(b)) {
            ++i;
            continue;
        }
        std::size_t at = i;
        std::string_view rep = map(decode_at(in, i));
        if (rep.empty()) continue;
        if (!changed) {
            out.clear();
            out.reserve(n + 4);
            changed = true;
        }
        out.append(in.data() + copied, at - copied);
        out.append(rep);
        copied = i;
    }
    if (changed) out.append(in.data() + copied, n - copied);
    return changed;
}

void lowercase_into(std::string_view in, std::string& out) {
    const std::size_t n = in.size();
    const std::size_t prefix = ascii_prefix_len(in);
    if (prefix == n) {
        out.resize_and_overwrite(n, [&](char* d, std::size_t) {
            for (std::size_t i = 0; i < n; ++i) d[i] = ascii_lower(in[i]);
            return n;
        });
        return;
    }
    // ICU takes over from the last character of the ASCII part that is not
    // case-ignorable: that character is all the Final_Sigma rule can see of
    // the part before it.
    std::size_t from = prefix;
    while (from > 0 && is_case_ignorable(static_cast<unsigned char>(in[from - 1]))) --from;
    if (from > 0) --from;
    out.clear();
    out.reserve(n + 4);
    out.resize(from);
    for (std::size_t i = 0; i < from; ++i) out[i] = ascii_lower(in[i]);
    lower_full_append(in.substr(from), out);
}

// 0x80 in every byte of `w` equal to `b`.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
    constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = w ^ (0x0101010101010101ULL * b);
    return ~(((x & k7F) + k7F) | x) & ~k7F;
}

// The first offset at which collapsing changes the text: a tab, or a space
// followed by a space or tab; n if there is none. Spaces and tabs are found
// eight bytes at a time.
std::size_t first_collapse(std::string_view in) {
    const std::size_t n = in.size();
    auto changes = [&](std::size_t k) {
        const char c = in[k];
        return c == '\t' || (c == ' ' && k + 1 < n && (in[k + 1] == ' ' || in[k + 1] == '\t'));
    };
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; n - i >= 8; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, in.data() + i, 8);
            for (std::uint64_t m = bytes_equal(w, ' ') | bytes_equal(w, '\t'); m != 0; m &= m - 1) {
                const std::size_t k = i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
                if (changes(k)) return k;
            }
        }
    }
    for (; i < n; ++i)
        if (changes(i)) return i;
    return n;
}

// Each run of spaces and tabs becomes one space. False when there is none
// to shorten and no tab.
bool collapse_into(std::string_view in, std::string& out) {
    const std::size_t n = in.size();
    std::size_t i = first_collapse(in);
    if (i == n) return false;
    out.resize_and_overwrite(n, [&](char* d, std::size_t) {
        std::memcpy(d, in.data(), i);
        char* w = d + i;
        while (i < n) {
            char c = in[i];
            if (c == ' ' || c == '\t') {
                *w++ = ' ';
                do ++i;
                while (i < n && (in[i] == ' ' || in[i] == '\t'));
            } else {
                *w++ = c;
                ++i;
            }
        }
        return static_cast<std::size_t>(w - d);
    });
    return true;
}

// The kept middle part as (offset, length).
std::pair<std::size_t, std::size_t> strip_bounds(std::string_view in) {
    std::size_t b = 0, e = in.size();
    while (b < e) {
        std::size_t next = b;
        if (!is_strip_char(decode_at(in, next))) break;
        b = next;
    }
    while (e > b) {
        std::size_t s = e - 1;
        while (s > b && (static_cast<unsigned char>(in[s]) & 0xC0) == 0x80) --s;
        std::size_t p = s;
        if (!is_strip_char(decode_at(in, p))) break;
        e = s;
    }
    return {b, e - b};
}

// Texts up to this many bytes skip the counting pass of substitute_metaspace_into.
constexpr std::size_t kWorstCaseBoundLimit = std::size_t{1} << 20;

// Room past the end of the output for the eight-byte stores of the ASCII loop.
constexpr std::size_t kStoreSlack = 8;

// 0x80 in every byte of `w` that is a space or not ASCII.
constexpr std::uint64_t space_or_high(std::uint64_t w) {
    constexpr std::uint64_t k7F = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = w ^ 0x2020202020202020ULL;  // zero where a space was
    const std::uint64_t zero = ~(((x & k7F) + k7F) | x) & ~k7F;
    return (w & ~k7F) | zero;
}

// Writes the text with U+E000 doubled, space_char escaped and spaces
// replaced by space_char, tested in that order. With `fold`, the Unicode
// spaces count as spaces (the same as folding them first).
// Lead bytes of characters the substitution may change, space_char's aside;
// continuation bytes never are. One table without and one with folding.
constexpr std::array<std::array<bool, 256>, 2> make_special_tables() {
    std::array<std::array<bool, 256>, 2> t{};
    for (int f = 0; f < 2; ++f) {
        t[f][' '] = true;
        t[f][0xEE] = true;
        for (int b = 0xC2; b < 0x100 && f == 1; ++b)
            t[f][b] = t[f][b] || may_be_folded_space(static_cast<unsigned char>(b));
    }
    return t;
}
constexpr auto kSpecial = make_special_tables();

// By lead byte: the length of a non-ASCII character that the substitution
// copies without a look (space_char's lead aside); 0 for ASCII and for the
// special leads. One table without and one with folding.
constexpr std::array<std::array<std::uint8_t, 256>, 2> make_plain_len_tables() {
    std::array<std::array<std::uint8_t, 256>, 2> t{};
    for (int f = 0; f < 2; ++f)
        for (int b = 0xC0; b < 0x100; ++b)
            if (!kSpecial[f][b]) t[f][b] = static_cast<std::uint8_t>(b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4);
    return t;
}
constexpr auto kPlainLen = make_plain_len_tables();

// space_char in UTF-8, zero-padded.
struct SpaceCharBytes {
    char bytes[4];
    std::size_t len;
};

// Whether the non-ASCII character at i changes in the substitution:
// U+E000, space_char, or (with `fold`) a space to fold. Read from the bytes:
// C2 A0 is U+00A0, E1 9A 80 U+1680, E2 80 80..8A U+2000..U+200A, E2 80 AF
// U+202F, E2 81 9F U+205F, E3 80 80 U+3000 and EE 80 80 U+E000.
inline bool non_ascii_changes(const unsigned char* src, std::size_t i, std::size_t n, const SpaceCharBytes& sc,
                              bool fold) {
    const unsigned char b = src[i];
    if (b == static_cast<unsigned char>(sc.bytes[0]) && n - i >= sc.len) {
        std::size_t k = 1;
        while (k < sc.len && src[i + k] == static_cast<unsigned char>(sc.bytes[k])) ++k;
        if (k == sc.len) return true;
    }
    if (b == 0xEE) return src[i + 1] == 0x80 && src[i + 2] == 0x80;
    if (!fold) return false;
    switch (b) {
        case 0xC2: return src[i + 1] == 0xA0;
        case 0xE1: return src[i + 1] == 0x9A && src[i + 2] == 0x80;
        case 0xE2:
            if (src[i + 1] == 0x80) return src[i + 2] <= 0x8A || src[i + 2] == 0xAF;
            return src[i + 1] == 0x81 && src[i + 2] == 0x9F;
        case 0xE3: return src[i + 1] == 0x80 && src[i + 2] == 0x80;
        default: return false;
    }
}

// Whether the non-ASCII character at i is copied as is: its lead byte is
// neither special nor space_char's, or the character does not change.
inline bool copied_as_is(const unsigned char* src, std::size_t i, std::size_t n, const SpaceCharBytes& sc, bool fold) {
    const unsigned char b = src[i];
    const bool special = kSpecial[fold ? 1 : 0][b] || b == static_cast<unsigned char>(sc.bytes[0]);
    return !special || !non_ascii_changes(src, i, n, sc, fold);
}

// Copies the non-ASCII characters from i, the first of which is known to
// be copied as is, up to the next ASCII byte or changed character; a
// single space between two such stretches becomes space_char on the way.
// A lead byte with a length in kPlainLen (other than space_char's lead)
// starts an unchanged character; the other leads are looked at. Returns
// the new input and output positions. Out of line and given only values,
// so that the ASCII loop of substitute_metaspace_into keeps its registers.
[[gnu::noinline]] std::pair<std::size_t, char*> copy_unchanged(const unsigned char* src, std::size_t i, std::size_t n,
                                                               char* w, bool fold, SpaceCharBytes sc,
                                                               bool space_is_sc) {
    const std::array<std::uint8_t, 256>& plain_len = kPlainLen[fold ? 1 : 0];
    const auto sc_lead = static_cast<unsigned char>(sc.bytes[0]);
    for (;;) {
        std::size_t j = i + utf8_seq_len(src[i]);
        while (j < n) {
            const unsigned char c = src[j];
            if (const std::size_t len = plain_len[c]; len != 0 && c != sc_lead) {
                j += len;
                continue;
            }
            if (c < 0x80 || !copied_as_is(src, j, n, sc, fold)) break;
            j += utf8_seq_len(c);
        }
        // The bound leaves at least as much room as there is input left to
        // read, so sixteen bytes fit when sixteen are left.
        if (j - i <= 16 && n - i >= 16) std::memcpy(w, src + i, 16);
        else std::memcpy(w, src + i, j - i);
        w += j - i;
        i = j;
        if (space_is_sc || n - i < 2 || src[i] != ' ' || src[i + 1] < 0x80 || !copied_as_is(src, i + 1, n, sc, fold))
            return {i, w};
        std::memcpy(w, sc.bytes, 4);  // room: two bytes of input are left, plus the slack
        w += sc.len;
        ++i;
    }
}

// Writes over `out`, which must not hold `in`.
void substitute_metaspace_into(std::string_view in, char32_t space_char, bool fold, std::string& out) {
    unsigned char sc[4] = {};
    const std::size_t sc_len = utf8_bytes(space_char, sc);
    const unsigned char sc_lead = sc[0];
    const bool space_is_sc = space_char == U' ';

    // Upper bound of the output: a space grows to space_char, a U+E000 to
    // two, space_char to its six-byte escape; a folded space of two bytes or
    // more by at most four (to the escape). Short texts take the worst-case growth
    // (pages never written are never touched); long ones count the bytes
    // that can start a changed character, so a huge text never reserves
    // several times its own size.
    const std::size_t n = in.size();
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t bound;
    if (n <= kWorstCaseBoundLimit) {
        bound = n * std::max({sc_len, (6 + sc_len - 1) / sc_len, std::size_t{2}}) + 4;
    } else {
        std::size_t n_space = 0, n_ee = 0, n_sc = 0, n_fold = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto b = src[i];
            n_space += b == ' ';
            n_ee += b == 0xEE;
            n_sc += b == sc_lead;
            n_fold += fold && may_be_folded_space(b);
        }
        bound = n + n_ee * 3 + n_sc * (6 - sc_len) + (space_is_sc ? 0 : n_space * (sc_len - 1)) + n_fold * 4 + 4;
    }

    const std::array<bool, 256>& table = kSpecial[fold ? 1 : 0];
    auto special = [&](unsigned char b) { return table[b] || b == sc_lead; };

    // The word steps stop only at spaces and non-ASCII bytes.
    const bool word_steps = sc_lead >= 0x80 || space_is_sc;

    SpaceCharBytes sc_bytes{};
    std::memcpy(sc_bytes.bytes, sc, 4);
    sc_bytes.len = sc_len;

    out.resize_and_overwrite(bound + kStoreSlack, [&](char* d, std::size_t) {
        char* w = d;
        std::size_t i = 0;
        while (i < n) {
            if (word_steps && n - i >= 8) {
                // Eight bytes at a time, stored at once and kept up to the
                // first byte that needs a look; spaces are replaced here.
                std::uint64_t word;
                std::memcpy(&word, src + i, 8);
                std::uint64_t stop = space_or_high(word);
                std::size_t used = 0;  // bytes of `word` written or replaced
                for (;;) {
                    if (used < 8) {
                        const std::uint64_t rest = word >> (8 * used);
                        std::memcpy(w, &rest, 8);
                    }
                    if (stop == 0) {
                        w += 8 - used;
                        i += 8;
                        break;
                    }
                    const auto k = static_cast<std::size_t>(std::countr_zero(stop)) / 8;
                    w += k - used;
                    if (src[i + k] != ' ' || space_is_sc) {
                        i += k;
                        break;
                    }
                    std::memcpy(w, sc, 4);
                    w += sc_len;
                    used = k + 1;
                    stop &= stop - 1;
                }
                if (stop == 0) continue;
            }
            const unsigned char b = src[i];
            if (b < 0x80 ? !special(b) : copied_as_is(src, i, n, sc_bytes, fold)) {
                if (b < 0x80) {
                    *w++ = static_cast<char>(b);
                    ++i;
                    continue;
                }
                std::tie(i, w) = copy_unchanged(src, i, n, w, fold, sc_bytes, space_is_sc);
                continue;
            }
            if (b == 0xEE && n - i >= 3 && src[i + 1] == 0x80 && src[i + 2] == 0x80) {
                std::memcpy(w, kEscapedLead.data(), 6);
                w += 6;
                i += 3;
                continue;
            }
            std::size_t len = 1;
            bool space = b == ' ';
            if (!space) {
                std::size_t next = i;
                const char32_t c = decode_at(in, next);
                space = fold && is_folded_space(c);
                len = next - i;
            }
            if (space && !space_is_sc) {
                std::memcpy(w, sc, 4);
                w += sc_len;
            } else if (space || (b == sc_lead && n - i >= sc_len && std::memcmp(src + i, sc, sc_len) == 0)) {
                // A space that is space_char itself, or space_char in the text.
                std::memcpy(w, kEscapedSpace.data(), 6);
                w += 6;
                len = space ? len : sc_len;
            } else {
                std::memcpy(w, src + i, len);
                w += len;
            }
            i += len;
        }
        return static_cast<std::size_t>(w - d);
    });
}

}  // namespace

Result<std::string> normalize_inner(std::string_view text, const NormalizeOptions& options) {
    std::string out;
    if (Status st = normalize_into(text, options, out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

Status normalize_into(std::string_view text, const NormalizeOptions& options, std::string& out) {
    if (is_reserved(options.space_char)) return fail(kReservedSpaceChar);
    StepText t(text);
    // ASCII is its own NFKC and holds nothing the two folding tables map.
    const bool ascii = is_ascii(text);
    if (options.normalize_unicode && !ascii && nfkc_if_changed(t.view(), t.scratch())) t.take_scratch();
    // Folding spaces is left to the last step when no step in between looks
    // at spaces.
    const bool fold_last = !options.normalize_punctuation && !options.lowercase && !options.collapse_whitespaces &&
                           !options.strip_whitespace;
    if (options.normalize_unicode_spaces && !ascii && !fold_last &&
        map_non_ascii(t.view(), t.scratch(), may_be_folded_space,
                      [](char32_t c) { return is_folded_space(c) ? std::string_view(" ") : std::string_view(); }))
        t.take_scratch();
    if (options.normalize_punctuation && !ascii &&
        map_non_ascii(t.view(), t.scratch(), may_be_punctuation, punctuation_replacement))
        t.take_scratch();
    if (options.lowercase) {
        lowercase_into(t.view(), t.scratch());
        t.take_scratch();
    }
    if (options.collapse_whitespaces && collapse_into(t.view(), t.scratch())) t.take_scratch();
    if (options.strip_whitespace) {
        auto [pos, len] = strip_bounds(t.view());
        t.narrow(pos, len);
    }
    substitute_metaspace_into(t.view(), options.space_char, options.normalize_unicode_spaces && !ascii && fold_last,
                              out);
    return {};
}

// ---- normalization with alignment -----------------------------------------

namespace {

struct AlignedChar {
    char32_t c;
    std::size_t start, end;  // source range in scalar values of the input
};
using Aligned = std::vector<AlignedChar>;

// P[k] = number of scalar values in the NFKC form of the first k characters,
// each prefix taken on its own. NFKC never joins a character that has a
// boundary before it with what precedes it, so P[k] = P[j] + |NFKC(s[j..k))|
// with j the last such boundary at or before k-1. The NFKC form of s[j..k)
// is carried from one k to the next (NFKC(NFKC(x) c) = NFKC(x c)), and two
// things keep each step's work bounded, so that a long run of combining
// marks or of joining characters costs linear time:
// - the form's head up to its last starter (cut_before) is final and only
//   counted; the rest (`active`) is what a new character is normalized with;
// - a mark whose every decomposed mark has a class that already has an
//   uncomposed mark after the last starter of `active` is blocked (canonical
//   order puts it after that mark) and blocks nothing that mark does not,
//   so it only lengthens the form: it is held back, counted, and normalized
//   with the next character that may change more.
class NfkcPrefixCounter {
public:
    // |NFKC(s[j..k))| after appending c = s[k-1].
    std::size_t append(char32_t c) {
        char32_t d[kMaxDecomposition];
        if (any_present_) {
            const std::size_t len = nfkc_decomposition(c, d, kMaxDecomposition);
            bool blocked = len <= kMaxDecomposition;
            for (std::size_t i = 0; blocked && i < len; ++i) {
                const unsigned cc = nfkc_combining_class(d[i]);
                blocked = cc != 0 && present_[cc];
            }
            if (blocked) {
                held_.push_back(c);
                held_len_ += len;
                return frozen_ + active_.size() + held_len_;
            }
        }
        held_.push_back(c);
        nfkc_append(active_, held_);
        held_.clear();
        held_len_ = 0;
        std::size_t cut = 0;
        for (std::size_t i = active_.size(); i-- > 1;)
            if (cut_before(i)) {
                cut = i;
                break;
            }
        frozen_ += cut;
        active_.erase(0, cut);
        present_.fill(false);
        any_present_ = false;
        for (std::size_t i = active_.size(); i-- > 0;) {
            const unsigned cc = nfkc_combining_class(active_[i]);
            if (cc == 0) break;
            present_[cc] = true;
            any_present_ = true;
        }
        return frozen_ + active_.size();
    }
    // Starts a new segment, with an inert character when one is given.
    void reset(std::optional<char32_t> inert = std::nullopt) {
        active_.clear();
        if (inert) active_.push_back(*inert);
        held_.clear();
        held_len_ = frozen_ = 0;
        present_.fill(false);
        any_present_ = false;
    }

private:
    static constexpr std::size_t kMaxDecomposition = 32;  // the longest is 18

    // Whether nothing appended after the form can reach back before active_[i]:
    // a starter that decomposes to a starter first. Composition runs left to
    // right and only ever changes the last starter, and this one was not
    // absorbed by what precedes it when the form was made, nor will be now;
    // canonical order never moves a mark across it.
    bool cut_before(std::size_t i) const {
        const char32_t c = active_[i];
        if (nfkc_has_boundary_before(c)) return true;
        if (nfkc_combining_class(c) != 0) return false;
        char32_t d[kMaxDecomposition];
        const std::size_t len = nfkc_decomposition(c, d, kMaxDecomposition);
        return len <= kMaxDecomposition && nfkc_combining_class(d[0]) == 0;
    }

    std::u32string active_, held_;
    std::size_t frozen_ = 0, held_len_ = 0;
    std::array<bool, 256> present_{};
    bool any_present_ = false;
};

std::vector<std::size_t> nfkc_prefix_counts(std::u32string_view s) {
    std::vector<std::size_t> p(s.size() + 1, 0);
    std::size_t base = 0;  // P[j]
    NfkcPrefixCounter form;
    for (std::size_t k = 1; k <= s.size(); ++k) {
        char32_t c = s[k - 1];
        if (nfkc_is_inert(c)) {
            base = p[k - 1];
            form.reset(c);
            p[k] = base + 1;
            continue;
        }
        if (nfkc_has_boundary_before(c)) {
            base = p[k - 1];
            form.reset();
        }
        p[k] = base + form.append(c);
    }
    return p;
}

Aligned identity_aligned(std::u32string_view chars) {
    Aligned out;
    out.reserve(chars.size() + 8);
    for (std::size_t i = 0; i < chars.size(); ++i) out.push_back({chars[i], i, i + 1});
    return out;
}

// NFKC with every output character mapped to the input characters it came
// from, by the prefix counts: character i owns the output positions its
// prefix added; a character that added none (a mark composed into its
// predecessor) extends the ranges that ended just before it.
Aligned nfkc_aligned(std::string_view nfkc_text, std::u32string_view chars) {
    const std::size_t n = chars.size();
    std::u32string normalized = decode_utf8(nfkc_text);
    const std::size_t m = normalized.size();
    std::vector<std::size_t> p = nfkc_prefix_counts(chars);

    Aligned out;
    out.reserve(std::max(m, n) + 8);
    for (char32_t c : normalized) out.push_back({c, 0, 0});
    // Positions whose range ends at the current i; a range ends at i only if
    // it was set or extended at step i-1, so this list is all of them.
    std::vector<std::size_t> ending, next;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t a = p[i], b = p[i + 1];
        next.clear();
        if (b > a) {
            for (std::size_t q = a; q < b && q < m; ++q) {
                out[q].start = i;
                out[q].end = i + 1;
                next.push_back(q);
            }
        } else {
            for (std::size_t q : ending) {
                if (q < a && q < m && out[q].end == i) {
                    out[q].end = i + 1;
                    next.push_back(q);
                }
            }
        }
        std::swap(ending, next);
    }
    for (AlignedChar& ac : out)
        if (ac.start == ac.end) ac = {ac.c, 0, n};
    return out;
}

// Replaces each character by `map(c)` (a sequence of characters, possibly
// just c itself), every piece keeping the range of the character it replaces.
template <typename Map>
void map_aligned(Aligned& cur, Aligned& tmp, Map map) {
    tmp.clear();
    tmp.reserve(cur.size() + 8);
    for (const AlignedChar& ac : cur) map(ac, tmp);
    std::swap(cur, tmp);
}

}  // namespace

Result<AlignedText> normalize_with_alignment(std::string_view text, const NormalizeOptions& options) {
    if (is_reserved(options.space_char)) return fail(kReservedSpaceChar);
    const std::u32string chars = decode_utf8(text);
    // Compared with its NFKC form rather than quick-checked: ICU's check
    // reorders a long run of marks of alternating classes in quadratic time.
    Aligned cur = identity_aligned(chars);
    if (options.normalize_unicode)
        if (std::string nf = nfkc(text); nf != text) cur = nfkc_aligned(nf, chars);
    Aligned tmp;

    if (options.normalize_unicode_spaces)
        for (AlignedChar& ac : cur)
            if (is_folded_space(ac.c)) ac.c = U' ';

    if (options.normalize_punctuation)
        map_aligned(cur, tmp, [](const AlignedChar& ac, Aligned& out) {
            std::string_view rep = punctuation_replacement(ac.c);
            if (rep.empty()) {
                out.push_back(ac);
                return;
            }
            for (char r : rep) out.push_back({static_cast<char32_t>(r), ac.start, ac.end});
        });

    // Per character, without context: capital sigma always becomes U+03C3.
    if (options.lowercase)
        map_aligned(cur, tmp, [](const AlignedChar& ac, Aligned& out) {
            if (ac.c < 0x80) {
                out.push_back({static_cast<char32_t>(ascii_lower(static_cast<char>(ac.c))), ac.start, ac.end});
                return;
            }
            for (char32_t l : lower_char_full(ac.c)) out.push_back({l, ac.start, ac.end});
        });

    if (options.collapse_whitespaces) {
        tmp.clear();
        tmp.reserve(cur.size());
        for (std::size_t i = 0; i < cur.size();) {
            if (!is_run_space(cur[i].c)) {
                tmp.push_back(cur[i++]);
                continue;
            }
            std::size_t j = i, lo = cur[i].start, hi = cur[i].end;
            for (; j < cur.size() && is_run_space(cur[j].c); ++j) {
                lo = std::min(lo, cur[j].start);
                hi = std::max(hi, cur[j].end);
            }
            std::size_t start = cur[i].start, end = cur[j - 1].end;
            // NFKC ranges can overlap and need not ascend; never hand out an
            // empty or reversed range.
            if (end <= start) start = lo, end = hi;
            tmp.push_back({U' ', start, end});
            i = j;
        }
        std::swap(cur, tmp);
    }

    if (options.strip_whitespace) {
        auto first = std::find_if(cur.begin(), cur.end(), [](const AlignedChar& ac) { return !is_strip_char(ac.c); });
        auto last = std::find_if(cur.rbegin(), std::make_reverse_iterator(first),
                                 [](const AlignedChar& ac) { return !is_strip_char(ac.c); });
        cur.erase(last.base(), cur.end());
        cur.erase(cur.begin(), first);
    }

    const char32_t sc = options.space_char;
    AlignedText result;
    result.ranges.reserve(cur.size() + 8);
    result.text.reserve(text.size() + 8);
    auto emit = [&](char32_t c, const AlignedChar& from) {
        append_utf8(result.text, c);
        result.ranges.emplace_back(from.start, from.end);
    };
    for (const AlignedChar& ac : cur) {
        if (ac.c == kEscapeLead) {
            emit(kEscapeLead, ac);
            emit(kEscapeLead, ac);
        } else if (ac.c == sc) {
            emit(kEscapeLead, ac);
            emit(kEscapeSpace, ac);
        } else if (ac.c == U' ') {
            emit(sc, ac);
        } else {
            emit(ac.c, ac);
        }
    }
    return result;
}

void batch_normalize_into(std::string_view text, char32_t space_char, std::string& nfkc_buffer, std::string& out) {
    const std::string_view nf = !is_ascii(text) && nfkc_if_changed(text, nfkc_buffer) ? nfkc_buffer : text;
    unsigned char space[4];
    const std::size_t space_len = utf8_bytes(space_char, space);
    const auto space_bytes = std::string_view(reinterpret_cast<const char*>(space), space_len);
    out.clear();
    out.reserve(text.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(nf.data());
    for (std::size_t i = 0; i < nf.size();) {
        if (p[i] < 0x80) {
            if (p[i] == ' ') out += space_bytes;
            else out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode_at(nf, i);
        if (is_folded_space(c)) out += space_bytes;
        else out.append(nf, start, i - start);
    }
}

std::string batch_normalize(std::string_view text, char32_t space_char) {
    std::string nfkc_buffer, out;
    batch_normalize_into(text, space_char, nfkc_buffer, out);
    return out;
}

}  // namespace quillstem
