#include "encode/segmentations.hpp"

#include <string>

#include "encode/pipeline.hpp"
#include "normalize/normalizer.hpp"

namespace quillstem {

namespace {

// The pre-tokens of the tokenizer's normalized text, as words; normalized
// anew on every walk.
WordSource words_of(const TokenizerCore& core, std::string_view text) {
    return [&core, text](const WordVisitor& visit) -> Status {
        std::string normalized;
        if (Status st = normalize_into(text, default_normalize_options(core.space_char), normalized); !st) return st;
        std::vector<ByteRange> words;
        snapped_pretoken_ranges(normalized, get_full_pretok_regex(), words);
        for (const auto& [b, e] : words)
            if (Status st = visit(std::string_view(normalized).substr(b, e - b)); !st) return st;
        return {};
    };
}

}  // namespace

Result<std::vector<ScoredSegmentation>> nbest_segmentations(const TokenizerCore& core, std::string_view text,
                                                            std::size_t n) {
    return nbest_segmentations(core.trie, core.byte_fallback, words_of(core, text), n);
}

Result<std::vector<LatticeToken>> sample_segmentation(const TokenizerCore& core, std::string_view text,
                                                      const SampleOptions& options) {
    return sample_segmentation(core.trie, core.byte_fallback, words_of(core, text), options);
}

}  // namespace quillstem
