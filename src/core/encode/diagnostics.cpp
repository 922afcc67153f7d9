// The stage-by-stage timing probe.
//
// Why it does not call the driver: it times each stage on its own, and its decode stage decodes every word
// from scratch, uncached and unpruned, so that the counts (tokens, lattice states) describe the decoder's own
// work rather than the cache's. It shares the first two stages with the driver (diagnostics_pipeline: the
// default normalization, the full pattern's matches as they are).
#include "encode/diagnostics.hpp"

#include <optional>
#include <string>

#include "clock.hpp"
#include "encode/pipeline.hpp"
#include "encode/word_scratch.hpp"
#include "model/viterbi.hpp"
#include "text/utf8.hpp"

namespace quillstem {

Result<BatchDiagnostics> diagnostic_batch(const std::vector<std::string_view>& texts, const FastPrefixTrie& trie,
                                          bool byte_fallback) {
    BatchDiagnostics d;
    const Pipeline p = diagnostics_pipeline();
    ScratchUse scratch;
    std::vector<std::string_view> pretokens;
    std::u32string chars;

    for (std::string_view text : texts) {
        auto t0 = Clock::now();
        Result<std::string_view> normalized = normalize_stage(p, text, *scratch);
        auto t1 = Clock::now();
        d.norm += seconds_between(t0, t1);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        const std::string_view norm = *normalized;

        t0 = Clock::now();
        pretokenize_stage(p, norm, scratch->words);
        pretokens.clear();
        for (const auto& [begin, end] : scratch->words) pretokens.push_back(norm.substr(begin, end - begin));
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
