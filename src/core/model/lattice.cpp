#include "model/lattice.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quillstem {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Maps a double to an integer whose signed order is the IEEE 754 total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN): negative values have
// every bit but the sign flipped so that larger magnitudes sort lower.
std::int64_t total_order_key(double x) noexcept {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

// A stable counting sort over the end positions.
void Lattice::group_by_end() {
    list_begin.assign(n + 2, 0);
    for (const Edge& e : edges) ++list_begin[e.start + e.char_length + 1];
    for (std::size_t i = 1; i < n + 2; ++i) list_begin[i] += list_begin[i - 1];
    list_end.assign(list_begin.begin(), list_begin.end() - 1);
    order.resize(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Edge& e = edges[i];
        order[list_end[e.start + e.char_length]++] = static_cast<std::uint32_t>(i);
    }
    list_begin.pop_back();
}

void Lattice::prune(std::size_t k) {
    for (std::size_t e = 1; e <= n; ++e) {
        std::size_t b = list_begin[e], end = list_end[e];
        if (end - b <= k) continue;
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(b),
                         order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t x, std::uint32_t y) {
                             return total_order_key(edges[x].log_p) > total_order_key(edges[y].log_p);
                         });
        list_end[e] = b + k;
    }
}

void LatticeNodes::reset(std::size_t n) {
    score.assign(n + 1, kNegInf);
    best.assign(n + 1, kNoEdge);
    score[0] = 0.0;
}

void forward(const Lattice& lat, LatticeNodes& nodes) {
    for (std::size_t e = 1; e <= lat.n; ++e) {
        for (std::size_t i = lat.list_begin[e]; i < lat.list_end[e]; ++i) {
            const Lattice::Edge& edge = lat.edges[lat.order[i]];
            double s = nodes.score[edge.start];
            if (s == kNegInf) continue;
            double t = s + edge.log_p;
            if (t > nodes.score[e]) {
                nodes.score[e] = t;
                nodes.best[e] = lat.order[i];
            }
        }
    }
}

}  // namespace quillstem
