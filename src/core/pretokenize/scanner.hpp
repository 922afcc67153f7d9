// A hand-written matcher for the full pre-tokenizer pattern: the same leftmost-first matches as the
// regular-expression engine, found in one forward walk without backtracking machinery.
//
// Why it is built this way: the full pattern has thirteen alternatives, and an engine tries them in turn at
// every match start, while in ordinary text the first byte of a match almost always settles which one wins
// (a letter starts a word, a space a whitespace run). The scanner looks at that byte first, through tables
// built once, and falls back to trying the alternatives in the pattern's order only where the byte does not
// settle it. The engine stays the reference: every character class the scanner tests is answered by the
// engine itself (once per code point, then remembered), the class texts are checked to be pieces of the
// pattern's own text, and tests and a fuzzer compare the two over random and multilingual text. On the way
// the walk sees every character's classes, so it also answers the snapping pre-filter.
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
