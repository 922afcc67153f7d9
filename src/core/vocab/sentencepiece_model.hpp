// Reads a SentencePiece `.model` file: a serialized ModelProto (protocol
// buffers, proto2), decoded here by a small wire-format reader of our own.
// Kept: the pieces, the trainer options that matter when encoding, and the
// normalizer and denormalizer settings. Everything else in the file (training
// paths, sizes, unknown fields) is skipped.
//
// Refused, as a CoreError naming the field and its byte offset: truncation,
// a malformed varint, a field of the wrong wire type, a group, a declared
// length beyond the end of its enclosing message, an unknown piece or model
// type, a string field that is not UTF-8, and a model that is not unigram
// ("<name> is a BPE model; only unigram models are supported").
//
// Bounds: time is linear in the input (every byte is read at most twice: a
// counting pass over the top level, then the decode). No length is trusted
// before it is checked against what remains of its enclosing message, so
// nothing is allocated for a declared size. The result owns at most the
// input's bytes in strings plus sizeof(SentencePieceEntry) (40 bytes) per
// piece; a piece costs at least 2 input bytes, so the worst case (a file of
// empty piece records) is about 21x the input and a real model about 2x.
// Recursion depth is fixed (messages nest three deep).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quillstem::vocab {

// Values as the file stores them.
enum class PieceType : std::uint8_t { normal = 1, unknown = 2, control = 3, user_defined = 4, unused = 5, byte = 6 };
enum class SentencePieceModelType : std::uint8_t { unigram = 1, bpe = 2, word = 3, character = 4 };

struct SentencePieceEntry {
    std::string piece;
    float score = 0.0f;
    PieceType type = PieceType::normal;
};

// The trainer options an encoder or decoder needs, with the file format's defaults.
struct SentencePieceTrainerOptions {
    SentencePieceModelType model_type = SentencePieceModelType::unigram;
    std::int32_t vocab_size = 8000;
    std::int32_t max_sentencepiece_length = 16;
    bool split_by_unicode_script = true;
    bool split_by_number = true;
    bool split_by_whitespace = true;
    bool treat_whitespace_as_suffix = false;
    bool allow_whitespace_only_pieces = false;
    bool split_digits = false;
    bool byte_fallback = false;
    std::vector<std::string> control_symbols;
    std::vector<std::string> user_defined_symbols;
    std::int32_t unk_id = 0;
    std::int32_t bos_id = 1;
    std::int32_t eos_id = 2;
    std::int32_t pad_id = -1;
    std::string unk_piece = "<unk>";
    std::string bos_piece = "<s>";
    std::string eos_piece = "</s>";
    std::string pad_piece = "<pad>";
    std::string unk_surface = " \xE2\x81\x87 ";  // " ⁇ "
};

struct SentencePieceNormalizerSpec {
    bool present = false;  // the message was in the file
    std::string name;
    std::string precompiled_charsmap;  // raw bytes
    bool add_dummy_prefix = true;
    bool remove_extra_whitespaces = true;
    bool escape_whitespaces = true;
    std::string normalization_rule_tsv;
};

struct SentencePieceModel {
    std::vector<SentencePieceEntry> pieces;  // in id order
    SentencePieceTrainerOptions trainer;
    SentencePieceNormalizerSpec normalizer;
    SentencePieceNormalizerSpec denormalizer;
};

// `name` (a path, or "model") starts every error message.
Result<SentencePieceModel> read_sentencepiece_model(std::string_view bytes, std::string_view name = "model");

}  // namespace quillstem::vocab
