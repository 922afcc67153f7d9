// Ids back to text: the id index, lossy UTF-8 reading of byte runs, and the
// undoing of the metaspace substitution.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "encode/detokenize.hpp"
#include "encode/tokenizer_core.hpp"
#include "model/id_index.hpp"

namespace quillstem {
namespace {

TEST(IdIndex, DenseSparseAndRepeatedIds) {
    for (std::uint32_t far : {5u, 4000000000u}) {  // a table by id, then a search
        IdIndex index;
        index.add(2, "b");
        index.add(far, "far");
        index.add(0, "a");
        index.add(2, "b2");  // the last entry with an id gives its token
        index.finish();
        EXPECT_EQ(index.size(), 3u);
        ASSERT_NE(index.find(2), nullptr);
        EXPECT_EQ(*index.find(2), "b2");
        EXPECT_EQ(*index.find(0), "a");
        EXPECT_EQ(*index.find(far), "far");
        EXPECT_EQ(index.find(1), nullptr);
        EXPECT_EQ(index.find(far + 1), nullptr);
        EXPECT_EQ(index.find(0xFFFFFFFFu), nullptr);
    }
    IdIndex empty;
    empty.finish();
    EXPECT_EQ(empty.find(0), nullptr);
}

TEST(Detokenize, LossyUtf8ReplacesEachMaximalIllFormedPart) {
    // The same substitutions as Python's bytes.decode("utf-8", "replace").
    struct Case {
        std::string bytes, text;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"", ""},
        {"a\xC3\xA9", "a\xC3\xA9"},
        {"\xC3", r},
        {"\xE2\x82", r},  // truncated: one replacement
        {"\xE2\x82"
         "a",
         r + "a"},
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", r + r},                  // never-valid lead, then a stray continuation
        {"\xED\xA0\x80", r + r + r},          // a surrogate: E0 A0 is outside ED's range
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xE0\x80\x80", r + r + r},          // overlong
        {"\xFF\xFE", r + r},
        {"\x80", r},
        {"\xE2\x28\xA1", r + "(" + r},
    };
    for (const Case& c : cases) {
        std::string out;
        append_utf8_lossy(c.bytes, out);
        EXPECT_EQ(out, c.text);
    }
}

TEST(Detokenize, UndoesTheSubstitutionInOnePass) {
    struct Case {
        char32_t space_char;
        std::string normalized, text;
    };
    const Case cases[] = {
        {U'\u2581',
         "\xE2\x96\x81"
         "a\xE2\x96\x81",
         " a "},
        {U'\u2581', "\xEE\x80\x80\xEE\x80\x81", "\xE2\x96\x81"},
        {U'\u2581', "\xEE\x80\x80\xEE\x80\x80\xEE\x80\x81", "\xEE\x80\x80\xEE\x80\x81"},  // left to right
        {U'\u2581',
         "\xEE\x80\x80"
         "a",
         "\xEE\x80\x80"
         "a"},
        {U'\u2581', "\xEE\x80\x80", "\xEE\x80\x80"},
        {U'_', "a_b\xEE\x80\x80\xEE\x80\x81", "a b_"},
        {U'_', "\xE2\x96\x81", "\xE2\x96\x81"},  // U+2581 is plain text then
    };
    for (const Case& c : cases) {
        std::string out;
        undo_metaspace(c.normalized, c.space_char, out);
        EXPECT_EQ(out, c.text) << c.normalized;
    }
}

TEST(Detokenize, TokenizerRoundTripAndUnknownIds) {
    TokenizerCore core;
    std::vector<VocabEntry> vocab;
    for (int b = 0; b < 256; ++b) {
        char token[8];
        std::snprintf(token, sizeof token, "<0x%02X>", b);
        vocab.push_back(VocabEntry{token, -8.0, static_cast<std::uint32_t>(b)});
    }
    vocab.push_back(
        VocabEntry{"\xE2\x96\x81"
                   "the",
                   -1.0, 300});
    ASSERT_TRUE(core.load_vocab(vocab));
    for (const char* text : {"the the", "\xE2\x96\x81 x", "\xEE\x80\x80 \xEE\x80\x81", ""}) {
        auto ids = core.encode_ids(text);
        ASSERT_TRUE(ids);
        auto back = core.decode(*ids);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, text);
    }
    auto bad = core.decode(std::vector<std::uint32_t>{300, 256});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "id 256 is not in the vocabulary");
}

}  // namespace
}  // namespace quillstem
