#include "train/forward_backward.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model/lattice.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

// log(e^u + e^t), with u the stored value and t the new term. An empty sum
// (-inf) is the identity, +inf absorbs everything; otherwise factor out the
// larger term: max + log(1 + e^-|u-t|), exact near zero thanks to log1p.
template <typename T>
T log_add(T u, T t) {
    constexpr T kInf = std::numeric_limits<T>::infinity();
    if (u == -kInf) return t;
    if (t == -kInf) return u;
    if (u == kInf || t == kInf) return kInf;
    return std::max(u, t) + std::log1p(std::exp(-std::fabs(u - t)));
}

// The lattice of vocabulary edges alone (byte fallback plays no part),
// scores unscaled.
template <typename Search>
void build(Lattice& lat, std::size_t n, Search&& search) {
    lat.reset(n);
    for (std::size_t p = 0; p < n; ++p)
        search(p, [&](const TrieToken& token, std::size_t len) { lat.add_token(p, token, len, 1.0); });
}

// The passes over `edges` (in order of start) in arithmetic T.
template <typename T>
Result<ForwardBackward> expectations(const std::vector<Lattice::Edge>& edges, std::size_t n, double freq) {
    constexpr T kNone = -std::numeric_limits<T>::infinity();
    // Edges stand in order of start, so alpha[start] is complete when read.
    std::vector<T> alpha(n + 1, kNone);
    alpha[0] = 0.0;
    for (const Lattice::Edge& e : edges) {
        T a = alpha[e.start];
        if (a == kNone) continue;
        const std::size_t end = e.start + e.char_length;
        alpha[end] = log_add(alpha[end], a + e.log_p);
    }
    const T log_z = alpha[n];
    if (log_z == kNone) return fail("lattice is disconnected; forward-backward requires complete trie coverage");

    std::vector<T> beta(n + 1, kNone);
    beta[n] = 0.0;
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
        T b = beta[it->start + it->char_length];
        if (b == kNone) continue;
        beta[it->start] = log_add(beta[it->start], b + it->log_p);
    }

    // Posterior of an edge: alpha[start] * p(edge) * beta[end] / Z, in log
    // space, evaluated as exp(b + (a + log_p) - log_z) * freq. One token text
    // is one trie record, so accumulating per record equals per text; the
    // texts are copied once per distinct token at the end.
    std::unordered_map<const TrieToken*, double> per_token;
    std::vector<const TrieToken*> first_seen;
    for (const Lattice::Edge& e : edges) {
        T a = alpha[e.start];
        T b = beta[e.start + e.char_length];
        if (a == kNone || b == kNone) continue;
        double w = static_cast<double>(std::exp(b + (a + e.log_p) - log_z) * freq);
        auto [it, inserted] = per_token.try_emplace(e.token, 0.0);
        if (inserted) first_seen.push_back(e.token);
        it->second += w;
    }
    ForwardBackward out;
    out.expected.reserve(first_seen.size());
    for (const TrieToken* token : first_seen) out.expected.emplace(std::string(token->text), per_token[token]);
    out.weighted_log_z = static_cast<double>(freq * log_z);
    if (!std::isfinite(out.weighted_log_z))
        return fail("forward-backward total is beyond the 64-bit float range; the scores are too large");
    return out;
}

}  // namespace

Result<ForwardBackward> forward_backward(std::string_view text, const FastPrefixTrie& trie, double freq) {
    // -0.0 < 0 is false, so negative zero passes as zero.
    if (!std::isfinite(freq) || freq < 0) return fail("freq must be finite and non-negative");
    if (text.empty() || freq == 0) return ForwardBackward{};

    Lattice lat;
    std::size_t n;
    std::u32string chars;
    if (is_ascii(text)) {
        n = text.size();
        build(lat, n, [&](std::size_t p, auto&& f) { trie.for_each_prefix_ascii(text, p, f); });
    } else {
        chars = decode_utf8(text);
        n = chars.size();
        build(lat, n, [&](std::size_t p, auto&& f) { trie.for_each_prefix_chars(chars, p, f); });
    }

    // Sums of scores near the double range would overflow (see path_scale),
    // and log-sums do not scale; such a vocabulary is summed with the wider
    // exponent of long double.
    if (path_scale(trie, text.size()) != 1.0) return expectations<long double>(lat.edges, n, freq);
    return expectations<double>(lat.edges, n, freq);
}

}  // namespace quillstem
