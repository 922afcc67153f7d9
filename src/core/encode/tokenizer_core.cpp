// The tokenizer object: its vocabulary and its encodes, which run tokenizer_pipeline (pipeline.hpp).
#include "encode/tokenizer_core.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "cache/cached_decode.hpp"
#include "encode/detokenize.hpp"
#include "encode/pipeline.hpp"
#include "encode/word_scratch.hpp"
#include "id_arena.hpp"
#include "model/viterbi.hpp"
#include "text/utf8.hpp"
#include "worker_pool.hpp"

namespace quillstem {

// Two passes over `vocab`. The first sums token bytes so the trie reserves its storage once, e.g.
// "a" and "bc" give 3 bytes. The second inserts entries in order and stops at the first refused
// insert. Either way, the index is finished from what the trie holds, but walks are prepared only
// when every entry went in.
Status TokenizerCore::load_vocab(const std::vector<VocabEntry>& vocab) {
    trie = FastPrefixTrie::make(std::nullopt);
    std::size_t text_bytes = 0;
    for (const VocabEntry& e : vocab) text_bytes += e.token.size();
    trie.reserve(vocab.size(), text_bytes);
    index = IdIndex();
    index.reserve(vocab.size());
    Status result;
    for (const VocabEntry& e : vocab) {
        // The insert comes before the index add, so the index never names an entry the trie
        // refused.
        result = trie.insert_token(e.token, e.token_id, e.log_p);
        if (!result) break;
        index.add(e.token_id, e.token);
    }
    index.finish(trie);  // the entries the trie holds, also after a failure
    if (result) trie.prepare_walks();
    return result;
}

// Detokenization through the id index, with this tokenizer's space character.
Result<std::string> TokenizerCore::decode(std::span<const std::uint32_t> ids) const {
    return detokenize(ids, index, space_char);
}

// ---- vocabulary access --------------------------------------------------------

std::optional<std::uint32_t> TokenizerCore::token_to_id(std::string_view token) const {
    // An exact match may still carry no id, giving nullopt. Entries from load_vocab always have
    // one.
    auto meta = trie.exact_metadata(token);
    return meta ? meta->token_id : std::nullopt;
}

const TrieToken* TokenizerCore::id_to_token(std::uint32_t id) const noexcept { return index.first_with_id(trie, id); }

// index.order() lists trie token positions in (id, token) order. The pointers refer to the current
// trie and so last only until load_vocab replaces it.
std::vector<const TrieToken*> TokenizerCore::vocab_entries() const {
    const std::span<const TrieToken> tokens = trie.tokens();
    std::vector<const TrieToken*> out;
    out.reserve(index.order().size());
    for (std::uint32_t i : index.order()) out.push_back(&tokens[i]);
    return out;
}

// ---- further encodes ------------------------------------------------------------

Result<std::vector<ViterbiSpan>> TokenizerCore::encode_with_offsets(std::string_view text) const {
    // The driver's stages, with the normalization's alignment form in place of the first.
    const Pipeline p = pipeline();
    // tokenizer_pipeline does not gate, so this only swaps normalization for its aligned form,
    // which also gives each normalized character's source range.
    Result<AlignedText> aligned = normalize_with_alignment(text, p.options);
    if (!aligned) return std::unexpected(std::move(aligned.error()));
    const std::string_view norm = aligned->text;
    const auto& ranges = aligned->ranges;  // per character of norm
    std::vector<ByteRange> words;
    pretokenize_stage(p, norm, words);

    std::vector<ViterbiSpan> out;
    // char_pos advances only by the gap since the previous word's start, keeping the walk linear.
    // E.g. starts at byte 0 and then byte 4 of "aé b…" add 3 characters for "aé ".
    std::size_t word_index = 0, byte_pos = 0, char_pos = 0;  // where the current word starts
    Status st = decode_stage(p, trie, byte_fallback, norm, words, 0, [&](const CachedWord& word) -> Status {
        // This relies on decode_stage emitting each word once, in pretokenized order.
        const std::size_t begin = words[word_index++].first;
        char_pos += count_chars(norm.substr(byte_pos, begin - byte_pos));
        byte_pos = begin;
        for (const ViterbiSpan& s : word.spans()) {
            // NFKC ranges can overlap and need not ascend: a token covers
            // all that its characters came from.
            std::size_t lo = std::numeric_limits<std::size_t>::max(), hi = 0;
            // s.start and s.end count characters within the word. For example, a token over two
            // characters whose ranges are {5,6} and {4,7} gets lo 4 and hi 7.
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
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

// Each text is encoded on a worker into a thread-local buffer, and its ids are copied into the
// shared arena. Only after every text succeeds is `out` rebuilt: offsets are filled by prefix
// sums, then the spans are copied in text order.
Status TokenizerCore::encode_ids_flat(std::span<const std::string_view> texts, FlatIds& out) const {
    using IdSpan = std::span<const std::uint32_t>;
    IdArena arena;
    Result<std::vector<IdSpan>> spans = parallel_map<IdSpan>(texts.size(), [&](std::size_t i) -> Result<IdSpan> {
        // Reused across the texts a worker thread handles, so most texts need no new allocation.
        thread_local std::vector<std::uint32_t> buffer;
        if (Status st = encode_ids_into(texts[i], buffer); !st) return std::unexpected(std::move(st.error()));
        IdSpan kept = arena.add(buffer);
        // A buffer grown past 65536 ids is released, so one long text does not pin its memory on
        // the thread.
        if (buffer.capacity() > (std::size_t{1} << 16)) std::vector<std::uint32_t>().swap(buffer);
        return kept;
    });
    // On failure `out` has not been touched and keeps its previous contents.
    if (!spans) return std::unexpected(std::move(spans.error()));
    out.offsets.clear();
    out.offsets.reserve(texts.size() + 1);
    out.offsets.push_back(0);
    // Prefix sums: id counts 3, 0, 2 give offsets 0, 3, 3, 5.
    for (IdSpan s : *spans) out.offsets.push_back(out.offsets.back() + s.size());
    // Sized once to the total, then each text's span is copied at its offset.
    out.ids.resize(out.offsets.back());
    for (std::size_t i = 0; i < spans->size(); ++i)
        std::copy((*spans)[i].begin(), (*spans)[i].end(),
                  out.ids.begin() + static_cast<std::ptrdiff_t>(out.offsets[i]));
    return {};
}

Result<std::vector<std::string>> TokenizerCore::encode(std::string_view text) const {
    std::vector<std::string> out;
    if (Status st = encode_tokens_into(pipeline(), trie, byte_fallback, text, out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

Result<TokenPieces> TokenizerCore::encode_pieces(std::string_view text) const {
    TokenPieces out;
    if (Status st = encode_pieces_into(pipeline(), trie, byte_fallback, text, out); !st)
        return std::unexpected(std::move(st.error()));
    return out;
}

Status TokenizerCore::encode_ids_into(std::string_view text, std::vector<std::uint32_t>& out) const {
    // Qualified, because the unqualified name would find this member function itself.
    return quillstem::encode_ids_into(pipeline(), trie, byte_fallback, text, out);
}

Result<std::vector<std::uint32_t>> TokenizerCore::encode_ids(std::string_view text) const {
    std::vector<std::uint32_t> out;
    if (Status st = encode_ids_into(text, out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace quillstem
