// Decode diagnostics: how long a text's lattice takes to search and to pass
// over, for tuning a vocabulary (see forward_backward.hpp for the folder).
#pragma once

#include <cstddef>
#include <string_view>

#include "model/trie.hpp"

namespace quillstem {

struct ViterbiDiagnostics {
    double search_seconds = 0.0;   // the trie walks that find the edges
    double forward_seconds = 0.0;  // the forward pass over the built lattice
    std::size_t edges = 0;
    std::size_t nodes = 0;
};
ViterbiDiagnostics diagnostic_viterbi(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback);

}  // namespace quillstem
