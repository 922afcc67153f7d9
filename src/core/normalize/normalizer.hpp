// Text normalization: NFKC, space and punctuation folding, lowercasing,
// collapsing, stripping, and metaspace substitution with its escape.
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

}  // namespace quillstem
