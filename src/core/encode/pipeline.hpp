// Pre-tokenization (the two fixed patterns, grapheme snapping), the security
// gate and the fused per-text encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "normalize/normalizer.hpp"
#include "model/trie.hpp"

namespace quillstem {

// A compiled pre-tokenizer pattern, built once per process and shared.
class PretokPattern;
const PretokPattern& get_pretok_regex();       // PRETOK_REGEX
const PretokPattern& get_full_pretok_regex();  // PRETOK_FULL_REGEX

// The assembled pattern texts (UTF-8), as written in the common Perl-style
// syntax (metaspaces of the full pattern inserted as characters).
const std::string& pretok_regex_source();
const std::string& full_pretok_regex_source();

// The pattern text as handed to PCRE2: \u{..}, \uXXXX and \UXXXXXXXX become
// \x{..}, and \s, \d, \b are written out with the Unicode meanings the
// patterns rely on (White_Space, Nd, word boundary of Unicode \w).
std::string engine_pattern_text(std::string_view source);

// Whether matching runs on PCRE2's JIT (false: interpreter only).
bool pattern_uses_jit(const PretokPattern& pattern);

using ByteRange = std::pair<std::size_t, std::size_t>;  // [start, end) in bytes

// Find-all: non-overlapping matches in order, as byte ranges of valid UTF-8.
void find_all(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out);
// The same, always on the regular-expression engine (the reference that the
// scanner of the full pattern is tested against).
void find_all_with_engine(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out);

// The pre-filter: true when the text holds a character that can make a
// grapheme cluster of more than one character (never for pure ASCII).
bool needs_grapheme_snapping(std::string_view text) noexcept;

// Matches snapped to extended grapheme cluster boundaries.
std::vector<std::string> snapped_pretokens(std::string_view text, const PretokPattern& pattern);
// The same as byte ranges of `text` (no copies).
void snapped_pretoken_ranges(std::string_view text, const PretokPattern& pattern, std::vector<ByteRange>& out);

// Ok when the raw text may take the native path, else the rejection message.
Status native_security_gate(std::string_view text);

Result<std::vector<std::string>> encode_text_native_inner(std::string_view text, const FastPrefixTrie& trie,
                                                          bool byte_fallback, const NormalizeOptions& options);
Result<std::vector<std::uint32_t>> encode_text_native_ids_inner(std::string_view text,
                                                                const FastPrefixTrie& trie, bool byte_fallback,
                                                                const NormalizeOptions& options);

// The fixed normalization of fast_encode_text_batch: NFKC, then every
// space-like character (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F,
// U+205F, U+3000) replaced by `space_char`.
std::string batch_normalize(std::string_view text, char32_t space_char);

// Per-text pipeline of fast_encode_text_batch (`index` is the batch position).
Result<std::vector<std::uint32_t>> encode_text_batch_one(std::string_view text, std::size_t index,
                                                         const FastPrefixTrie& trie, bool byte_fallback,
                                                         char32_t space_char);

}  // namespace quillstem
