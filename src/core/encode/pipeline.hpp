// Encoding: text in, tokens or ids out. This folder owns the encode pipeline (this header: the `Pipeline`
// value and its one driver), the security gate of the fused encoders (gate.hpp), the tokenizer object's core
// (tokenizer_core.hpp), the stage-by-stage timing probe (diagnostics.hpp), detokenization (detokenize.hpp)
// and the per-thread buffers of an encode (word_scratch.hpp). It sits on top of the stages and may call every
// folder below it: normalize/, pretokenize/, model/, cache/ and text/.
//
// Why one driver: every encoder walks a text the same way, normalize -> pre-tokenize -> cached decode of each
// word -> emit, and they differ only in a few choices. Those choices are the fields of `Pipeline`, and each
// encoder's own value is written out below (the named pipelines), so what differs between two encoders can
// be read in one place. The per-word emit is a template argument of the driver: no virtual call or
// allocation per word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/cached_decode.hpp"
#include "encode/gate.hpp"
#include "encode/word_scratch.hpp"
#include "error.hpp"
#include "model/trie.hpp"
#include "normalize/normalizer.hpp"
#include "pretokenize/pattern.hpp"
#include "pretokenize/snapping.hpp"

namespace quillstem {

// ---- the choices ---------------------------------------------------------------------------

enum class Normalization : std::uint8_t {
    kOptions,  // normalize_into with Pipeline::options
    kBatch,    // batch_normalize with options.space_char: NFKC, every space replaced, nothing escaped
};

// What a token without an integer id becomes where ids are wanted (tokens have text whatever their id).
enum class MissingId : std::uint8_t {
    kError,      // the text fails: token_without_id_message(message_prefix, token)
    kUnknownId,  // the token stands as Pipeline::unknown_id
};

// How a word that cannot be decoded (no byte fallback, no token for a character) is reported.
enum class DecodeFailure : std::uint8_t {
    kAsIs,          // the decoder's own error
    kNamesTheWord,  // message_prefix + "Viterbi decode failed for input #<index> (chunk <word>): " + error
};

struct Pipeline {
    Normalization normalization = Normalization::kOptions;
    NormalizeOptions options;  // space_char also serves Normalization::kBatch
    PatternKind pattern = PatternKind::kFull;
    bool snap = true;   // matches snapped to grapheme cluster boundaries (else the pattern's matches as they are)
    bool gate = false;  // the security gate first (gate.hpp)
    MissingId missing_id = MissingId::kError;
    std::uint32_t unknown_id = 0;  // MissingId::kUnknownId only
    DecodeFailure decode_failure = DecodeFailure::kAsIs;
    std::string_view message_prefix;  // "" or "function_name: ", before the messages above
};

// ---- the named pipelines: every encoder's choices, side by side ------------------------------

// FastTokenizer (TokenizerCore): the default normalization with the tokenizer's space character, the full
// pattern, snapped so that no token cuts a character as the user sees it.
inline Pipeline tokenizer_pipeline(char32_t space_char) {
    Pipeline p;
    p.options = default_normalize_options(space_char);
    return p;
}

// fast_encode_text_native{,_ids}{,_batch}: the caller's options. The only encoders that gate: they stand in
// for the host's Python pipeline on raw user text, so they refuse the texts that would need that pipeline's
// security escaping. `message_prefix` names the function in the missing-id message.
inline Pipeline native_pipeline(const NormalizeOptions& options, std::string_view message_prefix) {
    Pipeline p;
    p.options = options;
    p.gate = true;
    p.message_prefix = message_prefix;
    return p;
}

// fast_encode_text_batch: its own fixed normalization (NFKC and spaces replaced, no escapes) and the simple
// pattern, snapped; a failed word names the text and the word.
inline Pipeline batch_pipeline(char32_t space_char) {
    Pipeline p;
    p.normalization = Normalization::kBatch;
    p.options.space_char = space_char;
    p.pattern = PatternKind::kSimple;
    p.decode_failure = DecodeFailure::kNamesTheWord;
    p.message_prefix = "fast_encode_text_batch: ";
    return p;
}

// The flat C interface (quillstem_encode): the default normalization, the full pattern's matches as they are,
// not snapped (its ids have always been those of the raw matches), and the vocabulary's unknown id for a
// token without an id, since a C caller gets ids only.
inline Pipeline flat_handle_pipeline(std::uint32_t unk_id) {
    Pipeline p;
    p.snap = false;
    p.missing_id = MissingId::kUnknownId;
    p.unknown_id = unk_id;
    return p;
}

// fast_diagnostic_batch: the default normalization and the full pattern's matches as they are, not snapped:
// its counts describe the pattern's own cut.
inline Pipeline diagnostics_pipeline() {
    Pipeline p;
    p.snap = false;
    return p;
}

// ---- the stages ------------------------------------------------------------------------------

// Gate (if chosen) and normalize `text`: the normalized text, held in `s`. When the gate and NFKC are both
// chosen, the text's NFKC form is taken once, for the gate, and normalization goes on from it.
Result<std::string_view> normalize_stage(const Pipeline& p, std::string_view text, WordScratch& s);

// The words of the normalized text as byte ranges (snapped or not, of the chosen pattern).
inline void pretokenize_stage(const Pipeline& p, std::string_view normalized, std::vector<ByteRange>& words) {
    if (p.snap) snapped_pretoken_ranges(normalized, p.pattern, words);
    else find_all(p.pattern, normalized, words);
}

// The error of a word the decoder failed on, as the pipeline reports it (`index`: the text's batch position).
CoreError decode_failure_error(const Pipeline& p, std::size_t index, std::string_view word, CoreError&& error);

// Each word's cached decode, in order, to emit(const CachedWord&) -> Status.
template <typename Emit>
Status decode_stage(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view normalized,
                    const std::vector<ByteRange>& words, std::size_t index, Emit&& emit) {
    return for_each_cached_word(normalized, words, trie, byte_fallback, emit,
                                [&](std::string_view word, CoreError&& e) -> Status {
                                    return std::unexpected(decode_failure_error(p, index, word, std::move(e)));
                                });
}

// ---- the driver -------------------------------------------------------------------------------

// normalize -> pre-tokenize -> cached decode -> emit(const CachedWord&, std::size_t word_count) -> Status,
// the buffers in `s`. Words are byte ranges of the normalized text, so no word is copied on its way to the
// cache.
template <typename Emit>
Status run_pipeline(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                    std::size_t index, WordScratch& s, Emit&& emit) {
    Result<std::string_view> normalized = normalize_stage(p, text, s);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    pretokenize_stage(p, *normalized, s.words);
    const std::vector<ByteRange>& words = s.words;
    return decode_stage(p, trie, byte_fallback, *normalized, words, index,
                        [&](const CachedWord& word) { return emit(word, words.size()); });
}

// The driver with the two outputs every encoder wants, written over `out` (on failure `out` holds nothing
// meaningful). `index` is the text's position in a batch, for DecodeFailure::kNamesTheWord.
Status encode_tokens_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                          std::vector<std::string>& out, std::size_t index = 0);
Status encode_ids_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                       std::vector<std::uint32_t>& out, std::size_t index = 0);
// A text's tokens without a string each: their texts one after another in `bytes`, token i ending at
// ends[i] (and starting where token i - 1 ends), with its id, or kNoPieceId for a token without one.
struct TokenPieces {
    static constexpr std::int64_t kNoPieceId = -1;
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::int64_t> ids;
};
// The tokens encode_tokens_into gives, as pieces written over `out`.
Status encode_pieces_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                          TokenPieces& out);
// The same on buffers the caller holds; `out` may be s.ids, no other of its buffers.
Status encode_ids_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                       WordScratch& s, std::vector<std::uint32_t>& out);

// ---- the fused encoders -------------------------------------------------------------------------

Result<std::vector<std::string>> encode_text_native_inner(std::string_view text, const FastPrefixTrie& trie,
                                                          bool byte_fallback, const NormalizeOptions& options);
Result<std::vector<std::uint32_t>> encode_text_native_ids_inner(std::string_view text, const FastPrefixTrie& trie,
                                                                bool byte_fallback, const NormalizeOptions& options);

// Per-text pipeline of fast_encode_text_batch (`index` is the batch position).
Result<std::vector<std::uint32_t>> encode_text_batch_one(std::string_view text, std::size_t index,
                                                         const FastPrefixTrie& trie, bool byte_fallback,
                                                         char32_t space_char);

}  // namespace quillstem
