// The driver's out-of-line parts and the encoders built on it.
#include "encode/pipeline.hpp"

#include "text/unicode.hpp"

namespace quillstem {

// The pipeline's options are copied so that the NFKC step can be switched off for this call alone.
// The view returned points into s.normalized, so it holds only until the next call that writes the
// same scratch.
Result<std::string_view> normalize_stage(const Pipeline& p, std::string_view text, WordScratch& s) {
    std::string_view source = text;
    NormalizeOptions options = p.options;
    if (p.gate) {
        // The form is either the text itself (ASCII, or already in NFKC) or a view into s.nfkc.
        const std::string_view form = nfkc_form(text, s.nfkc);
        if (Status gate = gate_on_form(text, form); !gate) return std::unexpected(std::move(gate.error()));
        // Only this branch makes the source a view into s.nfkc. The kBatch branch below hands
        // s.nfkc to batch_normalize_into as a buffer of its own, so its source has to stay the raw
        // text, and it does.
        if (p.normalization == Normalization::kOptions && options.normalize_unicode) {
            // NFKC is normalization's first step: go on from the form instead of taking it again.
            source = form;
            // The source already is the NFKC form, so normalize_into skips that step instead of
            // taking it a second time.
            options.normalize_unicode = false;
        }
    }
    // Batch normalization reads nothing from the options but space_char.
    if (p.normalization == Normalization::kBatch) {
        batch_normalize_into(source, options.space_char, s.nfkc, s.normalized);
    } else if (Status st = normalize_into(source, options, s.normalized); !st) {
        return std::unexpected(std::move(st.error()));
    }
    return std::string_view(s.normalized);
}

// With kAsIs, the decoder's error passes through as it is. Otherwise only its message is kept,
// wrapped, e.g. for the batch pipeline and index 3: "fast_encode_text_batch: Viterbi decode failed
// for input #3 (chunk <quoted word>): <message>".
CoreError decode_failure_error(const Pipeline& p, std::size_t index, std::string_view word, CoreError&& error) {
    if (p.decode_failure == DecodeFailure::kAsIs) return std::move(error);
    return CoreError{std::string(p.message_prefix) + "Viterbi decode failed for input #" + std::to_string(index) +
                     " (chunk " + quote_token(word) + "): " + error.message};
}

Status encode_tokens_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                          std::vector<std::string>& out, std::size_t index) {
    // Cleared first, so on failure `out` holds only the tokens of the words emitted before the
    // failing one.
    out.clear();
    ScratchUse scratch;
    return run_pipeline(p, trie, byte_fallback, text, index, *scratch, [&](const CachedWord& word, std::size_t words) {
        // One reservation, on the first emit, at a guess of two tokens per word: 50 words give 100
        // slots.
        if (out.empty()) out.reserve(words * 2);
        word.append_tokens(out);
        return Status{};
    });
}

Status encode_pieces_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                          TokenPieces& out) {
    out.bytes.clear();
    out.ends.clear();
    out.ids.clear();
    ScratchUse scratch;
    // Index 0: pieces carry no batch position.
    return run_pipeline(p, trie, byte_fallback, text, 0, *scratch, [&](const CachedWord& word, std::size_t words) {
        if (out.ends.empty()) {
            out.ends.reserve(words * 2);
            out.ids.reserve(words * 2);
            // The bytes get 1.5 times the raw text's length (100 bytes give 150), as headroom,
            // since normalization can lengthen the text.
            out.bytes.reserve(text.size() + text.size() / 2);
        }
        word.for_each_token([&](std::size_t i, std::string_view token) {
            out.bytes.append(token);
            // ends is cumulative: token i spans bytes[ends[i-1], ends[i]), or from 0 for the first
            // token.
            out.ends.push_back(out.bytes.size());
            // Widened to int64 so that -1 can mark a missing id without colliding with any uint32
            // id.
            out.ids.push_back(word.has_id(i) ? std::int64_t{word.ids()[i]} : TokenPieces::kNoPieceId);
        });
        return Status{};
    });
}

namespace {

// The body shared by both encode_ids_into overloads: one borrows scratch buffers, the other passes
// the caller's own.
Status encode_ids_with(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                       std::size_t index, WordScratch& s, std::vector<std::uint32_t>& out) {
    out.clear();
    return run_pipeline(p, trie, byte_fallback, text, index, s, [&](const CachedWord& word, std::size_t words) {
        if (out.empty()) out.reserve(words * 2);
        // Fast path: when every token of the word has an id, the whole run is appended at once.
        if (word.has_all_ids()) {
            word.append_ids(out);
            return Status{};
        }
        // The first token without an id fails the whole text; `out` keeps the ids of earlier
        // words.
        if (p.missing_id == MissingId::kError)
            return Status(fail(token_without_id_message(p.message_prefix, word.token(word.first_without_id()))));
        // With kUnknownId, each token without an id is written as unknown_id, and the rest keep
        // their own ids.
        for (std::size_t i = 0; i < word.size(); ++i) out.push_back(word.has_id(i) ? word.ids()[i] : p.unknown_id);
        return Status{};
    });
}

}  // namespace

Status encode_ids_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                       std::vector<std::uint32_t>& out, std::size_t index) {
    ScratchUse scratch;
    return encode_ids_with(p, trie, byte_fallback, text, index, *scratch, out);
}

Status encode_ids_into(const Pipeline& p, const FastPrefixTrie& trie, bool byte_fallback, std::string_view text,
                       WordScratch& s, std::vector<std::uint32_t>& out) {
    // Index 0, since this overload takes no batch position.
    return encode_ids_with(p, trie, byte_fallback, text, 0, s, out);
}

// ---- the fused encoders ------------------------------------------------------------------------

Result<std::vector<std::string>> encode_text_native_inner(std::string_view text, const FastPrefixTrie& trie,
                                                          bool byte_fallback, const NormalizeOptions& options) {
    std::vector<std::string> out;
    // The prefix is empty because the token path never fails for a missing id: every token has
    // text.
    Status st = encode_tokens_into(native_pipeline(options, ""), trie, byte_fallback, text, out);
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Result<std::vector<std::uint32_t>> encode_text_native_ids_inner(std::string_view text, const FastPrefixTrie& trie,
                                                                bool byte_fallback, const NormalizeOptions& options) {
    std::vector<std::uint32_t> out;
    // The prefix names this function in the missing-id failure message.
    Status st =
        encode_ids_into(native_pipeline(options, "fast_encode_text_native_ids: "), trie, byte_fallback, text, out);
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Result<std::vector<std::uint32_t>> encode_text_batch_one(std::string_view text, std::size_t index,
                                                         const FastPrefixTrie& trie, bool byte_fallback,
                                                         char32_t space_char) {
    std::vector<std::uint32_t> ids;
    // The index is passed so that a failed decode names this text's batch position.
    Status st = encode_ids_into(batch_pipeline(space_char), trie, byte_fallback, text, ids, index);
    if (!st) return std::unexpected(std::move(st.error()));
    return ids;
}

}  // namespace quillstem
