#include "encode/segmentations.hpp"

#include <string>

#include "encode/pipeline.hpp"
#include "encode/tokenizer_core.hpp"

namespace quillstem {

namespace {

// The words of the tokenizer's pipeline (its normalization and snapped
// pre-tokens), normalized anew on every walk into buffers of the walk's own:
// the visitor decodes, and may run other encodes on this thread.
WordSource words_of(const TokenizerCore& core, std::string_view text) {
    return [&core, text](const WordVisitor& visit) -> Status {
        const Pipeline p = core.pipeline();
        WordScratch s;
        Result<std::string_view> normalized = normalize_stage(p, text, s);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        pretokenize_stage(p, *normalized, s.words);
        for (const auto& [b, e] : s.words)
            if (Status st = visit(normalized->substr(b, e - b)); !st) return st;
        return {};
    };
}

}  // namespace

Result<NbestList> nbest_segmentations(const TokenizerCore& core, std::string_view text, std::size_t n) {
    auto list = nbest_list(core.trie, core.byte_fallback, words_of(core, text), n);
    if (!list) return list;
    std::size_t total = 0;
    for (std::size_t i = 0; i < list->size(); ++i) total += list->token_count(i);
    if (total > kMaxNbestTokens)
        return fail("the " + std::to_string(list->size()) + " best segmentations would hold " + std::to_string(total) +
                    " tokens, more than the limit of " + std::to_string(kMaxNbestTokens) +
                    "; ask for fewer or split the text");
    return list;
}

Result<std::vector<LatticeToken>> sample_segmentation(const TokenizerCore& core, std::string_view text,
                                                      const SampleOptions& options) {
    return sample_segmentation(core.trie, core.byte_fallback, words_of(core, text), options);
}

}  // namespace quillstem
