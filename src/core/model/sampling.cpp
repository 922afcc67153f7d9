#include "model/sampling.hpp"

#include <algorithm>
#include <bit>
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
// byte tokens of the one character at `start`. log_p is scaled (see scale_for).
struct Step {
    std::size_t start;
    std::size_t end;
    double log_p;
    const TrieToken* token;
    unsigned char bytes[4];
    unsigned char byte_count;

    std::size_t token_count() const { return token ? 1 : byte_count; }
};

// A word's lattice: its steps by ascending start and, per end node, the
// indices of the steps that end there.
struct WordLattice {
    std::size_t n = 0;
    std::vector<Step> steps;
    std::vector<std::vector<std::uint32_t>> ending;
};

WordLattice build_lattice(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback, double scale) {
    WordLattice lat;
    const std::u32string chars = decode_utf8(word);
    lat.n = chars.size();
    lat.steps.reserve(lat.n * 2);
    for (std::size_t p = 0; p < lat.n; ++p) {
        const std::size_t before = lat.steps.size();
        trie.for_each_prefix_chars(chars, p, [&](const TrieToken& token, std::size_t len) {
            lat.steps.push_back(Step{p, p + len, token.log_p * scale, &token, {}, 0});
        });
        if (lat.steps.size() != before || !byte_fallback) continue;
        Step s{p, p + 1, 0.0, nullptr, {}, 0};
        s.byte_count = static_cast<unsigned char>(utf8_bytes(chars[p], s.bytes));
        s.log_p = fallback_log_p(trie, s.bytes, s.byte_count, scale);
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

// The power of two that every score times `factor` is multiplied by, so
// that no sum over `terms` bytes reaches 2^1000 (path_scale with a factor:
// alpha for sampling). Scaling by a power of two changes no comparison and,
// undone before each exp, no probability; for ordinary scores it is 1.
double scale_for(const FastPrefixTrie& trie, std::size_t terms, double factor) {
    const double largest = std::max(trie.max_abs_log_p(), -kMissingByteTokenLogP);
    int exponent = std::ilogb(largest) + 1 + static_cast<int>(std::bit_width(terms + 1));
    if (factor >= 1.0) exponent += std::ilogb(factor) + 1;
    constexpr int kMaxExponent = 1000;
    return exponent <= kMaxExponent ? 1.0 : std::ldexp(1.0, kMaxExponent - exponent);
}

// The best score from node 0 to every node (-inf: unreachable).
std::vector<double> best_prefix_scores(const WordLattice& lat) {
    std::vector<double> best(lat.n + 1, kNegInf);
    best[0] = 0.0;
    for (const Step& s : lat.steps)
        if (best[s.start] != kNegInf) best[s.end] = std::max(best[s.end], best[s.start] + s.log_p);
    return best;
}

// A word's paths, best first, handed to take(steps, delta, true) (delta:
// how far below the best it scores) while take returns true; between them
// take(_, bound, false) tells that no later path is closer than bound:
// A* from the end node back to the start, with the best prefix score of a
// node as its exact remaining cost, so complete paths come out in order.
// The search's memory is counted against `budget` bytes. A long word costs
// about its length in steps per path, so its budget runs out early.
template <typename Take>
Status word_paths(const WordLattice& lat, const std::vector<double>& best, std::size_t budget, Take&& take) {
    struct Partial {
        std::size_t node;
        double suffix;
        std::uint32_t step;  // the step leaving `node`; unused at the end node
        std::uint32_t next;  // the partial this one extends; kNone at the end node
    };
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Queued {
        double priority;
        std::uint64_t order;  // first pushed first among equals: a deterministic result
        std::uint32_t partial;
        bool operator<(const Queued& o) const {
            return priority != o.priority ? priority < o.priority : order > o.order;
        }
    };
    // Twice the entries' size: a vector's growth may double its room.
    constexpr std::size_t kPerPartial = 2 * (sizeof(Partial) + sizeof(Queued));
    std::vector<Partial> partials{Partial{lat.n, 0.0, 0, kNone}};
    std::priority_queue<Queued> queue;
    std::uint64_t pushed = 0;
    queue.push(Queued{best[lat.n], pushed++, 0});
    bool first = true;
    std::vector<std::uint32_t> steps;
    while (!queue.empty()) {
        const std::uint32_t at = queue.top().partial;
        queue.pop();
        const Partial p = partials[at];
        if (p.node == 0) {
            steps.clear();
            for (std::uint32_t i = at; partials[i].next != kNone; i = partials[i].next) steps.push_back(partials[i].step);
            if (!take(steps, first ? 0.0 : std::max(0.0, best[lat.n] - p.suffix), true)) return {};
            first = false;
            continue;
        }
        // Every later path scores at most this partial's best completion.
        if (!first && !take(steps, std::max(0.0, best[lat.n] - (best[p.node] + p.suffix)), false)) return {};
        for (std::uint32_t si : lat.ending[p.node]) {
            const Step& s = lat.steps[si];
            if (best[s.start] == kNegInf) continue;
            if ((partials.size() + 1) * kPerPartial > budget)
                return fail("n-best segmentation of a word of " + std::to_string(lat.n) +
                            " characters needs more than " + std::to_string(kNbestWorkBytes >> 20) +
                            " MiB of working memory; ask for fewer segmentations or split the text");
            const double suffix = p.suffix + s.log_p;
            partials.push_back(Partial{s.start, suffix, si, at});
            queue.push(Queued{best[s.start] + suffix, pushed++, static_cast<std::uint32_t>(partials.size() - 1)});
        }
    }
    return {};
}

// Uniform in [0, 1) from 53 random bits: the same on every platform, as
// mt19937_64's output is.
double uniform01(std::mt19937_64& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Picks index i with probability proportional to exp((weights[i] - top) / scale),
// weights being log weights multiplied by `scale`.
std::size_t pick(const std::vector<double>& log_weights, std::mt19937_64& rng, double scale = 1.0) {
    double top = kNegInf;
    for (double w : log_weights) top = std::max(top, w);
    double total = 0.0;
    for (double w : log_weights) total += std::exp((w - top) / scale);
    double u = uniform01(rng) * total;
    std::size_t last = 0;
    for (std::size_t i = 0; i < log_weights.size(); ++i) {
        if (log_weights[i] == kNegInf) continue;
        last = i;
        u -= std::exp((log_weights[i] - top) / scale);
        if (u < 0) return i;
    }
    return last;  // rounding left a sliver past the end
}

// log(e^u + e^t) of log values multiplied by `scale`.
double log_add(double u, double t, double scale) {
    if (u == kNegInf) return t;
    if (t == kNegInf) return u;
    return std::max(u, t) + scale * std::log1p(std::exp(-std::fabs(u - t) / scale));
}

// Forward filtering over the lattice with scores times alpha (all times
// the lattice's scale), then backward sampling: from the end, each step
// into a node is taken with its share of the paths into that node.
Status sample_word(const WordLattice& lat, const FastPrefixTrie& trie, double alpha, double scale,
                   std::mt19937_64& rng, std::vector<LatticeToken>& out) {
    if (lat.n == 0) return {};
    std::vector<double> forward(lat.n + 1, kNegInf);
    forward[0] = 0.0;
    for (const Step& s : lat.steps)
        if (forward[s.start] != kNegInf)
            forward[s.end] = log_add(forward[s.end], forward[s.start] + alpha * s.log_p, scale);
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
        const std::uint32_t si = into[pick(weights, rng, scale)];
        chosen.push_back(si);
        node = lat.steps[si].start;
    }
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) append_step_tokens(lat.steps[*it], trie, out);
    return {};
}

// Another path of one word: how far below the word's best it scores, and
// the steps of the best path it replaces ([base_begin, base_end) of the
// text's best steps).
struct Detour {
    double delta;
    std::uint64_t order;  // the order found: a tie keeps the earlier
    std::uint32_t word;
    std::size_t base_begin, base_end;
    std::vector<Step> steps;

    bool operator<(const Detour& o) const { return delta != o.delta ? delta < o.delta : order < o.order; }
};

}  // namespace

