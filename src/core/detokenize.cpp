/*
 * Turns vocabulary ids back into text in three stages. detokenize looks up each id, gathers
 * consecutive byte-fallback tokens into a byte buffer, and flushes that buffer through
 * append_utf8_lossy before the next ordinary token and once at the end, so a character split over
 * several byte tokens is rebuilt before it is checked. The joined text then goes through
 * undo_metaspace, which restores spaces and resolves the U+E000 escapes. append_utf8 here only
 * builds the byte forms of the characters undo_metaspace looks for.
 */
#include "detokenize.hpp"

#include <optional>

#include "utf8.hpp"

namespace quillstem {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The byte a byte-fallback token stands for: "<0x" two uppercase hex digits
// ">", exactly as the segmenter writes them.
std::optional<unsigned char> byte_of_token(std::string_view t) noexcept {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The size test comes first so that t[3], t[4] and t[5] are in range; lowercase digits are
    // rejected, so such a token stays ordinary text. Example: "<0x4A>" gives 4 * 16 + 10 = 74.
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
    const int hi = digit(t[3]), lo = digit(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
}

// The byte count follows the code point's range; for U+E000 (below 0x10000) it writes 0xEE, 0x80,
// 0x80.
void append_utf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

void append_utf8_lossy(std::string_view bytes, std::string& out) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        // ASCII bytes are copied as they are.
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must lie in
        // (Unicode Table 3-7); later bytes are 80..BF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        // Bytes 80..C1 and F5..FF can begin no sequence, so each one costs one replacement by
        // itself.
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // The longest valid prefix: a broken sequence is replaced by one
        // U+FFFD and reading goes on at the byte that broke it.
        std::size_t k = 1;
        // The walk also stops at the end of input, so a sequence cut off at the end is replaced
        // rather than read past.
        while (k < len && i + k < n) {
            const unsigned char c = s[i + k];
            // Example: E0 80 has lo = A0, so 80 fails at k = 1, giving one replacement; reading
            // resumes at 80, which then gets its own.
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++k;
        }
        if (k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        // k is at least 1, so every round moves forward.
        i += k;
    }
}

void undo_metaspace(std::string_view text, char32_t space_char, std::string& out) {
    std::string space_bytes, lead_bytes, escape_space_bytes;
    append_utf8(space_char, space_bytes);
    append_utf8(U'\uE000', lead_bytes);
    append_utf8(U'\uE001', escape_space_bytes);
    // The output is never longer than the input: each pair or space_char it replaces turns into
    // fewer bytes.
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        // The escape pairs are tested before space_char, so an escaped space_char is not turned
        // into a space.
        if (rest.starts_with(lead_bytes)) {
            const std::string_view next = rest.substr(lead_bytes.size());
            if (next.starts_with(escape_space_bytes)) {
                out.append(space_bytes);
                i += lead_bytes.size() + escape_space_bytes.size();
                continue;
            }
            if (next.starts_with(lead_bytes)) {
                out.append(lead_bytes);
                i += 2 * lead_bytes.size();
                continue;
            }
        }
        if (rest.starts_with(space_bytes)) {
            out.push_back(' ');
            i += space_bytes.size();
            continue;
        }
        // Copy up to the next byte that could begin either sequence.
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != lead_bytes[0] && text[j] != space_bytes[0]) ++j;
        // The scan stops at any byte matching a sequence's first byte, even a false match; the
        // next round then tests the whole prefix and copies at least that byte.
        out.append(text.substr(i, j - i));
        i = j;
    }
}

Result<std::string> detokenize(std::span<const std::uint32_t> ids, const TokenIndex& index, char32_t space_char) {
    std::string joined, bytes;
    for (std::uint32_t id : ids) {
        const std::string* token = index.find(id);
        // The first unknown id fails the whole call, and no partial text is returned.
        if (token == nullptr) return fail("id " + std::to_string(id) + " is not in the vocabulary");
        if (auto b = byte_of_token(*token)) {
            bytes.push_back(static_cast<char>(*b));
            continue;
        }
        // Flushing before an ordinary token checks each byte run on its own, apart from the token
        // text around it.
        if (!bytes.empty()) {
            append_utf8_lossy(bytes, joined);
            bytes.clear();
        }
        joined.append(*token);
    }
    // A final flush covers a trailing byte run; an empty buffer appends nothing.
    append_utf8_lossy(bytes, joined);
    std::string out;
    // The metaspace pass runs on the fully joined text, so escape pairs split across tokens are
    // still found.
    undo_metaspace(joined, space_char, out);
    return out;
}

}  // namespace quillstem
