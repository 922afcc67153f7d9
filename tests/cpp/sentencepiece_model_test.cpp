// The SentencePiece model reader over hand-built protocol-buffer bytes:
// fields and defaults, merging, unknown fields, and every kind of damage.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vocab/sentencepiece_model.hpp"

namespace {

using quillstem::vocab::PieceType;
using quillstem::vocab::read_sentencepiece_model;
using quillstem::vocab::SentencePieceModelType;

// A minimal protocol-buffer writer for the fixtures.
std::string varint(std::uint64_t v) {
    std::string out;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v != 0);
    return out;
}
std::string tag(std::uint32_t number, int wire) { return varint((std::uint64_t{number} << 3) | wire); }
std::string vfield(std::uint32_t number, std::int64_t v) {
    return tag(number, 0) + varint(static_cast<std::uint64_t>(v));
}
std::string bfield(std::uint32_t number, const std::string& payload) {
    return tag(number, 2) + varint(payload.size()) + payload;
}
std::string ffield(std::uint32_t number, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    std::string out = tag(number, 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return out;
}
std::string piece(const std::string& s, float score, int type = 0) {
    std::string body = bfield(1, s) + ffield(2, score);
    if (type != 0) body += vfield(3, type);
    return bfield(1, body);
}

// A small unigram model with every kept field set to a non-default value.
std::string full_model() {
    std::string trainer = vfield(3, 1) + vfield(4, 6) + vfield(20, 8) + vfield(21, 0) + vfield(22, 0) +
                          vfield(23, 0) + vfield(24, 1) + vfield(25, 1) + vfield(26, 1) + bfield(30, "<ctl>") +
                          bfield(31, "<u1>") + bfield(31, "<u2>") + vfield(35, 1) + vfield(40, 3) +
                          vfield(41, -1) + vfield(42, 4) + vfield(43, 5) + bfield(44, "?") + bfield(45, "[unk]") +
                          bfield(46, "[bos]") + bfield(47, "[eos]") + bfield(48, "[pad]") +
                          bfield(2, "prefix-skipped") + vfield(999, 7);
    std::string normalizer = bfield(1, "nmt_nfkc") + bfield(2, std::string("\x00\x01\xFF", 3)) + vfield(3, 0) +
                             vfield(4, 0) + vfield(5, 0) + bfield(6, "a\tb\n");
    std::string denormalizer = bfield(1, "identity") + vfield(3, 0);
    return piece("<unk>", 0, 2) + piece("\xE2\x96\x81the", -1.5f) + piece("<s>", 0, 3) + piece("<0x41>", 0, 6) +
           piece("<u1>", 0, 4) + piece("x", -2.25f, 5) + bfield(2, trainer) + bfield(3, normalizer) +
           bfield(4, "self-test skipped") + bfield(5, denormalizer);
}

TEST(SentencePieceModel, ReadsEveryKeptField) {
    auto m = read_sentencepiece_model(full_model());
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->pieces.size(), 6u);
    EXPECT_EQ(m->pieces[0].piece, "<unk>");
    EXPECT_EQ(m->pieces[0].type, PieceType::unknown);
    EXPECT_EQ(m->pieces[1].piece, "\xE2\x96\x81the");
    EXPECT_EQ(m->pieces[1].score, -1.5f);
    EXPECT_EQ(m->pieces[1].type, PieceType::normal);  // the default
    EXPECT_EQ(m->pieces[2].type, PieceType::control);
    EXPECT_EQ(m->pieces[3].type, PieceType::byte);
    EXPECT_EQ(m->pieces[4].type, PieceType::user_defined);
    EXPECT_EQ(m->pieces[5].type, PieceType::unused);
    EXPECT_EQ(m->pieces[5].score, -2.25f);
    const auto& t = m->trainer;
    EXPECT_EQ(t.model_type, SentencePieceModelType::unigram);
    EXPECT_EQ(t.vocab_size, 6);
    EXPECT_EQ(t.max_sentencepiece_length, 8);
    EXPECT_FALSE(t.split_by_unicode_script);
    EXPECT_FALSE(t.split_by_whitespace);
    EXPECT_FALSE(t.split_by_number);
    EXPECT_TRUE(t.treat_whitespace_as_suffix);
    EXPECT_TRUE(t.split_digits);
    EXPECT_TRUE(t.allow_whitespace_only_pieces);
    EXPECT_TRUE(t.byte_fallback);
    EXPECT_EQ(t.control_symbols, std::vector<std::string>{"<ctl>"});
    EXPECT_EQ(t.user_defined_symbols, (std::vector<std::string>{"<u1>", "<u2>"}));
    EXPECT_EQ(t.unk_id, 3);
    EXPECT_EQ(t.bos_id, -1);  // a negative int32 is a 10-byte varint
    EXPECT_EQ(t.eos_id, 4);
    EXPECT_EQ(t.pad_id, 5);
    EXPECT_EQ(t.unk_surface, "?");
    EXPECT_EQ(t.unk_piece, "[unk]");
    EXPECT_EQ(t.bos_piece, "[bos]");
    EXPECT_EQ(t.eos_piece, "[eos]");
    EXPECT_EQ(t.pad_piece, "[pad]");
    const auto& n = m->normalizer;
    EXPECT_TRUE(n.present);
    EXPECT_EQ(n.name, "nmt_nfkc");
    EXPECT_EQ(n.precompiled_charsmap, std::string("\x00\x01\xFF", 3));
    EXPECT_FALSE(n.add_dummy_prefix);
    EXPECT_FALSE(n.remove_extra_whitespaces);
    EXPECT_FALSE(n.escape_whitespaces);
    EXPECT_EQ(n.normalization_rule_tsv, "a\tb\n");
    EXPECT_TRUE(m->denormalizer.present);
    EXPECT_EQ(m->denormalizer.name, "identity");
    EXPECT_FALSE(m->denormalizer.add_dummy_prefix);
    EXPECT_TRUE(m->denormalizer.remove_extra_whitespaces);
}

