// Pattern matches snapped to extended grapheme cluster boundaries (see snapping.cpp for why and how).
#pragma once

#include <string_view>
#include <vector>

#include "pretokenize/pattern.hpp"

namespace quillstem {

// The pre-filter: true when the text holds a character that can make a grapheme cluster of more than one
// character (never for pure ASCII).
bool needs_grapheme_snapping(std::string_view text) noexcept;

// The matches of the pattern, snapped to cluster boundaries, as byte ranges of `text` (no copies).
void snapped_pretoken_ranges(std::string_view text, PatternKind kind, std::vector<ByteRange>& out);
inline void snapped_pretoken_ranges(std::string_view text, const PretokPattern& pattern, std::vector<ByteRange>& out) {
    snapped_pretoken_ranges(text, pattern.kind(), out);
}

}  // namespace quillstem
