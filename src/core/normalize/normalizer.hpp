// Normalization: the first stage of every encoder. This folder owns the text transformations that run before
// pre-tokenization: NFKC, space and punctuation folding, lowercasing, collapsing, stripping, and metaspace
// substitution with its escape (with an alignment form that maps every output character back to the input),
// and the fixed normalization of the plain batch encoder. It may call text/ (UTF-8 and ICU), nothing above.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quillstem {

constexpr char32_t kMetaspace = U'\u2581';
constexpr char32_t kEscapeLead = U'\uE000';
constexpr char32_t kEscapeSpace = U'\uE001';

// Unicode spaces other than U+0020 that space folding turns into U+0020; line breaks and tabs are not among
// them.
constexpr bool is_folded_space(char32_t c) noexcept {
    return c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct NormalizeOptions {
    char32_t space_char = kMetaspace;
    bool normalize_unicode = true;
    bool normalize_unicode_spaces = true;
    bool normalize_punctuation = false;
    bool lowercase = false;
    bool collapse_whitespaces = false;
    bool strip_whitespace = false;
};

// The fixed options of the tokenizer object, the diagnostics and the flat
// interface (with their own space character where they have one).
inline NormalizeOptions default_normalize_options(char32_t space_char = kMetaspace) {
    NormalizeOptions o;
    o.space_char = space_char;
    return o;
}

// `text` is valid UTF-8. The only error: a reserved space_char.
Result<std::string> normalize_inner(std::string_view text, const NormalizeOptions& options);
// The same, written over `out` (which must not hold `text`), so that a
// caller normalizing many texts can keep one buffer.
Status normalize_into(std::string_view text, const NormalizeOptions& options, std::string& out);

// Normalization with alignment: the text plus one half-open source range
// (in scalar values of the input) per character of the result.
struct AlignedText {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
};
Result<AlignedText> normalize_with_alignment(std::string_view text, const NormalizeOptions& options);

// The fixed normalization of fast_encode_text_batch: NFKC, then U+0020 and every folded space (U+00A0, U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000) replaced by `space_char`; nothing is escaped.
std::string batch_normalize(std::string_view text, char32_t space_char);
// The same, written over `out`, with `nfkc_buffer` for the NFKC form (both kept by the caller).
void batch_normalize_into(std::string_view text, char32_t space_char, std::string& nfkc_buffer, std::string& out);

}  // namespace quillstem
