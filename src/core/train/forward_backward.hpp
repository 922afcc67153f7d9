// train/ owns what a vocabulary trainer needs from the core: the
// forward-backward expectations of a text under a vocabulary (this file),
// the seed n-grams a vocabulary starts from (ngram_mining.hpp), and timed
// decode diagnostics (diagnostics.hpp). It sits on top beside encode/ and
// may call model/, text/ and the shared pieces at the top of src/core; it
// never uses the word cache (a trainer's vocabulary changes every round).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

struct ForwardBackward {
    std::unordered_map<std::string, double> expected;  // token text -> expected count x freq
    double weighted_log_z = 0.0;                       // freq x log Z
};

// The expected count of every vocabulary token over all segmentations of
// `text` (weighted by their probabilities), times freq, and freq x log Z.
// Byte fallback plays no part: the trie must cover the whole text.
Result<ForwardBackward> forward_backward(std::string_view text, const FastPrefixTrie& trie, double freq);

}  // namespace quillstem