// A segmentation is the text's best one with some words' detours: a chain
// of nodes (group, rank, previous node), the group being a word with
// detours and the rank which of them.
struct NbestList::Impl {
    const FastPrefixTrie* trie = nullptr;
    double scale = 1.0;
    double best_score = 0.0;  // scaled
    std::vector<Step> base;
    std::vector<Detour> detours;                                 // by group, then rank
    std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;  // [begin, end) in detours
    struct Node {
        std::uint32_t detour;
        std::uint32_t group;
        std::uint32_t prev;
    };
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<Node> nodes;
    struct Entry {
        double cost;  // scaled; the best score minus this is the score
        std::uint32_t node;
        std::size_t tokens;
    };
    std::vector<Entry> entries;
    std::size_t base_tokens = 0;

    template <typename F>
    void for_each_detour(std::uint32_t node, F&& f) const {
        for (; node != kNone; node = nodes[node].prev) f(detours[nodes[node].detour]);
    }
};

NbestList::NbestList() = default;
NbestList::NbestList(NbestList&&) noexcept = default;
NbestList& NbestList::operator=(NbestList&&) noexcept = default;
NbestList::~NbestList() = default;

std::size_t NbestList::size() const { return impl_ ? impl_->entries.size() : 0; }
double NbestList::score(std::size_t i) const { return (impl_->best_score - impl_->entries[i].cost) / impl_->scale; }
std::size_t NbestList::token_count(std::size_t i) const { return impl_->entries[i].tokens; }