TEST(SentencePieceModel, DefaultsAndMerging) {
    // An empty file is an empty unigram model with the format's defaults.
    auto empty = read_sentencepiece_model("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->pieces.empty());
    EXPECT_EQ(empty->trainer.model_type, SentencePieceModelType::unigram);
    EXPECT_EQ(empty->trainer.unk_id, 0);
    EXPECT_EQ(empty->trainer.pad_id, -1);
    EXPECT_EQ(empty->trainer.unk_surface, " \xE2\x81\x87 ");
    EXPECT_FALSE(empty->normalizer.present);
    EXPECT_TRUE(empty->normalizer.add_dummy_prefix);
    EXPECT_FALSE(empty->denormalizer.present);

    // A message field given twice merges; a scalar given twice keeps the last value;
    // a value above 32 bits keeps its low 32 bits; unknown wire types of unknown fields skip.
    std::string bytes = bfield(2, vfield(35, 1) + vfield(40, 7)) + bfield(2, vfield(40, 9)) +
                        bfield(2, vfield(4, (std::int64_t{1} << 32) + 5)) + tag(77, 1) + std::string(8, 'x') +
                        tag(78, 5) + "abcd" + vfield(79, 1) + bfield(80, "zz");
    auto m = read_sentencepiece_model(bytes);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_TRUE(m->trainer.byte_fallback);
    EXPECT_EQ(m->trainer.unk_id, 9);
    EXPECT_EQ(m->trainer.vocab_size, 5);
}

TEST(SentencePieceModel, RefusesOtherModelTypes) {
    const struct {
        int type;
        const char* message;
    } cases[] = {
        {2, "m.model is a BPE model; only unigram models are supported"},
        {3, "m.model is a word model; only unigram models are supported"},
        {4, "m.model is a char model; only unigram models are supported"},
    };
    for (const auto& c : cases) {
        auto m = read_sentencepiece_model(piece("a", 0) + bfield(2, vfield(3, c.type)), "m.model");
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, c.message);
    }
    auto defaulted = read_sentencepiece_model(bfield(2, vfield(3, 2)));
    ASSERT_FALSE(defaulted);
    EXPECT_EQ(defaulted.error().message, "model is a BPE model; only unigram models are supported");
}

