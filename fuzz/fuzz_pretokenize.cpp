// Both pre-tokenizer patterns over arbitrary text (repaired into valid
// UTF-8): the raw matches and the snapped pre-tokens must tile the text,
// the two snapped forms must agree, and every pre-token must end on an
// extended grapheme cluster boundary. find_all of the full pattern is
// compared with a plain find-all of the same pattern compiled here (find_all
// skips the e-mail alternative where it cannot match). The security gate is
// checked against its definition on the way.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encode/gate.hpp"
#include "fuzz_util.hpp"
#include "pretokenize/pattern.hpp"
#include "pretokenize/snapping.hpp"
#include "support/pretokenize_support.hpp"
#include "text/unicode.hpp"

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

// The full pattern as one compiled expression, matched without any help.
std::vector<ByteRange> plain_find_all(const std::string& text) {
    static pcre2_code* code = [] {
        std::string src = engine_pattern_text(full_pretok_regex_source());
        int err = 0;
        PCRE2_SIZE off = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), PCRE2_UTF | PCRE2_UCP, &err,
                                      &off, nullptr);
        FUZZ_CHECK(c != nullptr, "the full pattern does not compile (error %d)", err);
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
        return c;
    }();
    thread_local pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    std::vector<ByteRange> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, md, nullptr);
        if (rc < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out.emplace_back(ov[0], ov[1]);
        pos = ov[1];
    }
    return out;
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
    if (text.size() <= 4096) {  // the plain form is quadratic on some inputs
        std::vector<ByteRange> matches;
        find_all(get_full_pretok_regex(), text, matches);
        FUZZ_CHECK(matches == plain_find_all(text), "find_all differs from a plain find-all of the full pattern");
    }

    Status gate = native_security_gate(text);
    FUZZ_CHECK(gate.has_value() != gate_should_refuse(text), "the security gate %s a text it should %s",
               gate ? "accepted" : "refused", gate ? "refuse" : "accept");
    return 0;
}
