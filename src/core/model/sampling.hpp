// Segmentations other than the best one: the n most probable segmentations
// of a whole text, and segmentations drawn at random from the unigram
// lattice (forward filtering, backward sampling) or from the n best. The
// text comes as its words (normalized and pre-tokenized by the caller,
// encode/segmentations.hpp), each segmented on its own.
//
// The lattice is the one the segmenter searches: at every character the
// vocabulary tokens that start there, and, with byte fallback, one step of
// byte tokens at a character where no token starts. A segmentation's score
// is the sum of its steps' log probabilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "error.hpp"
#include "model/trie.hpp"

namespace quillstem {

// The largest n of an n-best list (and nbest_size of a sample).
constexpr std::size_t kMaxNbest = 1024;

struct LatticeToken {
    std::string token;
    std::optional<std::uint32_t> token_id;
    bool operator==(const LatticeToken&) const = default;
};

// The words of a text in order: words(visit) hands each to visit, and stops
// with the first error either returns.
using WordVisitor = std::function<Status(std::string_view)>;
using WordSource = std::function<Status(const WordVisitor&)>;

// The n most probable segmentations of the whole text, best first (equal
// scores in no set order); fewer when the text has fewer. They are kept as
// the best segmentation plus, for each other, the few words where it takes
// another path, so that the list costs about the text's size plus n times
// the longest word, and each segmentation is spelled out only when asked.
class NbestList {
public:
    NbestList();
    NbestList(NbestList&&) noexcept;
    NbestList& operator=(NbestList&&) noexcept;
    ~NbestList();

    std::size_t size() const;
    // Its score: the sum of its tokens' log probabilities (-inf when that
    // sum is beyond the double range).
    double score(std::size_t i) const;
    // How many tokens tokens(i) holds, without spelling them out.
    std::size_t token_count(std::size_t i) const;
    std::vector<LatticeToken> tokens(std::size_t i) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend Result<NbestList> nbest_list(const FastPrefixTrie&, bool, const WordSource&, std::size_t);
};

// The working memory an n-best list may take besides the text's own best
// segmentation: the search of one word's n best paths and the other paths
// kept. A word too long for it at the n asked is an error, not a failed
// allocation.
constexpr std::size_t kNbestWorkBytes = std::size_t{128} << 20;

// n is 1 to kMaxNbest.
Result<NbestList> nbest_list(const FastPrefixTrie& trie, bool byte_fallback, const WordSource& words, std::size_t n);

struct SampleOptions {
    double alpha = 1.0;            // P(segmentation) taken as proportional to P^alpha; finite, >= 0
    std::int64_t nbest_size = -1;  // < 0 the whole lattice; 0 or 1 the best segmentation; else the n best
    std::uint64_t seed = 0;
};

// One segmentation drawn at random; the same seed gives the same draw.
// Every score and every alpha that is finite is summed without overflow
// (scaled by a power of two as the best segmentation is, see path_scale).
Result<std::vector<LatticeToken>> sample_segmentation(const FastPrefixTrie& trie, bool byte_fallback,
                                                      const WordSource& words, const SampleOptions& options);

// A seed for a caller that gave none: differs from call to call.
std::uint64_t fresh_seed() noexcept;

// The ids of `tokens`; fails like encode_ids on a token without one.
Result<std::vector<std::uint32_t>> ids_of_tokens(const std::vector<LatticeToken>& tokens);

}  // namespace quillstem
