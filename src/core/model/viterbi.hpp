// model/ owns the vocabulary and what is computed from it alone: the prefix
// trie (trie.hpp), the byte tokens (byte_token.hpp), the id index
// (id_index.hpp), the lattice (lattice.hpp), the best segmentation (this
// file) and the other segmentations (sampling.hpp). It may call text/ and
// the shared pieces at the top of src/core; it never calls cache/ (the word
// cache sits above it and calls it) nor anything else above.
//
// Why the segmenter is built this way. A word's best segmentation is the
// highest-scoring path through its lattice (lattice.hpp), and most decodes
// are of short words, one after another on a cold cache, so the common
// case gets no lattice at all: positions are visited in order, and when
// position p is reached its best total is final (every step into p starts
// before it), so each token the trie finds from p offers itself to the
// node where it ends at once (best_path in viterbi.cpp). The same strict
// comparison in the same order keeps the same winner as a forward pass
// over the lattice would. Only a pruned decode, which must rank the edges
// that end at a node, builds the lattice. Texts that are all ASCII are
// walked byte by byte; others are decoded to scalar values once. Scratch
// storage is kept per thread between decodes. A character that no token
// starts becomes its UTF-8 bytes as byte tokens when byte fallback is on,
// and otherwise the lattice is disconnected, an error. Scores near the
// double range are scaled by a power of two (path_scale) so that sums
// cannot overflow without changing any comparison.
//
// Every offset produced here counts Unicode scalar values.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

// One decoded token: offsets in scalar values, end exclusive.
struct ViterbiSpan {
    std::string token;
    std::optional<std::uint32_t> token_id;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const ViterbiSpan&) const = default;
};

// `text` must be pure ASCII; positions are byte positions.
Result<std::vector<ViterbiSpan>> viterbi_decode_ascii(std::string_view text, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node);
Result<std::vector<ViterbiSpan>> viterbi_decode_chars(std::u32string_view chars, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node);
// Picks the ASCII form when every byte is below 0x80, else decodes once.
Result<std::vector<ViterbiSpan>> viterbi_decode(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback,
                                                std::optional<std::size_t> max_edges_per_node);

// A node of the unpruned decode: its best total, the token of the best
// path's last step into it (null: a byte-fallback step, one character
// spelled as its UTF-8 bytes) and where that step starts.
struct BestStep {
    double score;
    const TrieToken* token;
    std::size_t start;
};

// The unpruned best path of a word without spans, for the word cache, which
// records it in a form of its own: `ends` holds where the path's steps end,
// the last step first, and steps[end] is the step that ends there.
struct BestPath {
    std::span<const std::size_t> ends;
    std::span<const BestStep> steps;
};

// The best path of a non-empty `word` of valid UTF-8, into `path`. It lies
// in the calling thread's scratch: valid until the thread's next decode.
Status viterbi_best_path(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback, BestPath& path);

}  // namespace quillstem
