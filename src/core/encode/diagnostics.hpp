// The stage-by-stage timing probe behind fast_diagnostic_batch (see diagnostics.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

struct BatchDiagnostics {
    double total = 0, norm = 0, pre = 0, viterbi = 0, alloc = 0;
    std::uint64_t chunks = 0, tokens = 0, edges = 0, states = 0;
};
// Runs on the calling thread (the caller releases the interpreter lock
// around it and sets `total`).
Result<BatchDiagnostics> diagnostic_batch(const std::vector<std::string_view>& texts, const FastPrefixTrie& trie,
                                          bool byte_fallback);

}  // namespace quillstem
