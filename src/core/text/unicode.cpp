#include "text/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "text/bmp_bits.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

const icu::Normalizer2& nfkc_instance() {
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("ICU NFKC normalizer is unavailable");
        return n;
    }();
    return *instance;
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU case map is unavailable");
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(m);
    }();
    return map.get();
}

icu::BreakIterator& grapheme_iterator() {
    // One prototype per process, one clone per thread: break iterators are
    // not thread-safe, cloning is far cheaper than creating.
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) throw std::runtime_error("ICU grapheme iterator is unavailable");
        return it;
    }();
    thread_local std::unique_ptr<icu::BreakIterator> local(prototype->clone());
    return *local;
}

// ICU measures texts in 32-bit lengths. Longer texts go through in pieces of
// at most this many bytes, cut only where the operation cannot look across
// the cut, so the result is the same as for the whole text.
std::size_t g_piece_limit = std::size_t{1} << 30;

bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// End of the piece that starts at `from`: the text end if it is close
// enough, else the last offset within the limit where `can_cut` holds.
template <class CanCut>
std::size_t piece_end(std::string_view text, std::size_t from, CanCut can_cut) {
    if (text.size() - from <= g_piece_limit) return text.size();
    for (std::size_t p = from + g_piece_limit; p > from; --p) {
        if (!is_continuation(text[p]) && can_cut(p)) return p;
    }
    throw std::length_error("text too long for ICU: no place to split it within 1 GiB");
}

bool nfkc_cut(std::string_view text, std::size_t p) {
    std::size_t q = p;
    return nfkc_instance().hasBoundaryBefore(static_cast<UChar32>(decode_at(text, q)));
}

// An ASCII character that is neither cased nor case-ignorable ends the
// context of the final-sigma rule on both sides.
bool lower_cut(std::string_view text, std::size_t p) {
    auto c = static_cast<unsigned char>(text[p]);
    if (c >= 0x80) return false;
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return !letter && c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
}

// Between two ASCII characters other than CR LF there is always a grapheme
// cluster boundary, and always after a control character or before one.
bool grapheme_cut(std::string_view text, std::size_t p) {
    auto a = static_cast<unsigned char>(text[p - 1]);
    auto b = static_cast<unsigned char>(text[p]);
    if (a == '\r' && b == '\n') return false;
    return (a < 0x80 && b < 0x80) || a < 0x20 || a == 0x7F || b < 0x20 || b == 0x7F;
}

void grapheme_starts_piece(std::string_view text, std::size_t base, std::vector<std::size_t>& out) {
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not open text");
    icu::BreakIterator& it = grapheme_iterator();
    it.setText(&ut, status);
    if (U_FAILURE(status)) {
        utext_close(&ut);
        throw std::runtime_error("ICU grapheme iteration failed");
    }
    // Offsets reported for a UTF-8 UText are byte offsets.
    for (int32_t p = it.first(); p != icu::BreakIterator::DONE; p = it.next()) {
        if (static_cast<std::size_t>(p) >= text.size()) break;
        out.push_back(base + static_cast<std::size_t>(p));
    }
    utext_close(&ut);
}

void lower_piece_append(std::string_view text, std::string& out) {
    const std::size_t base = out.size();
    // Lowercasing may grow a text (U+0130 -> 2 characters, 2 -> 3 bytes).
    std::size_t room = text.size() + text.size() / 2 + 16;
    for (;;) {
        out.resize(base + room);
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base, static_cast<int32_t>(room), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            room = static_cast<std::size_t>(n);
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("ICU lowercasing failed");
        out.resize(base + static_cast<std::size_t>(n));
        return;
    }
}

}  // namespace

void set_icu_piece_limit(std::size_t bytes) { g_piece_limit = bytes < 16 ? 16 : bytes; }

bool is_nfkc(std::string_view text) {
    if (is_ascii(text)) return true;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = piece_end(text, from, [&](std::size_t p) { return nfkc_cut(text, p); });
        UErrorCode status = U_ZERO_ERROR;
        UBool ok = nfkc_instance().isNormalizedUTF8(
            icu::StringPiece(text.data() + from, static_cast<int32_t>(to - from)), status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC quick check failed");
        if (!ok) return false;
        from = to;
    }
    return true;
}

