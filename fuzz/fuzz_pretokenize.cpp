// Both pre-tokenizer patterns over arbitrary text (repaired into valid
// UTF-8): the raw matches and the snapped pre-tokens must tile the text,
// the two snapped forms must agree, and every pre-token must end on an
// extended grapheme cluster boundary. The security gate is checked against
// its definition on the way.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "pipeline.hpp"
#include "unicode.hpp"

using namespace quillstem;

namespace {

void check_pattern(const std::string& text, const PretokPattern& pattern, const char* name,
                   const std::vector<std::size_t>& boundaries) {
    std::vector<ByteRange> matches;
    find_all(pattern, text, matches);
    fuzz::check_tiling(text, matches, name);

    std::vector<ByteRange> ranges;
    snapped_pretoken_ranges(text, pattern, ranges);
    fuzz::check_tiling(text, ranges, name);
    std::vector<std::string> pieces = snapped_pretokens(text, pattern);
    FUZZ_CHECK(pieces.size() == ranges.size(), "%s: %zu pieces but %zu ranges", name, pieces.size(), ranges.size());
    for (std::size_t k = 0; k < pieces.size(); ++k)
        FUZZ_CHECK(pieces[k] == std::string_view(text).substr(ranges[k].first, ranges[k].second - ranges[k].first),
                   "%s: piece %zu differs from its range", name, k);
    // Snapping only glues matches together: every piece boundary is a match
    // boundary, and a cluster boundary.
    std::size_t m = 0;
    for (auto [s, e] : ranges) {
        while (m < matches.size() && matches[m].second < e) ++m;
        FUZZ_CHECK(m < matches.size() && matches[m].second == e, "%s: piece end %zu is no match end", name, e);
        FUZZ_CHECK(std::binary_search(boundaries.begin(), boundaries.end(), e),
                   "%s: piece end %zu falls inside a grapheme cluster", name, e);
    }
}

bool gate_should_refuse(const std::string& text) {
    if (text.find("\xEE\x80\x80") != std::string::npos || text.find("\xEE\x80\x81") != std::string::npos) return true;
    return nfkc(text).find("<|") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::size_t> boundaries;
    grapheme_starts(text, boundaries);
    boundaries.push_back(text.size());
    check_pattern(text, get_full_pretok_regex(), "PRETOK_FULL_REGEX", boundaries);
    check_pattern(text, get_pretok_regex(), "PRETOK_REGEX", boundaries);

    Status gate = native_security_gate(text);
    FUZZ_CHECK(gate.has_value() != gate_should_refuse(text), "the security gate %s a text it should %s",
               gate ? "accepted" : "refused", gate ? "refuse" : "accept");
    return 0;
}
