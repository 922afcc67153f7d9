// A tokenizer's other segmentations of a text (model/sampling.hpp): the
// n best and random draws over the text as the tokenizer's encoders see
// it, normalized and pre-tokenized the same way.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "encode/tokenizer_core.hpp"
#include "error.hpp"
#include "model/sampling.hpp"

namespace quillstem {

// The n best as a caller spells them all out: refused when together they
// would hold more than kMaxNbestTokens tokens.
constexpr std::size_t kMaxNbestTokens = std::size_t{1} << 25;
Result<NbestList> nbest_segmentations(const TokenizerCore& core, std::string_view text, std::size_t n);
Result<std::vector<LatticeToken>> sample_segmentation(const TokenizerCore& core, std::string_view text,
                                                      const SampleOptions& options);

}  // namespace quillstem