TEST(SentencePieceModel, RefusesDamageWithWhatAndWhere) {
    const std::string good = full_model();
    const struct {
        std::string bytes;
        const char* message;
    } cases[] = {
        {"\x80", "model: truncated field tag at byte offset 0"},
        {std::string("\x0a\x05", 2) + "ab",
         "model: declared length 5 exceeds the 2 bytes that remain at byte offset 1"},
        {"\x0a", "model: truncated length at byte offset 1"},
        {std::string(11, '\xFF'), "model: malformed field tag (over 64 bits) at byte offset 0"},
        {std::string("\x08", 1) + std::string(10, '\x80') + "\x01",
         "model: malformed varint field (over 64 bits) at byte offset 1"},
        {std::string("\x00\x00", 2), "model: invalid field number 0 at byte offset 0"},
        {tag(9, 3), "model: groups are not supported (field 9) at byte offset 0"},
        {tag(9, 6), "model: invalid wire type 6 at byte offset 0"},
        {tag(9, 5) + "ab", "model: truncated fixed32 field at byte offset 1"},
        {tag(9, 1) + "abcdefg", "model: truncated fixed64 field at byte offset 1"},
        {vfield(1, 3), "model: pieces has wire type varint, expected length-delimited at byte offset 0"},
        {bfield(1, bfield(1, "a") + vfield(2, 1)),
         "model: pieces.score has wire type varint, expected fixed32 at byte offset 5"},
        {piece("a", 0) + piece("b", 0, 9), "model: piece 1 has unknown type 9 at byte offset 20"},
        {piece("a", 0, -1), "model: piece 0 has unknown type -1 at byte offset 10"},
        {bfield(1, bfield(1, "\xC3")), "model: pieces.piece is not valid UTF-8 at byte offset 2"},
        {bfield(2, vfield(3, 5)), "model: unknown model type 5 at byte offset 2"},
        {bfield(2, bfield(35, "")),
         "model: trainer_spec.byte_fallback has wire type length-delimited, expected varint at byte offset 2"},
        {bfield(3, bfield(1, "\xFF")), "model: normalizer_spec.name is not valid UTF-8 at byte offset 2"},
        {bfield(5, vfield(2, 1)),
         "model: denormalizer_spec.precompiled_charsmap has wire type varint, expected length-delimited "
         "at byte offset 2"},
        // A nested length may not reach past its own message, even when the file goes on.
        {bfield(1, std::string("\x0a\x09", 2)) + std::string(20, 'a'),
         "model: declared length 9 exceeds the 0 bytes that remain at byte offset 3"},
        // A huge declared length is refused before anything is allocated.
        {tag(1, 2) + varint(std::uint64_t{1} << 62),
         "model: declared length 4611686018427387904 exceeds the 0 bytes that remain at byte offset 1"},
    };
    for (const auto& c : cases) {
        auto m = read_sentencepiece_model(c.bytes);
        ASSERT_FALSE(m) << c.message;
        EXPECT_EQ(m.error().message, c.message);
    }
    // Every truncation of a valid model is refused or parses to fewer fields; none crashes.
    for (std::size_t n = 0; n < good.size(); ++n) (void)read_sentencepiece_model(good.substr(0, n));
    // Every single-byte change likewise.
    for (std::size_t i = 0; i < good.size(); ++i)
        for (int v : {0x00, 0x08, 0x0a, 0x7F, 0x80, 0xFF}) {
            std::string bad = good;
            bad[i] = static_cast<char>(v);
            (void)read_sentencepiece_model(bad);
        }
}

}  // namespace
