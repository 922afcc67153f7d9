// Pre-tokenizer helpers that only tests and fuzzers need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pretokenize/pattern.hpp"
#include "pretokenize/snapping.hpp"

namespace quillstem {

// Whether matching runs on PCRE2's JIT (false: interpreter only).
inline bool pattern_uses_jit(const PretokPattern& pattern) { return pattern.uses_jit(); }

// The snapped pre-tokens as strings (copies of the ranges snapped_pretoken_ranges gives).
inline std::vector<std::string> snapped_pretokens(std::string_view text, const PretokPattern& pattern) {
    std::vector<ByteRange> ranges;
    snapped_pretoken_ranges(text, pattern, ranges);
    std::vector<std::string> out;
    out.reserve(ranges.size());
    for (auto [s, e] : ranges) out.emplace_back(text.substr(s, e - s));
    return out;
}

}  // namespace quillstem
