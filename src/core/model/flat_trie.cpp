#include "model/flat_trie.hpp"

#include <algorithm>
#include <utility>

namespace quillstem {

FlatTrie::FlatTrie(std::vector<Edge> edges, std::uint32_t node_count, std::span<const double> log_p) {
    // Each node's edges together, by character.
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.parent != b.parent ? a.parent < b.parent : a.ch < b.ch; });
    std::vector<std::uint32_t> begin(std::size_t{node_count} + 1, 0);  // node's first edge in `edges`
    for (const Edge& e : edges) ++begin[e.parent + 1];
    for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];

    // Depth first, each node's children as one block of consecutive
    // numbers in the order of their characters, given when the node is
    // reached: a node's first child's block follows its own, so a chain of
    // single children is a run of records. `pending` holds (trie node,
    // number) of the nodes whose blocks are still to give, the next on top.
    nodes_.reserve(node_count);
    tokens_.reserve(node_count);
    nodes_.push_back(Node{0, 0, kNoToken});
    tokens_.push_back(kNone);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending{{0, 0}};
    struct Wide {
        std::uint32_t node, first, count;
    };
    std::vector<Wide> wide;  // the root, and the nodes with more children than a scan looks through
    while (!pending.empty()) {
        const auto [old, number] = pending.back();
        pending.pop_back();
        const std::uint32_t count = begin[old + 1] - begin[old];
        const auto first = static_cast<std::uint32_t>(nodes_.size());
        nodes_[number].first = first;
        nodes_[number].label |= std::min(count, kMaxCount) << kCharBits;
        if (number == 0 || count > kLinearChildren) wide.push_back(Wide{number, first, count});
        for (std::uint32_t k = begin[old]; k < begin[old + 1]; ++k) {
            const Edge& e = edges[k];
            nodes_.push_back(Node{static_cast<std::uint32_t>(e.ch), 0, e.token == kNone ? kNoToken : log_p[e.token]});
            tokens_.push_back(e.token);
        }
        for (std::uint32_t k = begin[old + 1]; k-- > begin[old];)
            pending.emplace_back(edges[k].child, first + (k - begin[old]));
    }

    for (std::uint32_t k = 1; k <= std::min<std::uint32_t>(wide[0].count, nodes_.size() - 1); ++k)
        if (const char32_t c = nodes_[k].label & kCharMask; c < kRootDirect) root_ascii_[c] = k;

    // The children of the root beyond ASCII, and of every node with more than
    // a scan looks through, into the hash table.
    std::size_t wide_edges = 0;
    for (const Wide& w : wide) wide_edges += w.count;
    if (wide_edges == 0) return;
    std::size_t slots = 16;
    while (slots < 2 * wide_edges) slots *= 2;
    wide_.assign(slots, WideEdge{0, 0, 0});
    const std::size_t mask = slots - 1;
    for (const Wide& w : wide) {
        for (std::uint32_t k = w.first; k < w.first + w.count; ++k) {
            const char32_t c = nodes_[k].label & kCharMask;
            std::size_t i = wide_slot(w.node, c, mask);
            while (wide_[i].child != 0) i = (i + 1) & mask;
            wide_[i] = WideEdge{w.node, c, k};
        }
    }
}

}  // namespace quillstem
