#include "model/sampling.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <utility>

#include "model/byte_token.hpp"
#include "model/lattice.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// One step of a word's lattice: a vocabulary token, or (token null) the
// byte tokens of the one character at `start`.
struct Step {
    std::size_t start;
    std::size_t end;
    double log_p;
    const TrieToken* token;
    unsigned char bytes[4];
    unsigned char byte_count;
};

// A word's lattice: its steps by ascending start and, per end node, the
// indices of the steps that end there.
struct WordLattice {
    std::size_t n = 0;
    std::vector<Step> steps;
    std::vector<std::vector<std::uint32_t>> ending;
};

Result<WordLattice> build_lattice(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    WordLattice lat;
    const std::u32string chars = decode_utf8(word);
    lat.n = chars.size();
    lat.steps.reserve(lat.n * 2);
    for (std::size_t p = 0; p < lat.n; ++p) {
        const std::size_t before = lat.steps.size();
        trie.for_each_prefix_chars(chars, p, [&](const TrieToken& token, std::size_t len) {
            lat.steps.push_back(Step{p, p + len, token.log_p, &token, {}, 0});
        });
        if (lat.steps.size() != before || !byte_fallback) continue;
        Step s{p, p + 1, 0.0, nullptr, {}, 0};
        s.byte_count = static_cast<unsigned char>(utf8_bytes(chars[p], s.bytes));
        s.log_p = fallback_log_p(trie, s.bytes, s.byte_count, 1.0);
        lat.steps.push_back(s);
    }
    lat.ending.resize(lat.n + 1);
    for (std::size_t i = 0; i < lat.steps.size(); ++i)
        lat.ending[lat.steps[i].end].push_back(static_cast<std::uint32_t>(i));
    return lat;
}

void append_step_tokens(const Step& s, const FastPrefixTrie& trie, std::vector<LatticeToken>& out) {
    if (s.token) {
        out.push_back(LatticeToken{std::string(s.token->text), s.token->token_id});
        return;
    }
    for (unsigned i = 0; i < s.byte_count; ++i) {
        const TrieToken* b = trie.byte_token(s.bytes[i]);
        out.push_back(LatticeToken{byte_token(s.bytes[i]), b ? b->token_id : std::nullopt});
    }
}

Status disconnected(std::size_t n) {
    return fail("lattice disconnected at character index " + std::to_string(n) +
                "; enable byte fallback or provide complete vocabulary coverage");
}

// The best score from node 0 to every node (-inf: unreachable).
std::vector<double> best_prefix_scores(const WordLattice& lat) {
    std::vector<double> best(lat.n + 1, kNegInf);
    best[0] = 0.0;
    for (const Step& s : lat.steps)
        if (best[s.start] != kNegInf) best[s.end] = std::max(best[s.end], best[s.start] + s.log_p);
    return best;
}

// A word's n best paths as step indices in text order, best first: A*
// from the end node back to the start, with the best prefix score of a
// node as its exact remaining cost, so complete paths come out in order.
struct WordPath {
    std::vector<std::uint32_t> steps;
    double score;
};
Result<std::vector<WordPath>> word_nbest(const WordLattice& lat, std::size_t n) {
    if (lat.n == 0) return std::vector<WordPath>{WordPath{{}, 0.0}};
    const std::vector<double> best = best_prefix_scores(lat);
    if (best[lat.n] == kNegInf) return std::unexpected(disconnected(lat.n).error());
    struct Partial {
        std::size_t node;
        double suffix;
        std::uint32_t step;  // the step leaving `node`; unused at the end node
        std::uint32_t next;  // the partial this one extends; kNone at the end node
    };
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<Partial> partials{Partial{lat.n, 0.0, 0, kNone}};
    struct Queued {
        double priority;
        std::uint64_t order;  // first pushed first among equals: a deterministic result
        std::uint32_t partial;
        bool operator<(const Queued& o) const {
            return priority != o.priority ? priority < o.priority : order > o.order;
        }
    };
    std::priority_queue<Queued> queue;
    std::uint64_t pushed = 0;
    queue.push(Queued{best[lat.n], pushed++, 0});
    std::vector<WordPath> out;
    while (!queue.empty() && out.size() < n) {
        const std::uint32_t at = queue.top().partial;
        queue.pop();
        const Partial p = partials[at];
        if (p.node == 0) {
            WordPath path{{}, p.suffix};
            for (std::uint32_t i = at; partials[i].next != kNone; i = partials[i].next)
                path.steps.push_back(partials[i].step);
            out.push_back(std::move(path));
            continue;
        }
        for (std::uint32_t si : lat.ending[p.node]) {
            const Step& s = lat.steps[si];
            if (best[s.start] == kNegInf) continue;
            const double suffix = p.suffix + s.log_p;
            partials.push_back(Partial{s.start, suffix, si, at});
            queue.push(Queued{best[s.start] + suffix, pushed++, static_cast<std::uint32_t>(partials.size() - 1)});
        }
    }
    return out;
}