std::vector<LatticeToken> NbestList::tokens(std::size_t i) const {
    const Impl& m = *impl_;
    std::vector<const Detour*> chosen;
    m.for_each_detour(m.entries[i].node, [&](const Detour& d) { chosen.push_back(&d); });
    std::sort(chosen.begin(), chosen.end(), [](const Detour* a, const Detour* b) { return a->word < b->word; });
    std::vector<LatticeToken> out;
    out.reserve(m.entries[i].tokens);
    std::size_t at = 0;
    for (const Detour* d : chosen) {
        for (; at < d->base_begin; ++at) append_step_tokens(m.base[at], *m.trie, out);
        for (const Step& s : d->steps) append_step_tokens(s, *m.trie, out);
        at = d->base_end;
    }
    for (; at < m.base.size(); ++at) append_step_tokens(m.base[at], *m.trie, out);
    return out;
}

Result<NbestList> nbest_list(const FastPrefixTrie& trie, bool byte_fallback, const WordSource& words, std::size_t n) {
    if (n == 0 || n > kMaxNbest) return fail("n must be from 1 to " + std::to_string(kMaxNbest));
    // One scale for the whole text, so that scores of different words compare.
    std::size_t terms = 0;
    if (Status st = words([&](std::string_view word) -> Status {
            terms += word.size();
            return {};
        });
        !st)
        return std::unexpected(std::move(st.error()));

    NbestList list;
    list.impl_ = std::make_unique<NbestList::Impl>();
    NbestList::Impl& m = *list.impl_;
    m.trie = &trie;
    m.scale = scale_for(trie, terms, 1.0);

    // The n - 1 smallest detours of all words (a max-heap): a segmentation
    // among the n best takes only detours each of which, taken alone, scores
    // at least as well, so no other detour is needed. Each word's paths are
    // searched with its lattice and released before the next word.
    std::vector<Detour> kept;  // a heap, the largest on top
    std::size_t kept_bytes = 0;
    std::uint64_t order = 0;
    std::uint32_t word_index = 0;
    Status st = words([&](std::string_view word) -> Status {
        const std::uint32_t w = word_index++;
        if (word.empty()) return {};
        const WordLattice lat = build_lattice(word, trie, byte_fallback, m.scale);
        const std::vector<double> best = best_prefix_scores(lat);
        if (best[lat.n] == kNegInf) return disconnected(lat.n);
        m.best_score += best[lat.n];
        const std::size_t base_begin = m.base.size();
        bool have_best = false;
        const std::size_t room = kNbestWorkBytes - std::min(kNbestWorkBytes, kept_bytes);
        return word_paths(lat, best, room, [&](const std::vector<std::uint32_t>& steps, double delta, bool path) {
            if (!have_best) {  // the first path is the word's best
                for (std::uint32_t si : steps) m.base.push_back(lat.steps[si]);
                have_best = true;
                return n > 1;
            }
            // Full, and not closer than the farthest kept (a tie keeps the earlier).
            if (kept.size() + 1 >= n && delta >= kept.front().delta) return false;
            if (!path) return true;
            // Only the part that differs from the best path is kept.
            std::size_t from = 0, to = steps.size(), base_from = base_begin, base_to = m.base.size();
            auto same = [&](std::uint32_t si, const Step& b) { return lat.steps[si].end == b.end && lat.steps[si].start == b.start; };
            while (from < to && base_from < base_to && same(steps[from], m.base[base_from])) ++from, ++base_from;
            while (from < to && base_from < base_to && same(steps[to - 1], m.base[base_to - 1])) --to, --base_to;
            Detour d{delta, order++, w, base_from, base_to, {}};
            for (std::size_t i = from; i < to; ++i) d.steps.push_back(lat.steps[steps[i]]);
            kept_bytes += d.steps.size() * sizeof(Step) + sizeof(Detour);
            kept.push_back(std::move(d));
            std::push_heap(kept.begin(), kept.end());
            if (kept.size() + 1 > n) {
                std::pop_heap(kept.begin(), kept.end());
                kept_bytes -= kept.back().steps.size() * sizeof(Step) + sizeof(Detour);
                kept.pop_back();
            }
            return true;
        });
    });
    if (!st) return std::unexpected(std::move(st.error()));
    for (const Step& s : m.base) m.base_tokens += s.token_count();

    // Group the kept detours by word (ranks in order), the groups by their
    // first detour's delta.
    m.detours = std::move(kept);
    std::sort(m.detours.begin(), m.detours.end(), [](const Detour& a, const Detour& b) {
        return a.word != b.word ? a.word < b.word : a.order < b.order;
    });
    for (std::uint32_t i = 0; i < m.detours.size();) {
        std::uint32_t j = i + 1;
        while (j < m.detours.size() && m.detours[j].word == m.detours[i].word) ++j;
        m.groups.emplace_back(i, j);
        i = j;
    }
    std::stable_sort(m.groups.begin(), m.groups.end(), [&](const auto& a, const auto& b) {
        return m.detours[a.first].delta < m.detours[b.first].delta;
    });

    // The n cheapest combinations, each reached from one parent only: from a
    // chain ending at (group g, rank r): the next rank of g; g's successor
    // added; and at rank 0, g replaced by its successor. No child costs less
    // than its parent, so they come out of the queue in order.
    using Node = NbestList::Impl::Node;
    constexpr std::uint32_t kNone = NbestList::Impl::kNone;
    auto delta_of = [&](std::uint32_t detour) { return m.detours[detour].delta; };
    struct Queued {
        double cost;
        std::uint64_t order;
        std::uint32_t node;
        bool operator<(const Queued& o) const { return cost != o.cost ? cost > o.cost : order > o.order; }
    };
    std::priority_queue<Queued> queue;
    std::uint64_t pushed = 0;
    auto push = [&](double parent_cost, double cost, Node node) {
        m.nodes.push_back(node);
        queue.push(Queued{std::max(parent_cost, cost), pushed++, static_cast<std::uint32_t>(m.nodes.size() - 1)});
    };
    auto tokens_of = [&](std::uint32_t node) {
        std::size_t t = m.base_tokens;
        m.for_each_detour(node, [&](const Detour& d) {
            for (const Step& s : d.steps) t += s.token_count();
            for (std::size_t i = d.base_begin; i < d.base_end; ++i) t -= m.base[i].token_count();
        });
        return t;
    };
    m.entries.push_back({0.0, kNone, m.base_tokens});
    if (!m.groups.empty()) push(0.0, delta_of(m.groups[0].first), Node{m.groups[0].first, 0, kNone});
    while (!queue.empty() && m.entries.size() < n) {
        const Queued q = queue.top();
        queue.pop();
        const Node x = m.nodes[q.node];
        m.entries.push_back({q.cost, q.node, tokens_of(q.node)});
        const double own = delta_of(x.detour);
        if (x.detour + 1 < m.groups[x.group].second)
            push(q.cost, q.cost - own + delta_of(x.detour + 1), Node{x.detour + 1, x.group, x.prev});
        if (x.group + 1 < m.groups.size()) {
            const std::uint32_t next = m.groups[x.group + 1].first;
            push(q.cost, q.cost + delta_of(next), Node{next, x.group + 1, q.node});
            if (x.detour == m.groups[x.group].first)
                push(q.cost, q.cost - own + delta_of(next), Node{next, x.group + 1, x.prev});
        }
    }
    return list;
}