namespace {

// ICU puts the marks of a run in canonical order by insertion, which costs
// the square of a long run whose classes alternate. The full decomposition
// with each run of non-starters sorted (stably, by class) is that canonical
// order: canonically the same text, with the same NFKC form, which ICU then
// makes in one pass. For runs longer than this many characters only.
constexpr std::size_t kOrderRunsFrom = 256;

std::u32string ordered_decomposition(std::u32string_view chars) {
    const icu::Normalizer2& nf = nfkc_instance();
    std::u32string d;
    d.reserve(chars.size() + chars.size() / 4);
    icu::UnicodeString m;
    for (char32_t c : chars) {
        if (!nf.getDecomposition(static_cast<UChar32>(c), m)) {
            d.push_back(c);
            continue;
        }
        for (int32_t i = 0; i < m.length(); i += U16_LENGTH(m.char32At(i)))
            d.push_back(static_cast<char32_t>(m.char32At(i)));
    }
    std::vector<std::pair<std::uint8_t, char32_t>> run;
    for (std::size_t i = 0; i < d.size();) {
        if (nf.getCombiningClass(static_cast<UChar32>(d[i])) == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        run.clear();
        for (; j < d.size(); ++j) {
            const auto cc = static_cast<std::uint8_t>(nf.getCombiningClass(static_cast<UChar32>(d[j])));
            if (cc == 0) break;
            run.emplace_back(cc, d[j]);
        }
        std::stable_sort(run.begin(), run.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t k = i; k < j; ++k) d[k] = run[k - i].second;
        i = j;
    }
    return d;
}

// Appends the NFKC form of `text`, in pieces ICU can take.
void nfkc_append(std::string_view text, std::string& out) {
    icu::StringByteSink<std::string> sink(&out);
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = piece_end(text, from, [&](std::size_t p) { return nfkc_cut(text, p); });
        UErrorCode status = U_ZERO_ERROR;
        nfkc_instance().normalizeUTF8(0, icu::StringPiece(text.data() + from, static_cast<int32_t>(to - from)), sink,
                                      nullptr, status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC normalization failed");
        from = to;
    }
}

const BmpBits<nfkc_plain_starter>& plain_starters() {
    static const BmpBits<nfkc_plain_starter> bits;
    // The scan below steps over ASCII without looking it up.
    static const bool ascii_checked = [] {
        for (char32_t c = 0; c < 0x80; ++c)
            if (!nfkc_plain_starter(c)) throw std::logic_error("ICU NFKC data: ASCII that is not a plain starter");
        return true;
    }();
    (void)ascii_checked;
    return bits;
}

// What the quick check asks of a character that is not a plain starter,
// and its NFKC form on its own (what a run of just this character becomes).
struct QuickCheckChar {
    bool boundary_before;
    std::uint8_t cc;
    bool quick_yes;
    std::string alone;
};

QuickCheckChar quick_check_char(char32_t c) {
    const auto uc = static_cast<UChar32>(c);
    const icu::Normalizer2& nf = nfkc_instance();
    QuickCheckChar q{static_cast<bool>(nf.hasBoundaryBefore(uc)),
                     nf.getCombiningClass(uc),
                     u_getIntPropertyValue(uc, UCHAR_NFKC_QUICK_CHECK) == UNORM_YES,
                     {}};
    std::string one;
    append_utf8(one, c);
    nfkc_append(one, q.alone);
    return q;
}

// Remembered per thread: the same few such characters (no-break spaces,
// full-width punctuation, combining marks) come back text after text. The
// table stops growing at a size that holds every common one.
constexpr std::size_t kQuickCheckMemoMax = 4096;

const QuickCheckChar& remembered_quick_check(char32_t c) {
    struct Memo {
        std::unordered_map<char32_t, QuickCheckChar> known;
        QuickCheckChar spare;
    };
    thread_local std::unique_ptr<Memo> memo = std::make_unique<Memo>();  // heap: keeps the TLS block small
    if (auto it = memo->known.find(c); it != memo->known.end()) return it->second;
    if (memo->known.size() >= kQuickCheckMemoMax) return memo->spare = quick_check_char(c);
    return memo->known.emplace(c, quick_check_char(c)).first->second;
}

}  // namespace

// The text is cut before every character with an NFKC boundary before it;
// the NFKC form of the text is that of each piece, concatenated. A piece
// whose characters all pass the quick check (YES, combining classes in
// canonical order) is already normalized and is copied; runs of the others
// go to ICU, but for runs of a single character, whose form is remembered.
bool nfkc_if_changed(std::string_view text, std::string& out) {
    const BmpBits<nfkc_plain_starter>& plain = plain_starters();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    std::size_t piece = 0;      // start of the current piece
    bool piece_ok = true;       // the current piece passes the quick check so far
    std::uint8_t last_cc = 0;   // combining class of its last character
    std::size_t dirty = kNone;  // start of the pending run of failed pieces
    std::size_t copied = 0;     // the input before this is accounted for in `out`
    bool changed = false;

    auto flush = [&](std::size_t end) {  // normalizes the run [dirty, end)
        if (!changed) {
            out.clear();
            out.reserve(n + n / 4 + 8);
            changed = true;
        }
        out.append(text.data() + copied, dirty - copied);
        if (end - dirty == utf8_seq_len(s[dirty])) {
            std::size_t p = dirty;
            out.append(remembered_quick_check(decode_at(text, p)).alone);
        } else if (end - dirty > kOrderRunsFrom) {
            std::string ordered;
            for (char32_t c : ordered_decomposition(decode_utf8(text.substr(dirty, end - dirty))))
                append_utf8(ordered, c);
            nfkc_append(ordered, out);
        } else {
            nfkc_append(text.substr(dirty, end - dirty), out);
        }
        copied = end;
        dirty = kNone;
    };
    auto new_piece = [&](std::size_t at) {
        if (!piece_ok) {
            if (dirty == kNone) dirty = piece;
        } else if (dirty != kNone) {
            flush(piece);
        }
        piece = at;
        piece_ok = true;
        last_cc = 0;
    };

    auto is_plain = [&](char32_t c) { return c < 0x10000 ? plain.test(c) : nfkc_plain_starter(c); };
    for (std::size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            // Every ASCII character is a plain starter: a piece of its own.
            new_piece(i);
            if (dirty != kNone) flush(i);
            i = ascii_run_end(text, i + 1);
            piece = i - 1;
            continue;
        }
        const std::size_t start = i;
        const char32_t c = decode_at(text, i);
        if (is_plain(c)) {
            new_piece(start);
            if (dirty == kNone) {
                // More plain starters are pieces that pass, with nothing
                // pending before them: only the current piece moves on.
                // Two- and three-byte characters are looked up by the block
                // their bytes name, and decoded only in a block that mixes
                // plain starters with others; a four-byte one ends this loop
                // and takes the general path.
                std::size_t last = start;
                while (i < n) {
                    const unsigned char b = s[i];
                    std::size_t block, len;
                    if (b < 0xE0) {
                        if (b < 0x80) break;
                        block = b & 0x1F;
                        len = 2;
                    } else if (b < 0xF0) {
                        block = (std::size_t{b} & 0x0F) << 6 | (s[i + 1] & 0x3F);
                        len = 3;
                    } else {
                        break;
                    }
                    if (!plain.all_in_block(block) &&
                        !plain.test(static_cast<char32_t>(block << 6 | (s[i + len - 1] & 0x3F))))
                        break;
                    last = i;
                    i += len;
                }
                piece = last;
            }
        } else {
            // Copied out: new_piece() may look up another character.
            const QuickCheckChar& q = remembered_quick_check(c);
            const bool boundary = q.boundary_before, yes = q.quick_yes;
            const std::uint8_t cc = q.cc;
            if (boundary) new_piece(start);
            if (!yes || (cc != 0 && cc < last_cc)) piece_ok = false;
            last_cc = cc;
        }
    }
    new_piece(n);
    if (dirty != kNone) flush(n);
    if (changed) out.append(text.data() + copied, n - copied);
    return changed;
}

