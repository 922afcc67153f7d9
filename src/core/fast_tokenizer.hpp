// The tokenizer object's core (owned trie, fixed pipeline) and the batch
// diagnostics probe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "normalizer.hpp"
#include "trie.hpp"

namespace quillstem {

struct TokenizerCore {
    FastPrefixTrie trie = FastPrefixTrie::make(std::nullopt);
    char32_t space_char = kMetaspace;
    bool byte_fallback = true;

    Result<std::vector<std::string>> encode(std::string_view text) const;
    Result<std::vector<std::uint32_t>> encode_ids(std::string_view text) const;
};

struct BatchDiagnostics {
    double total = 0, norm = 0, pre = 0, viterbi = 0, alloc = 0;
    std::uint64_t chunks = 0, tokens = 0, edges = 0, states = 0;
};
// Runs on the calling thread (the caller releases the interpreter lock
// around it and sets `total`).
Result<BatchDiagnostics> diagnostic_batch(const std::vector<std::string_view>& texts,
                                          const FastPrefixTrie& trie, bool byte_fallback);

}  // namespace quillstem