// Uniform in [0, 1) from 53 random bits: the same on every platform, as
// mt19937_64's output is.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Picks index i with probability proportional to exp(weights[i] - top).
std::size_t pick(const std::vector<double>& log_weights, std::mt19937_64& rng) {
    double top = kNegInf;
    for (double w : log_weights) top = std::max(top, w);
    double total = 0.0;
    for (double w : log_weights) total += std::exp(w - top);
    double u = uniform01(rng) * total;
    std::size_t last = 0;
    for (std::size_t i = 0; i < log_weights.size(); ++i) {
        if (log_weights[i] == kNegInf) continue;
        last = i;
        u -= std::exp(log_weights[i] - top);
        if (u < 0) return i;
    }
    return last;  // rounding left a sliver past the end
}

double log_add(double u, double t) {
    if (u == kNegInf) return t;
    if (t == kNegInf) return u;
    return std::max(u, t) + std::log1p(std::exp(-std::fabs(u - t)));
}

// Forward filtering over the lattice with scores scaled by alpha, then
// backward sampling: from the end, each step into a node is taken with its
// share of the paths into that node.
Status sample_word(const WordLattice& lat, const FastPrefixTrie& trie, double alpha, std::mt19937_64& rng,
                   std::vector<LatticeToken>& out) {
    if (lat.n == 0) return {};
    std::vector<double> forward(lat.n + 1, kNegInf);
    forward[0] = 0.0;
    for (const Step& s : lat.steps)
        if (forward[s.start] != kNegInf) forward[s.end] = log_add(forward[s.end], forward[s.start] + alpha * s.log_p);
    if (forward[lat.n] == kNegInf) return disconnected(lat.n);
    std::vector<std::uint32_t> chosen;
    std::vector<double> weights;
    for (std::size_t node = lat.n; node > 0;) {
        const std::vector<std::uint32_t>& into = lat.ending[node];
        weights.clear();
        for (std::uint32_t si : into) {
            const Step& s = lat.steps[si];
            weights.push_back(forward[s.start] == kNegInf ? kNegInf : forward[s.start] + alpha * s.log_p);
        }
        const std::uint32_t si = into[pick(weights, rng)];
        chosen.push_back(si);
        node = lat.steps[si].start;
    }
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) append_step_tokens(lat.steps[*it], trie, out);
    return {};
}

}  // namespace

