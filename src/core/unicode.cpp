/*
 * Wraps ICU for the Unicode work the rest of the code needs: NFKC checks and normalization, full
 * lowercasing of UTF-8 text and of single characters, category and property tests,
 * grapheme-cluster starts, and quoting tokens for display. Three hidden accessors hold the ICU
 * objects: one NFKC normalizer per process, and one case map and one grapheme break iterator per
 * thread, so threads never share a mutable ICU object. Each accessor builds its object on first
 * use. Any ICU failure, in an accessor or in a call, becomes a std::runtime_error.
 */
#include "unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "utf8.hpp"

namespace quillstem {

namespace {

const icu::Normalizer2& nfkc_instance() {
    // A function-local static is initialized once, even with concurrent callers; if the lambda
    // throws, initialization is tried again on the next call. The normalizer belongs to ICU and is
    // never deleted here.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
        if (U_FAILURE(status) || n == nullptr)
            throw std::runtime_error("ICU NFKC normalizer is unavailable");
        return n;
    }();
    return *instance;
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
    // One case map per thread, closed through CaseMapDeleter when the thread ends; a failure to
    // open it throws on this thread's first lowercasing call.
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
    // The clone keeps the text last set on it between calls, so every user must call setText
    // before iterating.
    thread_local std::unique_ptr<icu::BreakIterator> local(prototype->clone());
    return *local;
}

}  // namespace

bool is_nfkc(std::string_view text) {
    // ASCII text is already NFKC, so ICU is not consulted for it.
    if (is_ascii(text)) return true;
    UErrorCode status = U_ZERO_ERROR;
    UBool ok = nfkc_instance().isNormalizedUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC quick check failed");
    return ok;
}

// Clearing first means out ends up holding only this call's result, whichever path is taken.
void nfkc_into(std::string_view text, std::string& out) {
    out.clear();
    if (is_nfkc(text)) {
        out.assign(text);
        return;
    }
    // Headroom of a quarter plus 8 bytes for text that NFKC expands, e.g. 100 input bytes reserve
    // 133; StringByteSink appends and grows out as needed beyond that.
    out.reserve(text.size() + text.size() / 4 + 8);
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    nfkc_instance().normalizeUTF8(
        0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC normalization failed");
}

std::string nfkc(std::string_view text) {
    std::string out;
    nfkc_into(text, out);
    return out;
}

// Starts with a buffer of one and a half times the input plus 16 bytes (10 bytes give 31). On
// U_BUFFER_OVERFLOW_ERROR, n is the exact length needed, so the buffer is resized to n and the
// second pass fits. The final resize trims the unused tail. Empty text returns empty without
// calling ICU.
std::string lower_full(std::string_view text) {
    std::string out;
    if (text.empty()) return out;
    // Lowercasing may grow a text (U+0130 -> 2 characters, 2 -> 3 bytes).
    out.resize(text.size() + text.size() / 2 + 16);
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(),
                                         static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status)) throw std::runtime_error("ICU lowercasing failed");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
}

// Round-trips through UTF-16: c becomes one or two units in src, ICU lowercases it with full
// mappings into dst, and dst is decoded back to code points, so U+0130 yields U+0069 U+0307.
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

// Returns ICU's UCharCategory value, narrowed to int8_t.
std::int8_t general_category(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

bool is_mark(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

bool is_numeric_category(char32_t c) {
    auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_grapheme_extend(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// The plain space is printable, but every other space separator, line or paragraph separator,
// control, format, surrogate, private-use and unassigned code point is not.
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
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Fills out with the byte offset at which each grapheme cluster starts; empty text gives an empty
// list. The first offset is 0. The last boundary equals text.size() and is dropped by the break.
// E.g. "e" followed by U+0301 then "x" is 4 bytes and gives [0, 3]. The UText is closed on every
// path, including a setText failure.
void grapheme_starts(std::string_view text, std::vector<std::size_t>& out) {
    out.clear();
    if (text.empty()) return;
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
        out.push_back(static_cast<std::size_t>(p));
    }
    utext_close(&ut);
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

// Like lower_full but appends, keeping out's existing bytes before base. room counts only the
// space for the lowered text. On overflow, n is that text's exact length, so out grows to base + n
// for the retry. The final resize drops unused room. Empty text leaves out untouched.
void lower_full_append(std::string_view text, std::string& out) {
    if (text.empty()) return;
    const std::size_t base = out.size();
    // Lowercasing may grow a text (U+0130 -> 2 characters, 2 -> 3 bytes).
    std::size_t room = text.size() + text.size() / 2 + 16;
    for (;;) {
        out.resize(base + room);
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data() + base,
                                         static_cast<int32_t>(room), text.data(),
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

bool is_case_ignorable(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// True when NFKC normalization can start afresh at c, independent of what precedes it.
bool nfkc_has_boundary_before(char32_t c) {
    return nfkc_instance().hasBoundaryBefore(static_cast<UChar32>(c));
}

// True when c is unchanged by NFKC and never interacts with a neighbour.
bool nfkc_is_inert(char32_t c) { return nfkc_instance().isInert(static_cast<UChar32>(c)); }

// Counts the code points in the NFKC form of chars. The thread-local buffers are reused across
// calls to avoid allocating each time; remove() empties src first. countChar32 counts code points,
// not UTF-16 units.
std::size_t nfkc_char_count(std::u32string_view chars) {
    thread_local icu::UnicodeString src, dst;
    src.remove();
    for (char32_t c : chars) src.append(static_cast<UChar32>(c));
    UErrorCode status = U_ZERO_ERROR;
    nfkc_instance().normalize(src, dst, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU NFKC normalization failed");
    return static_cast<std::size_t>(dst.countChar32());
}

// True for nonspacing, spacing-combining and enclosing marks, format characters, and unassigned
// code points.
bool is_mark_format_or_unassigned(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_NON_SPACING_MARK:
        case U_COMBINING_SPACING_MARK:
        case U_ENCLOSING_MARK:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

}  // namespace quillstem
