// The tokenizer object's core: its own vocabulary (trie and id index) and the encodes of FastTokenizer, all
// on tokenizer_pipeline (pipeline.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cached_word.hpp"
#include "encode/diagnostics.hpp"  // the binding reaches diagnostic_batch through this header
#include "encode/pipeline.hpp"
#include "error.hpp"
#include "model/id_index.hpp"
#include "model/trie.hpp"
#include "normalize/normalizer.hpp"

namespace quillstem {

// One vocabulary entry as the tokenizer takes it: every token has an id.
struct VocabEntry {
    std::string token;
    double log_p = 0.0;
    std::uint32_t token_id = 0;
};

// The ids of a batch in one array: text i's ids are
// ids[offsets[i] .. offsets[i + 1]); offsets has one entry per text plus one,
// the first 0.
struct FlatIds {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> offsets;
};

struct TokenizerCore {
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    char32_t space_char = kMetaspace;
    bool byte_fallback = true;
    IdIndex index;  // id -> token of the vocabulary the trie was filled with, remade with the trie

    // Replaces the trie (and so its segmentation cache) by a new one filled
    // with `vocab` in order. On the first failing entry the new trie keeps
    // the entries before it and the error is returned.
    // The index is rebuilt with it, from the same entries.
    Status load_vocab(const std::vector<VocabEntry>& vocab);

    // What every encode below runs: the default normalization with space_char, the full pattern, snapped.
    Pipeline pipeline() const { return tokenizer_pipeline(space_char); }

    Result<std::vector<std::string>> encode(std::string_view text) const;
    // The same tokens as pieces (pipeline.hpp), for a caller that makes its own strings of them.
    Result<TokenPieces> encode_pieces(std::string_view text) const;
    Result<std::vector<std::uint32_t>> encode_ids(std::string_view text) const;
    // The same ids, written over `out`, so that a caller encoding many texts
    // can keep one buffer; on failure `out` holds no meaningful ids.
    Status encode_ids_into(std::string_view text, std::vector<std::uint32_t>& out) const;

    // The text of `ids` (see detokenize.hpp).
    Result<std::string> decode(std::span<const std::uint32_t> ids) const;
    // ---- vocabulary access ----
    std::size_t vocab_size() const noexcept { return trie.tokens().size(); }
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    // Of several tokens with one id, the first in byte order; null: none.
    const TrieToken* id_to_token(std::uint32_t id) const noexcept;
    // Every token once, in (id, token) order.
    std::vector<const TrieToken*> vocab_entries() const;

    // ---- further encodes ----
    // The tokens with their offsets in the original text: start and end
    // count scalar values of `text` (end exclusive), carried back through
    // the normalizer's alignment; a byte token has the span of the
    // character it is a byte of.
    Result<std::vector<ViterbiSpan>> encode_with_offsets(std::string_view text) const;
    // The ids of every text on the worker pool (the caller has released
    // the interpreter lock), first failure wins; `out` is replaced.
    Status encode_ids_flat(std::span<const std::string_view> texts, FlatIds& out) const;
};

}  // namespace quillstem