std::string nfkc(std::string_view text) {
    std::string out;
    if (!nfkc_if_changed(text, out)) out.assign(text);
    return out;
}

std::string lower_full(std::string_view text) {
    std::string out;
    lower_full_append(text, out);
    return out;
}

std::u32string lower_char_full(char32_t c) {
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU lowercasing failed");
    std::u32string out;
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(dst, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

bool is_mark(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_numeric_category(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_grapheme_extend(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND); }

bool is_printable(char32_t c) {
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

void grapheme_starts(std::string_view text, std::vector<std::size_t>& out) {
    out.clear();
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = piece_end(text, from, [&](std::size_t p) { return grapheme_cut(text, p); });
        grapheme_starts_piece(text.substr(from, to - from), from, out);
        from = to;
    }
}

std::string quote_token(std::string_view token) {
    std::string out;
    out.reserve(token.size() + 2);
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < token.size()) {
        char32_t c = decode_at(token, pos);
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (is_grapheme_extend(c) || !is_printable(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out.push_back('"');
    return out;
}

std::string token_without_id_message(std::string_view prefix, std::string_view token) {
    std::string out(prefix);
    out += "decoded token ";
    out += quote_token(token);
    out += " has no integer ID";
    return out;
}

void lower_full_append(std::string_view text, std::string& out) {
    for (std::size_t from = 0; from < text.size();) {
        std::size_t to = piece_end(text, from, [&](std::size_t p) { return lower_cut(text, p); });
        lower_piece_append(text.substr(from, to - from), out);
        from = to;
    }
}

bool is_case_ignorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }

bool nfkc_has_boundary_before(char32_t c) { return nfkc_instance().hasBoundaryBefore(static_cast<UChar32>(c)); }

bool nfkc_is_inert(char32_t c) { return nfkc_instance().isInert(static_cast<UChar32>(c)); }

bool nfkc_plain_starter(char32_t c) {
    const auto uc = static_cast<UChar32>(c);
    const icu::Normalizer2& nf = nfkc_instance();
    return nf.hasBoundaryBefore(uc) && nf.getCombiningClass(uc) == 0 &&
           u_getIntPropertyValue(uc, UCHAR_NFKC_QUICK_CHECK) == UNORM_YES;
}

std::size_t nfkc_append_char(std::u32string& form, char32_t c) {
    struct Strings {
        icu::UnicodeString src, dst;
    };
    thread_local std::unique_ptr<Strings> strings = std::make_unique<Strings>();  // heap: keeps the TLS block small
    icu::UnicodeString& src = strings->src;
    icu::UnicodeString& dst = strings->dst;
    src.remove();
    for (char32_t f : form) src.append(static_cast<UChar32>(f));
    src.append(static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    nfkc_instance().normalize(src, dst, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC normalization failed");
    form.clear();
    for (int32_t i = 0; i < dst.length();) {
        UChar32 cp = dst.char32At(i);
        form.push_back(static_cast<char32_t>(cp));
        i += U16_LENGTH(cp);
    }
    return form.size();
}

void nfkc_append(std::u32string& form, std::u32string_view more) {
    if (more.empty()) return;
    form.append(more);
    if (form.size() > kOrderRunsFrom) form = ordered_decomposition(form);
    const char32_t last = form.back();
    form.pop_back();
    nfkc_append_char(form, last);
}

unsigned nfkc_combining_class(char32_t c) { return nfkc_instance().getCombiningClass(static_cast<UChar32>(c)); }

std::size_t nfkc_decomposition(char32_t c, char32_t* out, std::size_t room) {
    icu::UnicodeString d;
    if (!nfkc_instance().getDecomposition(static_cast<UChar32>(c), d)) {
        out[0] = c;
        return 1;
    }
    std::size_t n = 0;
    for (int32_t i = 0; i < d.length(); i += U16_LENGTH(d.char32At(i))) {
        if (n == room) return room + 1;
        out[n++] = static_cast<char32_t>(d.char32At(i));
    }
    return n;
}

bool is_grapheme_prepend(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_PREPEND;
}

bool may_extend_cluster(char32_t c) {
    switch (c) {
        case 0x0D4E:
        case 0x0E33:
        case 0x0EB3:
        case 0x200C:
        case 0x200D:
        case 0xFF9E:
        case 0xFF9F:
        case 0x1193F:
        case 0x11941:
        case 0x11D46:
        case 0x111C2:
        case 0x111C3: return true;
        default: break;
    }
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97C) || (c >= 0xD7B0 && c <= 0xD7FB) ||
        (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0x11A84 && c <= 0x11A89) ||
        (c >= 0xE0000 && c <= 0xE007F))
        return true;
    if (is_mark_format_or_unassigned(c)) return true;
    // Prepended letters outside the list above (U+11A3A, and U+11F02 since
    // Unicode 15) join the next character as well: ask the grapheme tables,
    // so that the quick path never cuts a cluster they would keep whole.
    // Below U+10000 every such letter is listed or of category Cf.
    return c >= 0x10000 && is_grapheme_prepend(c);
}

bool is_mark_format_or_unassigned(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED: return true;
        default: return false;
    }
}

}  // namespace quillstem