Result<std::vector<ScoredSegmentation>> nbest_segmentations(const FastPrefixTrie& trie, bool byte_fallback,
                                                            const WordSource& words, std::size_t n) {
    if (n == 0 || n > kMaxNbest) return fail("n must be from 1 to " + std::to_string(kMaxNbest));
    // Each word's n best; the n best of the text combine them word by word.
    std::vector<WordLattice> lattices;
    std::vector<std::vector<WordPath>> paths;
    Status st = words([&](std::string_view word) -> Status {
        auto lat = build_lattice(word, trie, byte_fallback);
        if (!lat) return std::unexpected(std::move(lat.error()));
        auto best = word_nbest(*lat, n);
        if (!best) return std::unexpected(std::move(best.error()));
        lattices.push_back(std::move(*lat));
        paths.push_back(std::move(*best));
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));

    // The combined list after each word: score, and (previous entry, the
    // word's path) to trace a combination back. The k best sums of two
    // sorted lists come from a queue over index pairs, each pair reached
    // from one parent only: (i, j) -> (i, j + 1), and (i, 0) -> (i + 1, 0).
    struct Combined {
        double score;
        std::uint32_t prev;
        std::uint32_t path;
    };
    std::vector<std::vector<Combined>> stages;
    std::vector<Combined> current{Combined{0.0, 0, 0}};
    for (const std::vector<WordPath>& word : paths) {
        std::vector<Combined> next;
        next.reserve(std::min(n, current.size() * word.size()));
        using Pair = std::pair<double, std::pair<std::uint32_t, std::uint32_t>>;
        std::priority_queue<Pair> queue;
        queue.push({current[0].score + word[0].score, {0, 0}});
        while (!queue.empty() && next.size() < n) {
            auto [score, ij] = queue.top();
            queue.pop();
            auto [i, j] = ij;
            next.push_back(Combined{score, i, j});
            if (j + 1 < word.size()) queue.push({current[i].score + word[j + 1].score, {i, j + 1}});
            if (j == 0 && i + 1 < current.size()) queue.push({current[i + 1].score + word[0].score, {i + 1, 0}});
        }
        stages.push_back(std::move(current));
        current = std::move(next);
    }

    std::vector<ScoredSegmentation> out;
    out.reserve(current.size());
    std::vector<std::uint32_t> choice(paths.size());
    for (const Combined& c : current) {
        // Trace the word paths back from the last word.
        std::uint32_t prev = c.prev, path = c.path;
        for (std::size_t w = paths.size(); w-- > 0;) {
            choice[w] = path;
            if (w > 0) {
                const Combined& before = stages[w][prev];
                path = before.path;
                prev = before.prev;
            }
        }
        ScoredSegmentation seg;
        seg.score = c.score;
        for (std::size_t w = 0; w < paths.size(); ++w)
            for (std::uint32_t si : paths[w][choice[w]].steps)
                append_step_tokens(lattices[w].steps[si], trie, seg.tokens);
        out.push_back(std::move(seg));
    }
    return out;
}

Result<std::vector<LatticeToken>> sample_segmentation(const FastPrefixTrie& trie, bool byte_fallback,
                                                      const WordSource& words, const SampleOptions& options) {
    if (!std::isfinite(options.alpha) || options.alpha < 0) return fail("alpha must be finite and non-negative");
    if (options.nbest_size > static_cast<std::int64_t>(kMaxNbest))
        return fail("nbest_size must be at most " + std::to_string(kMaxNbest));
    std::mt19937_64 rng(options.seed);
    std::vector<LatticeToken> out;
    if (options.nbest_size == 0 || options.nbest_size == 1) {
        auto best = nbest_segmentations(trie, byte_fallback, words, 1);
        if (!best) return std::unexpected(std::move(best.error()));
        return std::move(best->front().tokens);
    }
    if (options.nbest_size > 1) {
        auto best = nbest_segmentations(trie, byte_fallback, words, static_cast<std::size_t>(options.nbest_size));
        if (!best) return std::unexpected(std::move(best.error()));
        std::vector<double> weights;
        for (const ScoredSegmentation& s : *best) weights.push_back(options.alpha * s.score);
        return std::move((*best)[pick(weights, rng)].tokens);
    }
    Status st = words([&](std::string_view word) -> Status {
        auto lat = build_lattice(word, trie, byte_fallback);
        if (!lat) return std::unexpected(std::move(lat.error()));
        return sample_word(*lat, trie, options.alpha, rng, out);
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

std::uint64_t fresh_seed() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t tick = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t x = tick ^ (counter.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed));
    // splitmix64's finalizer spreads the bits.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

Result<std::vector<std::uint32_t>> ids_of_tokens(const std::vector<LatticeToken>& tokens) {
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens.size());
    for (const LatticeToken& t : tokens) {
        if (!t.token_id) return fail(token_without_id_message("", t.token));
        ids.push_back(*t.token_id);
    }
    return ids;
}

}  // namespace quillstem
