// The tokenizer object's fixed pipeline (normalize, pre-tokenize with
// grapheme snapping, cached word decode) and the stage-by-stage timing probe.
#include "encode/tokenizer_core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "clock.hpp"
#include "encode/detokenize.hpp"
#include "id_arena.hpp"
#include "encode/pipeline.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "cache/cached_decode.hpp"
#include "model/viterbi.hpp"
#include "encode/word_scratch.hpp"
#include "worker_pool.hpp"

namespace quillstem {

namespace {

// Runs the per-text pipeline and hands every pre-token's cached decode, in
// order, to `emit(word, pre_token_count)`, which may stop the text with an
// error. Pre-tokens are byte ranges of the normalized text, so no word is
// copied on the way to the cache.
template <typename Emit>
Status for_each_word(const TokenizerCore& core, std::string_view text, Emit&& emit) {
    ScratchUse scratch;
    std::string& normalized = scratch->normalized;
    std::vector<ByteRange>& words = scratch->words;
    if (Status st = normalize_into(text, default_normalize_options(core.space_char), normalized); !st) return st;
    const std::string_view norm = normalized;
    snapped_pretoken_ranges(norm, get_full_pretok_regex(), words);
    return for_each_cached_word(
        norm, words, core.trie, core.byte_fallback, [&](const CachedWord& word) { return emit(word, words.size()); },
        [](std::string_view, CoreError&& e) -> Status { return std::unexpected(std::move(e)); });
}

}  // namespace

Status TokenizerCore::load_vocab(const std::vector<VocabEntry>& vocab) {
    trie = FastPrefixTrie::make(std::nullopt);
    std::size_t text_bytes = 0;
    for (const VocabEntry& e : vocab) text_bytes += e.token.size();
    trie.reserve(vocab.size(), text_bytes);
    index = IdIndex();
    index.reserve(vocab.size());
    Status result;
    for (const VocabEntry& e : vocab) {
        result = trie.insert_token(e.token, e.token_id, e.log_p);
        if (!result) break;
        index.add(e.token_id, e.token);
    }
    index.finish(trie);  // the entries the trie holds, also after a failure
    return result;
}

Result<std::string> TokenizerCore::decode(std::span<const std::uint32_t> ids) const {
    return detokenize(ids, index, space_char);
}

// ---- vocabulary access --------------------------------------------------------

std::optional<std::uint32_t> TokenizerCore::token_to_id(std::string_view token) const {
    auto meta = trie.exact_metadata(token);
    return meta ? meta->token_id : std::nullopt;
}

const TrieToken* TokenizerCore::id_to_token(std::uint32_t id) const noexcept {
    return index.first_with_id(trie, id);
}

std::vector<const TrieToken*> TokenizerCore::vocab_entries() const {
    const std::span<const TrieToken> tokens = trie.tokens();
    std::vector<const TrieToken*> out;
    out.reserve(index.order().size());
    for (std::uint32_t i : index.order()) out.push_back(&tokens[i]);
    return out;
}

// ---- further encodes ------------------------------------------------------------

Result<std::vector<ViterbiSpan>> TokenizerCore::encode_with_offsets(std::string_view text) const {
    Result<AlignedText> aligned = normalize_with_alignment(text, default_normalize_options(space_char));
    if (!aligned) return std::unexpected(std::move(aligned.error()));
    const std::string_view norm = aligned->text;
    const auto& ranges = aligned->ranges;  // per character of norm
    std::vector<ByteRange> words;
    snapped_pretoken_ranges(norm, get_full_pretok_regex(), words);

    std::vector<ViterbiSpan> out;
    std::size_t word_index = 0, byte_pos = 0, char_pos = 0;  // where the current word starts
    Status st = for_each_cached_word(
        norm, words, trie, byte_fallback,
        [&](const CachedWord& word) -> Status {
            const std::size_t begin = words[word_index++].first;
            char_pos += count_chars(norm.substr(byte_pos, begin - byte_pos));
            byte_pos = begin;
            for (const ViterbiSpan& s : word.spans()) {
                // NFKC ranges can overlap and need not ascend: a token covers
                // all that its characters came from.
                std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0;
                for (std::size_t c = char_pos + s.start; c < char_pos + s.end; ++c) {
                    // at(): the aligned text is the encoder's normalized text,
                    // character for character; were it not, fail loudly
                    const auto& [from, to] = ranges.at(c);
                    lo = std::min(lo, from);
                    hi = std::max(hi, to);
                }
                out.push_back(ViterbiSpan{s.token, s.token_id, lo, hi});
            }
            return {};
        },
        [](std::string_view, CoreError&& e) -> Status { return std::unexpected(std::move(e)); });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Status TokenizerCore::encode_ids_flat(std::span<const std::string_view> texts, FlatIds& out) const {
    using IdSpan = std::span<const std::uint32_t>;
    IdArena arena;
    Result<std::vector<IdSpan>> spans = parallel_map<IdSpan>(texts.size(), [&](std::size_t i) -> Result<IdSpan> {
        thread_local std::vector<std::uint32_t> buffer;
        if (Status st = encode_ids_into(texts[i], buffer); !st) return std::unexpected(std::move(st.error()));
        IdSpan kept = arena.add(buffer);
        if (buffer.capacity() > (std::size_t{1} << 16)) std::vector<std::uint32_t>().swap(buffer);
        return kept;
    });
    if (!spans) return std::unexpected(std::move(spans.error()));
    out.offsets.clear();
    out.offsets.reserve(texts.size() + 1);
    out.offsets.push_back(0);
    for (IdSpan s : *spans) out.offsets.push_back(out.offsets.back() + s.size());
    out.ids.resize(out.offsets.back());
    for (std::size_t i = 0; i < spans->size(); ++i)
        std::copy((*spans)[i].begin(), (*spans)[i].end(), out.ids.begin() + static_cast<std::ptrdiff_t>(out.offsets[i]));
    return {};
}

Result<std::vector<std::string>> TokenizerCore::encode(std::string_view text) const {
    std::vector<std::string> out;
    Status st = for_each_word(*this, text, [&](const CachedWord& word, std::size_t pre_tokens) -> Status {
        if (out.empty()) out.reserve(pre_tokens * 2);
        word.append_tokens(out);
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Status TokenizerCore::encode_ids_into(std::string_view text, std::vector<std::uint32_t>& out) const {
    out.clear();
    return for_each_word(*this, text, [&](const CachedWord& word, std::size_t pre_tokens) -> Status {
        if (!word.has_all_ids())
            return fail("decoded token " + quote_token(word.token(word.first_without_id())) +
                        " has no integer ID");
        if (out.empty()) out.reserve(pre_tokens * 2);
        word.append_ids(out);
        return {};
    });
}

Result<std::vector<std::uint32_t>> TokenizerCore::encode_ids(std::string_view text) const {
    std::vector<std::uint32_t> out;
    if (Status st = encode_ids_into(text, out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// ---- batch diagnostics ------------------------------------------------------

Result<BatchDiagnostics> diagnostic_batch(const std::vector<std::string_view>& texts, const FastPrefixTrie& trie,
                                          bool byte_fallback) {
    BatchDiagnostics d;
    const NormalizeOptions options = default_normalize_options(kMetaspace);
    const PretokPattern& pattern = get_full_pretok_regex();
    std::vector<ByteRange> matches;
    std::vector<std::string_view> pretokens;
    std::u32string chars;

    for (std::string_view text : texts) {
        auto t0 = Clock::now();
        Result<std::string> normalized = normalize_inner(text, options);
        auto t1 = Clock::now();
        d.norm += seconds_between(t0, t1);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        const std::string_view norm = *normalized;

        // The raw matches, without snapping to grapheme clusters.
        t0 = Clock::now();
        matches.clear();
        find_all(pattern, norm, matches);
        pretokens.clear();
        for (const auto& [begin, end] : matches) pretokens.push_back(norm.substr(begin, end - begin));
        t1 = Clock::now();
        d.pre += seconds_between(t0, t1);
        d.chunks += pretokens.size();

        for (std::string_view word : pretokens) {
            // Uncached and unpruned: the counts describe a decode from scratch.
            t0 = Clock::now();
            const bool ascii = is_ascii(word);
            Result<std::vector<ViterbiSpan>> spans;
            if (ascii) {
                spans = viterbi_decode_ascii(word, trie, byte_fallback, std::nullopt);
            } else {
                chars.clear();
                decode_utf8_into(word, chars);
                spans = viterbi_decode_chars(chars, trie, byte_fallback, std::nullopt);
            }
            t1 = Clock::now();
            if (!spans) return std::unexpected(std::move(spans.error()));
            const double decode_seconds = seconds_between(t0, t1);

            const std::size_t nchars = ascii ? word.size() : chars.size();

            // What a caller pays to hand the token texts out and drop them.
            t0 = Clock::now();
            {
                std::vector<std::string> texts_out;
                texts_out.reserve(spans->size());
                for (const ViterbiSpan& span : *spans) texts_out.push_back(span.token);
            }
            t1 = Clock::now();

            d.viterbi += decode_seconds;
            d.tokens += spans->size();
            d.edges += spans->size();
            d.states += nchars + 1;
            d.alloc += seconds_between(t0, t1);
        }
    }
    return d;
}

}  // namespace quillstem
