// N-gram mining over counted chunks, in extended grapheme clusters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillstem {

using CandidateCounts = std::unordered_map<std::string, std::uint64_t>;

CandidateCounts mine_ngrams(const std::vector<std::pair<std::string_view, std::uint64_t>>& chunks,
                            std::uint64_t max_ngram_length,
                            const std::unordered_set<std::string_view>& special_tokens);

}  // namespace quillstem
