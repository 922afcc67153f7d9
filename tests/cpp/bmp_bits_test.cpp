// The per-code-point property tables answer exactly what their predicates
// answer, bit by bit and block by block, whichever question fills a block.
#include <gtest/gtest.h>

#include <memory>

#include "text/bmp_bits.hpp"
#include "text/unicode.hpp"

using namespace quillstem;

namespace {

// Blocks that are all set, all clear, and mixed, including a mixed one with
// only its last code point clear.
bool synthetic(char32_t c) {
    const char32_t block = c >> 6;
    switch (block % 4) {
        case 0: return true;
        case 1: return false;
        case 2: return c % 3 != 0;
        default: return (c & 63) != 63;
    }
}

template <bool (*P)(char32_t)>
void expect_same_as_predicate(bool block_first) {
    auto bits = std::make_unique<BmpBits<P>>();
    for (std::size_t block = 0; block < 0x10000 / 64; ++block) {
        bool all = true;
        for (char32_t k = 0; k < 64; ++k) all = all && P(static_cast<char32_t>(block << 6 | k));
        // Blocks are filled by either question, in both orders.
        if (block_first || block % 2 == 0) ASSERT_EQ(bits->all_in_block(block), all) << "block " << block;
        for (char32_t k = 0; k < 64; ++k) {
            const auto c = static_cast<char32_t>(block << 6 | k);
            ASSERT_EQ(bits->test(c), P(c)) << "U+" << std::hex << static_cast<unsigned>(c);
        }
        ASSERT_EQ(bits->all_in_block(block), all) << "block " << block;
    }
}

}  // namespace

TEST(BmpBits, AnswersThePredicateForEveryCodePointAndBlock) {
    for (bool block_first : {false, true}) {
        SCOPED_TRACE(block_first ? "blocks asked first" : "code points asked first");
        expect_same_as_predicate<synthetic>(block_first);
        expect_same_as_predicate<nfkc_plain_starter>(block_first);
        expect_same_as_predicate<may_extend_cluster>(block_first);
    }
}
