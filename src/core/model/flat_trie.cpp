#include "model/flat_trie.hpp"

#include <algorithm>

namespace quillstem {

FlatTrie::FlatTrie(std::vector<Edge> edges, std::uint32_t node_count, std::span<const double> log_p) {
    // Each node's edges together, by character.
    std::sort(edges.begin(), edges.end(),
              [](const Edge& a, const Edge& b) { return a.parent != b.parent ? a.parent < b.parent : a.ch < b.ch; });
    std::vector<std::uint32_t> begin(std::size_t{node_count} + 1, 0);  // node's first edge in `edges`
    for (const Edge& e : edges) ++begin[e.parent + 1];
    for (std::size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];

    // Breadth first: a node's children get consecutive numbers, in the order
    // of their characters; `order` holds the trie's node numbers by new number.
    std::vector<std::uint32_t> order;
    order.reserve(node_count);
    order.push_back(0);
    nodes_.reserve(std::size_t{node_count} + 1);
    nodes_.push_back(Node{0, 0, kNoToken});
    tokens_.reserve(std::size_t{node_count} + 1);
    tokens_.push_back(kNone);
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::uint32_t old = order[n];
        nodes_[n].first = static_cast<std::uint32_t>(nodes_.size());
        for (std::uint32_t k = begin[old]; k < begin[old + 1]; ++k) {
            const Edge& e = edges[k];
            order.push_back(e.child);
            nodes_.push_back(Node{e.ch, 0, e.token == kNone ? kNoToken : log_p[e.token]});
            tokens_.push_back(e.token);
        }
    }
    // Nodes no edge reaches (none in a trie) are simply left out.
    nodes_.push_back(Node{0, static_cast<std::uint32_t>(nodes_.size()), kNoToken});
    tokens_.push_back(kNone);

    for (std::uint32_t k = nodes_[0].first; k < nodes_[1].first; ++k)
        if (nodes_[k].label < kRootDirect) root_ascii_[nodes_[k].label] = k;

    // The children of the root beyond ASCII, and of every node with more than
    // a scan looks through, into the hash table.
    auto is_wide = [&](std::size_t n) { return n == 0 || nodes_[n + 1].first - nodes_[n].first > kLinearChildren; };
    std::size_t wide_edges = 0;
    for (std::size_t n = 0; n + 1 < nodes_.size(); ++n)
        if (is_wide(n)) wide_edges += nodes_[n + 1].first - nodes_[n].first;
    if (wide_edges == 0) return;
    std::size_t slots = 16;
    while (slots < 2 * wide_edges) slots *= 2;
    wide_.assign(slots, WideEdge{0, 0, 0});
    const std::size_t mask = slots - 1;
    for (std::size_t n = 0; n + 1 < nodes_.size(); ++n) {
        if (!is_wide(n)) continue;
        const auto parent = static_cast<std::uint32_t>(n);
        for (std::uint32_t k = nodes_[n].first; k < nodes_[n + 1].first; ++k) {
            std::size_t i = wide_slot(parent, nodes_[k].label, mask);
            while (wide_[i].child != 0) i = (i + 1) & mask;
            wide_[i] = WideEdge{parent, nodes_[k].label, k};
        }
    }
}

}  // namespace quillstem
