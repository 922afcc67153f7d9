// A hand-written matcher for the full pre-tokenizer pattern: the same
// leftmost-first matches as the regular-expression engine, found in one
// forward walk without backtracking machinery. The engine stays the
// reference: every character class the scanner tests is answered by the
// engine itself (once per code point, then remembered), and tests compare
// the two over random and multilingual text.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace quillstem {

// Find-all of PRETOK_FULL_REGEX: the non-overlapping matches in order, as
// byte ranges [start, end) of `text` (valid UTF-8). Since the pattern
// matches every character, the ranges tile the text. Returns whether the
// text holds a character that may extend a grapheme cluster: the answer of
// needs_grapheme_snapping, found on the way instead of in a pass of its own.
bool scan_full_pattern(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out);

}  // namespace quillstem
