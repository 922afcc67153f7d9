// mine_ngrams against a direct count of every run of 1..L grapheme clusters
// of every chunk, with L from the decisive-character rule written out again
// here. Also compares cluster_starts (with its ASCII shortcut) with ICU's
// segmentation on every chunk.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fuzz_util.hpp"
#include "text/unicode.hpp"
#include "train/ngram_mining.hpp"

using namespace quillstem;

namespace {

// The first character in either list decides: "中a" caps the limit at 4, while "a中" keeps max_len;
// characters in neither list are passed over, and a chunk with none of them keeps max_len.
std::uint64_t expected_limit(std::string_view chunk, std::uint64_t max_len) {
    for (char32_t c : fuzz::decode(chunk)) {
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
            (c >= 0xAC00 && c <= 0xD7AF))
            return std::min<std::uint64_t>(max_len, 4);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0x24F) ||
            (c >= 0x400 && c <= 0x52F) || (c >= 0x600 && c <= 0x6FF) || (c >= 0x750 && c <= 0x77F) ||
            (c >= 0x900 && c <= 0xD7F) || (c >= 0xE00 && c <= 0xE7F) || is_numeric_category(c))
            return max_len;
    }
    return max_len;
}

// The two markers may overlap, so "<|>" counts while "<|" does not.
bool control_form(std::string_view c) { return c.size() >= 2 && c.starts_with("<|") && c.ends_with("|>"); }

std::string pick_chunk(FuzzedDataProvider& in) {
    static const char* const kPieces[] = {"a",
                                          "b",
                                          "ab",
                                          "e\xCC\x81",
                                          "\xCC\x81",
                                          "\xE4\xB8\xAD",
                                          "\xE6\x96\x87",
                                          "\xE2\x96\x81",
                                          " ",
                                          "<|",
                                          "|>",
                                          "\r\n",
                                          "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5",
                                          "1",
                                          "\xD9\xA3",
                                          "x\xE2\x80\x8D"};
    std::string out;
    // Half the chunks join 0 to 8 listed pieces, so an empty chunk is possible; the rest are up to
    // 24 random bytes repaired into UTF-8.
    if (in.ConsumeBool()) {
        std::size_t parts = in.ConsumeIntegralInRange<std::size_t>(0, 8);
        for (std::size_t k = 0; k < parts; ++k)
            out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    } else {
        out = fuzz::repair_utf8(in.ConsumeRandomLengthString(24));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // When the first draw is 9 the limit is the largest uint64; otherwise it is 0 to 8, and 0
    // yields no candidates at all.
    std::uint64_t max_len =
        in.ConsumeIntegralInRange<int>(0, 9) == 9 ? ~std::uint64_t{0} : in.ConsumeIntegralInRange<std::uint64_t>(0, 8);
    std::vector<std::string> storage;
    std::size_t nchunks = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t k = 0; k < nchunks; ++k) storage.push_back(pick_chunk(in));
    std::vector<std::pair<std::string_view, std::uint64_t>> chunks;
    for (const std::string& s : storage) {
        // Counts are either small or anywhere in the uint64 range, so the sums in want may wrap
        // and got must agree modulo 2^64.
        std::uint64_t count =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 5) : in.ConsumeIntegral<std::uint64_t>();
        chunks.emplace_back(s, count);
    }
    // A string is special when the draw is 0; every copy of that text is then skipped below.
    std::unordered_set<std::string_view> specials;
    for (const std::string& s : storage)
        if (in.ConsumeIntegralInRange<int>(0, 5) == 0) specials.insert(s);

    // The expected result: later duplicates replace earlier ones.
    std::map<std::string, std::uint64_t> last;
    for (auto [c, n] : chunks) last[std::string(c)] = n;
    std::map<std::string, std::uint64_t> want;
    for (const auto& [chunk, count] : last) {
        std::vector<std::size_t> icu;
        grapheme_starts(chunk, icu);
        std::vector<std::size_t> ours;
        cluster_starts(chunk, ours);
        FUZZ_CHECK(icu == ours, "cluster_starts disagrees with ICU on a chunk of %zu bytes", chunk.size());
        FUZZ_CHECK(chunk_length_limit(chunk, max_len) == expected_limit(chunk, max_len), "wrong length limit");
        FUZZ_CHECK(is_control_token_form(chunk) == control_form(chunk), "wrong control-token test");
        // Skipped chunks still went through the segmentation, limit and control-form checks above.
        if (specials.count(chunk) || control_form(chunk)) continue;
        // Appending the chunk length makes icu[i + n] the end of cluster i + n - 1, and g is the
        // number of clusters.
        icu.push_back(chunk.size());
        std::size_t g = icu.size() - 1;
        std::uint64_t limit = expected_limit(chunk, max_len);
        for (std::size_t i = 0; i < g; ++i) {
            std::size_t pos = icu[i];
            // Only the first character of a cluster is tested, so a run never starts on a cluster
            // that begins with a mark but may contain one; "ab" with a limit of 2 gives "a", "ab"
            // and "b", each credited with the chunk's count.
            char32_t first = fuzz::decode(std::string_view(chunk).substr(pos, fuzz::valid_seq_len(chunk, pos)))[0];
            if (is_mark(first)) continue;
            for (std::size_t n = 1; n <= limit && i + n <= g; ++n)
                want[chunk.substr(icu[i], icu[i + n] - icu[i])] += count;
        }
    }

    CandidateCounts got = mine_ngrams(chunks, max_len, specials);
    // Equal sizes, together with every key of got being found in want with the same count, show
    // the two sets match; find() is cross-checked on each key as well.
    FUZZ_CHECK(got.size() == want.size(), "%zu candidates, expected %zu", got.size(), want.size());
    got.for_each([&](std::string_view key, std::uint64_t n) {
        auto it = want.find(std::string(key));
        FUZZ_CHECK(it != want.end(), "unexpected candidate of %zu bytes", key.size());
        FUZZ_CHECK(it->second == n, "candidate counted %llu, expected %llu", static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(it->second));
        const std::uint64_t* f = got.find(key);
        FUZZ_CHECK(f != nullptr && *f == n, "find() disagrees with for_each()");
    });
    return 0;
}
