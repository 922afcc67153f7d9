// The hand-written scanner of the full pre-tokenizer pattern against the
// regular-expression engine over arbitrary text (repaired into valid UTF-8):
// both must find exactly the same matches. The input is taken twice, once as
// it is and once with every space turned into the metaspace, as normalized
// text has it. The scanner's answer to the grapheme pre-filter must be the
// pre-filter's own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "pretokenize/pattern.hpp"
#include "pretokenize/scanner.hpp"
#include "pretokenize/snapping.hpp"

using namespace quillstem;

namespace {

void check_same(const std::string& text) {
    std::vector<ByteRange> fast, engine;
    const bool extends = scan_full_pattern(text, fast);
    FUZZ_CHECK(extends == needs_grapheme_snapping(text), "scanner says a cluster extender is %s, the pre-filter not",
               extends ? "there" : "absent");
    find_all_with_engine(get_full_pretok_regex(), text, engine);
    fuzz::check_tiling(text, fast, "scanner");
    std::size_t k = 0;
    while (k < fast.size() && k < engine.size() && fast[k] == engine[k]) ++k;
    FUZZ_CHECK(fast == engine, "match %zu differs: scanner [%zu, %zu), engine [%zu, %zu)", k,
               k < fast.size() ? fast[k].first : 0, k < fast.size() ? fast[k].second : 0,
               k < engine.size() ? engine[k].first : 0, k < engine.size() ? engine[k].second : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = fuzz::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    check_same(text);
    std::string metaspaced;
    metaspaced.reserve(text.size() * 3);
    for (char c : text) {
        if (c == ' ') metaspaced += "\xE2\x96\x81";
        else metaspaced += c;
    }
    check_same(metaspaced);
    return 0;
}