Result<std::vector<LatticeToken>> sample_segmentation(const FastPrefixTrie& trie, bool byte_fallback,
                                                      const WordSource& words, const SampleOptions& options) {
    if (!std::isfinite(options.alpha) || options.alpha < 0) return fail("alpha must be finite and non-negative");
    if (options.nbest_size > static_cast<std::int64_t>(kMaxNbest))
        return fail("nbest_size must be at most " + std::to_string(kMaxNbest));
    std::mt19937_64 rng(options.seed);
    if (options.nbest_size >= 0) {
        const std::size_t n = options.nbest_size <= 1 ? 1 : static_cast<std::size_t>(options.nbest_size);
        auto best = nbest_list(trie, byte_fallback, words, n);
        if (!best) return std::unexpected(std::move(best.error()));
        if (n == 1) return best->tokens(0);
        // exp(alpha * (score - best score)), from the unscaled difference.
        std::vector<double> weights;
        for (std::size_t i = 0; i < best->size(); ++i) {
            const double below = best->score(0) - best->score(i);
            weights.push_back(options.alpha == 0 ? 0.0 : -(options.alpha * below));
        }
        return best->tokens(pick(weights, rng));
    }
    std::vector<LatticeToken> out;
    Status st = words([&](std::string_view word) -> Status {
        const double scale = scale_for(trie, word.size(), options.alpha);
        return sample_word(build_lattice(word, trie, byte_fallback, scale), trie, options.alpha, scale, rng, out);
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
