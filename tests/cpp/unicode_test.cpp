// Texts longer than ICU's 32-bit lengths go through in pieces; with the piece
// limit lowered, every piecewise path must give what the whole text gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "normalize/normalizer.hpp"
#include "text/unicode.hpp"

using namespace quillstem;

namespace {

std::string sample() {
    std::ifstream in(std::string(QUILLSTEM_TEST_DATA) + "/multilingual.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Sigma at every kind of cut, CR LF pairs and combining marks next to ASCII.
    return ss.str() + " ΟΔΥΣΣΕΥΣ. ΣΑ:Σ x\r\n\r\ne\u0301e\u0301 \u1100\u1161\u11a8 \U0001F1E9\U0001F1EA.Σ";
}

struct PieceLimit {
    explicit PieceLimit(std::size_t n) { set_icu_piece_limit(n); }
    ~PieceLimit() { set_icu_piece_limit(std::size_t{1} << 30); }
};

}  // namespace

TEST(UnicodePieces, SmallPiecesGiveTheWholeTextsResults) {
    const std::string text = sample();
    const std::string nfkc_whole = nfkc(text), lower_whole = lower_full(text);
    const bool normal_whole = is_nfkc(text), normal_nfkc = is_nfkc(nfkc_whole);
    std::vector<std::size_t> starts_whole, starts;
    grapheme_starts(text, starts_whole);
    for (std::size_t limit : {300u, 301u, 577u, 1000u, 4096u}) {
        PieceLimit guard(limit);
        EXPECT_EQ(nfkc(text), nfkc_whole) << limit;
        EXPECT_EQ(lower_full(text), lower_whole) << limit;
        EXPECT_EQ(is_nfkc(text), normal_whole) << limit;
        EXPECT_EQ(is_nfkc(nfkc_whole), normal_nfkc) << limit;
        grapheme_starts(text, starts);
        EXPECT_EQ(starts, starts_whole) << limit;
    }
}

TEST(UnicodePieces, NoPlaceToCutIsAnErrorNotAWrongResult) {
    PieceLimit guard(16);
    std::string run = "a";
    for (int i = 0; i < 40; ++i) run += "\u0301";
    EXPECT_THROW(nfkc(run + "\u00e9"), std::length_error);
    EXPECT_THROW(lower_full(std::string(64, 'A')), std::length_error);
}
