/*
 * Builds one text's lattice the way a decoder does and times its two costly phases apart: the trie
 * searches at every character position, and the forward pass over the finished lattice. Vocabulary
 * edges and byte-fallback edges are counted as they are added, and nodes are counted after the
 * pass.
 */
#include "train/diagnostics.hpp"

#include <string>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "model/lattice.hpp"
#include "text/utf8.hpp"

namespace quillstem {

ViterbiDiagnostics diagnostic_viterbi(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback) {
    std::u32string chars = decode_utf8(text);
    const double scale = path_scale(trie, text.size());
    Lattice lat;
    lat.reset(chars.size());
    ViterbiDiagnostics d;
    // Matches of one position, collected inside the timed search and turned
    // into edges outside it.
    std::vector<std::pair<const TrieToken*, std::size_t>> found;
    found.reserve(8);
    for (std::size_t p = 0; p < chars.size(); ++p) {
        found.clear();
        auto t0 = Clock::now();
        trie.for_each_prefix_chars(chars, p,
                                   [&](const TrieToken& token, std::size_t len) { found.emplace_back(&token, len); });
        auto t1 = Clock::now();
        d.search_seconds += seconds_between(t0, t1);
        std::size_t before = lat.edges.size();
        for (auto [token, len] : found) lat.add_token(p, *token, len, scale);
        // Fallback edges are added only where no vocabulary token starts at p; they are built from
        // the character's 1 to 4 UTF-8 bytes.
        if (byte_fallback && found.empty()) {
            unsigned char bytes[4];
            std::size_t count = utf8_bytes(chars[p], bytes);
            lat.add_fallback(trie, p, bytes, count, scale);
        }
        // Takes the growth of the edge list, so token and fallback edges are both counted.
        d.edges += lat.edges.size() - before;
    }
    // Grouping is left outside the timed span, like the node allocation below.
    lat.group_by_end();
    LatticeNodes nodes;
    nodes.reset(lat.n);  // made before the clock starts: only the pass is timed
    auto t0 = Clock::now();
    forward(lat, nodes);
    auto t1 = Clock::now();
    d.forward_seconds = seconds_between(t0, t1);
    d.nodes = nodes.score.size();
    return d;
}

}  // namespace quillstem
