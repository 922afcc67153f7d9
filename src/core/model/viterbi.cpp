#include "model/viterbi.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "clock.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kPosInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNoEdge = std::numeric_limits<std::uint32_t>::max();

// One byte of a byte-fallback edge; the token text is rebuilt from `byte`.
struct BytePiece {
    std::optional<std::uint32_t> token_id;
    unsigned char byte;
};

// One lattice edge. A vocabulary edge points at its token in the trie (the
// text is not copied); a byte-fallback edge has a null token and owns the range [fb_begin, fb_begin + fb_count) of the pieces array.
struct Edge {
    double log_p;
    std::size_t start;
    std::size_t char_length;  // in scalar values; 1 for byte fallback
    const TrieToken* token;
    std::uint32_t fb_begin;
    std::uint32_t fb_count;
};

// The whole lattice of one text, allocated per text: edges in construction
// order (start positions ascending, shortest match first, fallback edge
// alone at its position), plus the edges regrouped by end position as index
// ranges: list e is order[list_begin[e] .. list_end[e]).
struct Lattice {
    std::size_t n = 0;
    std::vector<Edge> edges;
    std::vector<BytePiece> pieces;
    std::vector<std::uint32_t> order;
    std::vector<std::size_t> list_begin;
    std::vector<std::size_t> list_end;
};

// Maps a double to an integer whose signed order is the IEEE 754 total order
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN): negative values have
// every bit but the sign flipped so that larger magnitudes sort lower.
std::int64_t total_order_key(double x) noexcept {
    auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// A path's score is a sum of at most one score per byte of its text, and
// with scores near the double range (-1e308 twice is -inf) that sum can
// overflow, which would make a reached node look unreached and a
// vocabulary that was accepted unable to encode. Multiplying every score by
// a power of two is exact (short of subnormal results) and keeps every sum
// and every comparison as it would be with an unbounded exponent, so a text
// of `terms` bytes is decoded with its scores scaled down just enough that
// no sum can reach 2^1000; for any ordinary vocabulary the scale is 1 and
// nothing changes.
double path_scale(const FastPrefixTrie& trie, std::size_t terms) noexcept {
    const double largest = std::max(trie.max_abs_log_p(), -kMissingByteTokenLogP);
    // 2^exponent exceeds largest * (terms + 1), the bound of any sum.
    const int exponent = std::ilogb(largest) + 1 + static_cast<int>(std::bit_width(terms + 1));
    constexpr int kMaxExponent = 1000;
    return exponent <= kMaxExponent ? 1.0 : std::ldexp(1.0, kMaxExponent - exponent);
}

// A byte-fallback step's score: 0.0 plus the byte scores in byte order,
// each scaled (see path_scale; x * 1.0 is x).
double fallback_log_p(const FastPrefixTrie& trie, const unsigned char* bytes, std::size_t count,
                      double scale) noexcept {
    double log_p = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const TrieToken* token = trie.byte_token(bytes[i]);
        log_p += (token ? token->log_p : kMissingByteTokenLogP) * scale;
    }
    return log_p;
}

// Appends the byte-fallback edge for the character at p, whose UTF-8 bytes
// are given.
void append_fallback_edge(Lattice& lat, const FastPrefixTrie& trie, std::size_t p, const unsigned char* bytes,
                          std::size_t count, double scale) {
    auto begin = static_cast<std::uint32_t>(lat.pieces.size());
    for (std::size_t i = 0; i < count; ++i) {
        const TrieToken* token = trie.byte_token(bytes[i]);
        lat.pieces.push_back(BytePiece{token ? token->token_id : std::nullopt, bytes[i]});
    }
    lat.edges.push_back(Edge{fallback_log_p(trie, bytes, count, scale), p, 1, nullptr, begin,
                             static_cast<std::uint32_t>(count)});
}

// A path's spans are built in place: token texts are short, and building a
// temporary and moving it in copied each one three times.
void append_token_span(std::vector<ViterbiSpan>& spans, const TrieToken& token, std::size_t start,
                       std::size_t end) {
    ViterbiSpan& span = spans.emplace_back();
    span.token.assign(token.text);
    span.token_id = token.token_id;
    span.start = start;
    span.end = end;
}
void append_byte_span(std::vector<ViterbiSpan>& spans, unsigned char byte, std::optional<std::uint32_t> token_id,
                      std::size_t start, std::size_t end) {
    ViterbiSpan& span = spans.emplace_back();
    span.token.resize(6);
    write_byte_token(byte, span.token.data());
    span.token_id = token_id;
    span.start = start;
    span.end = end;
}

void append_token_edge(Lattice& lat, std::size_t p, const TrieToken& token, std::size_t len, double scale) {
    lat.edges.push_back(Edge{token.log_p * scale, p, len, &token, 0, 0});
}

// Groups the edges by end position, keeping construction order inside each
// list (a stable counting sort over the end positions).
void group_by_end(Lattice& lat) {
    const std::size_t n = lat.n;
    lat.list_begin.assign(n + 2, 0);
    for (const Edge& e : lat.edges) ++lat.list_begin[e.start + e.char_length + 1];
    for (std::size_t i = 1; i < n + 2; ++i) lat.list_begin[i] += lat.list_begin[i - 1];
    lat.list_end.assign(lat.list_begin.begin(), lat.list_begin.end() - 1);
    lat.order.resize(lat.edges.size());
    for (std::size_t i = 0; i < lat.edges.size(); ++i) {
        const Edge& e = lat.edges[i];
        lat.order[lat.list_end[e.start + e.char_length]++] = static_cast<std::uint32_t>(i);
    }
    lat.list_begin.pop_back();
}

// Keeps the k best edges of every list longer than k: highest own log_p
// first under the total order, ties in construction order (stable sort).
void prune(Lattice& lat, std::size_t k) {
    for (std::size_t e = 1; e <= lat.n; ++e) {
        std::size_t b = lat.list_begin[e], end = lat.list_end[e];
        if (end - b <= k) continue;
        std::stable_sort(lat.order.begin() + static_cast<std::ptrdiff_t>(b),
                         lat.order.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::uint32_t x, std::uint32_t y) {
                             return total_order_key(lat.edges[x].log_p) > total_order_key(lat.edges[y].log_p);
                         });
        lat.list_end[e] = b + k;
    }
}

struct Nodes {
    std::vector<double> score;
    std::vector<std::uint32_t> best;  // edge index or kNoEdge
};

// Nodes 0..n, all unreached but node 0.
Nodes make_nodes(std::size_t n) {
    Nodes nodes{std::vector<double>(n + 1, kNegInf), std::vector<std::uint32_t>(n + 1, kNoEdge)};
    nodes.score[0] = 0.0;
    return nodes;
}

void reset_nodes(Nodes& nodes, std::size_t n) {
    nodes.score.assign(n + 1, kNegInf);
    nodes.best.assign(n + 1, kNoEdge);
    nodes.score[0] = 0.0;
}

// A word's lattice, nodes and path are rebuilt for every decode; each thread
// keeps their storage between decodes (a cold pass decodes one word after
// another), except what one very long word made large.
// A node of the direct decode (see decode_direct): its best total, the
// token of the best path's last step (null: a byte-fallback step) and where
// that step starts (kUnreached: nowhere yet).
constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
struct BestStep {
    double score;
    const TrieToken* token;
    std::size_t start;
};

struct Scratch {
    Lattice lat;
    Nodes nodes;
    std::vector<std::uint32_t> path;
    std::u32string chars;
    std::vector<BestStep> steps;
    std::vector<std::size_t> ends;

    Lattice& lattice(std::size_t n) {
        lat.n = n;
        lat.edges.clear();
        lat.pieces.clear();
        lat.edges.reserve(n * 2);
        return lat;
    }
    void release_if_large() noexcept {
        constexpr std::size_t kKeepChars = std::size_t{1} << 14;
        if (lat.list_begin.capacity() > kKeepChars || chars.capacity() > kKeepChars ||
            steps.capacity() > kKeepChars || ends.capacity() > kKeepChars)
            *this = Scratch();
    }
};

// On the heap: the module's thread-local block stays small enough for the
// loader's static TLS reserve, where an access is one load instead of a call.
Scratch& scratch() {
    thread_local std::unique_ptr<Scratch> s = std::make_unique<Scratch>();
    return *s;
}

// Forward pass: node e takes the edge with the strictly highest total; on a
// tie the edge met first in its list keeps the node.
void forward(const Lattice& lat, Nodes& nodes) {
    for (std::size_t e = 1; e <= lat.n; ++e) {
        for (std::size_t i = lat.list_begin[e]; i < lat.list_end[e]; ++i) {
            const Edge& edge = lat.edges[lat.order[i]];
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

Result<std::vector<ViterbiSpan>> backtrack(const Lattice& lat, const Nodes& nodes, std::vector<std::uint32_t>& path) {
    const std::size_t n = lat.n;
    if (nodes.best[n] == kNoEdge)
        return fail("lattice disconnected at character index " + std::to_string(n) +
                    "; enable byte fallback or provide complete vocabulary coverage");
    // Collect the path last edge first, then emit it in text order.
    path.clear();
    std::size_t span_count = 0;
    for (std::size_t pos = n; pos > 0;) {
        std::uint32_t idx = nodes.best[pos];
        if (idx == kNoEdge) return fail("lattice backpointer missing at character index " + std::to_string(pos));
        const Edge& e = lat.edges[idx];
        path.push_back(idx);
        span_count += e.token ? 1 : e.fb_count;
        pos = e.start;
    }
    std::vector<ViterbiSpan> spans;
    spans.reserve(span_count);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Edge& e = lat.edges[*it];
        const std::size_t end = e.start + e.char_length;
        if (e.token) {
            append_token_span(spans, *e.token, e.start, end);
            continue;
        }
        for (std::uint32_t j = 0; j < e.fb_count; ++j) {
            const BytePiece& piece = lat.pieces[e.fb_begin + j];
            append_byte_span(spans, piece.byte, piece.token_id, e.start, end);
        }
    }
    return spans;
}

// Decodes the lattice built in s.lat.
Result<std::vector<ViterbiSpan>> finish(Scratch& s, std::optional<std::size_t> max_edges_per_node) {
    group_by_end(s.lat);
    if (max_edges_per_node) prune(s.lat, *max_edges_per_node);
    reset_nodes(s.nodes, s.lat.n);
    forward(s.lat, s.nodes);
    auto spans = backtrack(s.lat, s.nodes, s.path);
    s.release_if_large();
    return spans;
}

// The unpruned decode without a lattice. Positions are taken in order, and
// when position p is reached its best total is final (every step into p
// starts before it), so each token found from p offers itself to the node
// where it ends at once. A node is offered its steps in the order forward()
// reads its edge list (start ascending, one step per start), and the same
// strict comparison keeps the same winner, with the same sums.
// walk(p, f) calls f(token, length) for the tokens found from p, shortest
// first; bytes_at(p, out) writes the UTF-8 bytes of the character at p.
// Scores are multiplied by `scale` only when kScaled (see path_scale).
template <bool kScaled, typename Walk, typename BytesAt>
Status best_path(Scratch& s, std::size_t n, const FastPrefixTrie& trie, bool byte_fallback, double scale,
                 Walk&& walk, BytesAt&& bytes_at) {
    std::vector<BestStep>& steps = s.steps;
    steps.assign(n + 1, BestStep{kNegInf, nullptr, kUnreached});
    steps[0].score = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        const double from = steps[p].score;
        if (from == kNegInf) continue;  // unreached: its steps lead nowhere
        bool found = false;
        walk(p, [&](const TrieToken& token, std::size_t len) {
            found = true;
            const double t = from + (kScaled ? token.log_p * scale : token.log_p);
            BestStep& to = steps[p + len];
            if (t > to.score) to = BestStep{t, &token, p};
        });
        if (found || !byte_fallback) continue;
        unsigned char bytes[4];
        const std::size_t count = bytes_at(p, bytes);
        const double t = from + fallback_log_p(trie, bytes, count, scale);
        BestStep& to = steps[p + 1];
        if (t > to.score) to = BestStep{t, nullptr, p};
    }
    if (steps[n].start == kUnreached)
        return fail("lattice disconnected at character index " + std::to_string(n) +
                    "; enable byte fallback or provide complete vocabulary coverage");
    // The ends of the path's steps, last first.
    std::vector<std::size_t>& ends = s.ends;
    ends.clear();
    for (std::size_t pos = n; pos > 0; pos = steps[pos].start) ends.push_back(pos);
    return {};
}

// The path best_path left in `s` as spans, in text order.
template <typename BytesAt>
std::vector<ViterbiSpan> spans_of_path(const Scratch& s, const FastPrefixTrie& trie, BytesAt&& bytes_at) {
    std::size_t span_count = 0;
    for (std::size_t end : s.ends) span_count += s.steps[end].token ? 1 : 4;  // room for a fallback step's bytes
    std::vector<ViterbiSpan> spans;
    spans.reserve(span_count);
    for (auto it = s.ends.rbegin(); it != s.ends.rend(); ++it) {
        const std::size_t end = *it;
        const BestStep& step = s.steps[end];
        if (step.token) {
            append_token_span(spans, *step.token, step.start, end);
            continue;
        }
        unsigned char bytes[4];
        const std::size_t count = bytes_at(step.start, bytes);
        for (std::size_t i = 0; i < count; ++i) {
            const TrieToken* token = trie.byte_token(bytes[i]);
            append_byte_span(spans, bytes[i], token ? token->token_id : std::nullopt, step.start, end);
        }
    }
    return spans;
}

// The same path as the word cache's record of `word`: one allocation, no
// token text copied.
template <typename BytesAt>
SharedSegments record_of_path(const Scratch& s, const FastPrefixTrie& trie, BytesAt&& bytes_at, bool flag,
                              std::string_view word) {
    unsigned char bytes[4];
    std::size_t count = 0;
    for (std::size_t end : s.ends) {
        const BestStep& step = s.steps[end];
        count += step.token ? 1 : bytes_at(step.start, bytes);
    }
    CachedWord::Builder out(flag, word, count);
    for (auto it = s.ends.rbegin(); it != s.ends.rend(); ++it) {
        const BestStep& step = s.steps[*it];
        if (step.token) {
            out.add_token(step.token->text.size(), step.token->token_id);
            continue;
        }
        const std::size_t n = bytes_at(step.start, bytes);
        for (std::size_t i = 0; i < n; ++i) {
            const TrieToken* token = trie.byte_token(bytes[i]);
            out.add_byte(token ? token->token_id : std::nullopt);
        }
    }
    return out.finish();
}

template <bool kScaled, typename Walk, typename BytesAt>
Result<std::vector<ViterbiSpan>> decode_direct(Scratch& s, std::size_t n, const FastPrefixTrie& trie,
                                               bool byte_fallback, double scale, Walk&& walk, BytesAt&& bytes_at) {
    if (Status st = best_path<kScaled>(s, n, trie, byte_fallback, scale, walk, bytes_at); !st)
        return std::unexpected(std::move(st.error()));
    auto spans = spans_of_path(s, trie, bytes_at);
    s.release_if_large();
    return spans;
}

// The unpruned decode of a non-empty `word` straight into its record.
Result<SharedSegments> decode_record(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    Scratch& s = scratch();
    auto run = [&](std::size_t n, double scale, auto&& walk, auto&& bytes_at) -> Result<SharedSegments> {
        Status st = scale != 1.0 ? best_path<true>(s, n, trie, byte_fallback, scale, walk, bytes_at)
                                 : best_path<false>(s, n, trie, byte_fallback, scale, walk, bytes_at);
        if (!st) return std::unexpected(std::move(st.error()));
        return record_of_path(s, trie, bytes_at, byte_fallback, word);
    };
    if (is_ascii(word)) {
        auto walk = [&](std::size_t p, auto&& f) { trie.for_each_prefix_ascii(word, p, f); };
        auto bytes_at = [&](std::size_t p, unsigned char out[4]) {
            out[0] = static_cast<unsigned char>(word[p]);
            return std::size_t{1};
        };
        auto r = run(word.size(), path_scale(trie, word.size()), walk, bytes_at);
        s.release_if_large();
        return r;
    }
    // The scratch string, taken out while the decode uses the rest of the
    // scratch, and put back afterwards.
    std::u32string chars = std::move(s.chars);
    decode_utf8_into(word, chars);
    auto walk = [&](std::size_t p, auto&& f) { trie.for_each_prefix_chars(chars, p, f); };
    auto bytes_at = [&](std::size_t p, unsigned char out[4]) { return utf8_bytes(chars[p], out); };
    auto r = run(chars.size(), path_scale(trie, chars.size() * 4), walk, bytes_at);
    s.chars = std::move(chars);
    s.release_if_large();
    return r;
}

// The two decoders on the thread's scratch, which the caller looked up once
// (a thread_local in a shared library costs a call each time).
Result<std::vector<ViterbiSpan>> decode_ascii(Scratch& s, std::string_view text, const FastPrefixTrie& trie,
                                              bool byte_fallback, std::optional<std::size_t> max_edges_per_node) {
    if (text.empty()) return std::vector<ViterbiSpan>{};
    const double scale = path_scale(trie, text.size());
    if (!max_edges_per_node) {
        auto walk = [&](std::size_t p, auto&& f) { trie.for_each_prefix_ascii(text, p, f); };
        auto bytes_at = [&](std::size_t p, unsigned char out[4]) {
            out[0] = static_cast<unsigned char>(text[p]);
            return std::size_t{1};
        };
        if (scale != 1.0) return decode_direct<true>(s, text.size(), trie, byte_fallback, scale, walk, bytes_at);
        return decode_direct<false>(s, text.size(), trie, byte_fallback, scale, walk, bytes_at);
    }
    Lattice& lat = s.lattice(text.size());
    for (std::size_t p = 0; p < text.size(); ++p) {
        std::size_t before = lat.edges.size();
        trie.for_each_prefix_ascii(text, p,
                                   [&](const TrieToken& token, std::size_t len) { append_token_edge(lat, p, token, len, scale); });
        if (byte_fallback && lat.edges.size() == before) {
            unsigned char b = static_cast<unsigned char>(text[p]);
            append_fallback_edge(lat, trie, p, &b, 1, scale);
        }
    }
    return finish(s, max_edges_per_node);
}

Result<std::vector<ViterbiSpan>> decode_chars(Scratch& s, std::u32string_view chars, const FastPrefixTrie& trie,
                                              bool byte_fallback, std::optional<std::size_t> max_edges_per_node) {
    if (chars.empty()) return std::vector<ViterbiSpan>{};
    const double scale = path_scale(trie, chars.size() * 4);  // at most four bytes a character
    if (!max_edges_per_node) {
        auto walk = [&](std::size_t p, auto&& f) { trie.for_each_prefix_chars(chars, p, f); };
        auto bytes_at = [&](std::size_t p, unsigned char out[4]) { return utf8_bytes(chars[p], out); };
        if (scale != 1.0) return decode_direct<true>(s, chars.size(), trie, byte_fallback, scale, walk, bytes_at);
        return decode_direct<false>(s, chars.size(), trie, byte_fallback, scale, walk, bytes_at);
    }
    Lattice& lat = s.lattice(chars.size());
    for (std::size_t p = 0; p < chars.size(); ++p) {
        std::size_t before = lat.edges.size();
        trie.for_each_prefix_chars(chars, p,
                                   [&](const TrieToken& token, std::size_t len) { append_token_edge(lat, p, token, len, scale); });
        if (byte_fallback && lat.edges.size() == before) {
            unsigned char bytes[4];
            std::size_t count = utf8_bytes(chars[p], bytes);
            append_fallback_edge(lat, trie, p, bytes, count, scale);
        }
    }
    return finish(s, max_edges_per_node);
}

}  // namespace

std::string byte_token(unsigned char b) {
    char tok[6];
    write_byte_token(b, tok);
    return std::string(tok, 6);
}

Result<std::vector<ViterbiSpan>> viterbi_decode_ascii(std::string_view text, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node) {
    return decode_ascii(scratch(), text, trie, byte_fallback, max_edges_per_node);
}

Result<std::vector<ViterbiSpan>> viterbi_decode_chars(std::u32string_view chars, const FastPrefixTrie& trie,
                                                      bool byte_fallback,
                                                      std::optional<std::size_t> max_edges_per_node) {
    return decode_chars(scratch(), chars, trie, byte_fallback, max_edges_per_node);
}

Result<std::vector<ViterbiSpan>> viterbi_decode(std::string_view text, const FastPrefixTrie& trie,
                                                bool byte_fallback,
                                                std::optional<std::size_t> max_edges_per_node) {
    Scratch& s = scratch();
    if (is_ascii(text)) return decode_ascii(s, text, trie, byte_fallback, max_edges_per_node);
    // The scratch string, taken out while decode_chars uses the rest of the
    // scratch, and put back afterwards.
    std::u32string chars = std::move(s.chars);
    chars.clear();
    decode_utf8_into(text, chars);
    auto spans = decode_chars(s, chars, trie, byte_fallback, max_edges_per_node);
    s.chars = std::move(chars);
    s.release_if_large();
    return spans;
}

// Cache policy: key (byte_fallback, word); only successful, unpruned decodes
// of words of 1..1,024 bytes are stored; a new key arriving at 100,000
// entries empties the cache first. The lock is held for the single lookup
// and the single store, never while decoding. Our mutex cannot be left
// "broken" by a failing holder (std::lock_guard always unlocks), so the
// bypass-on-broken-lock path of the policy never arises here.
Result<SharedSegments> decode_cached(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback) {
    if (word.empty()) return CachedWord::make(byte_fallback, {}, {});
    if (word.size() > kMaxCachedWordBytes) return decode_record(word, trie, byte_fallback);
    SegCache& cache = trie.seg_cache();
    if (SharedSegments hit = cache.lookup(byte_fallback, word)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    if (list) cache.store(*list, kMaxCacheEntries);
    return list;
}

Result<const CachedWord*> decode_cached_borrowed(std::string_view word, const FastPrefixTrie& trie,
                                                  bool byte_fallback) {
    if (word.empty()) {
        // Kept for the process's life: threads may still encode while it ends.
        static const SharedSegments* const empty = new SharedSegments(CachedWord::make(false, {}, {}));
        return empty->get();
    }
    if (word.size() > kMaxCachedWordBytes) {
        auto list = decode_record(word, trie, byte_fallback);
        if (!list) return std::unexpected(std::move(list.error()));
        return SegCache::hold_local(std::move(*list));  // until the thread's next call
    }
    SegCache& cache = trie.seg_cache();
    if (const CachedWord* hit = cache.lookup_local(byte_fallback, word)) return hit;
    auto list = decode_record(word, trie, byte_fallback);
    if (!list) return std::unexpected(std::move(list.error()));
    return cache.store_local(std::move(*list), kMaxCacheEntries);
}

std::vector<ViterbiSpan> spans_from_cached(const CachedWord& list) { return list.spans(); }

ViterbiDiagnostics diagnostic_viterbi(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback) {
    std::u32string chars = decode_utf8(text);
    const double scale = path_scale(trie, text.size());
    Lattice lat;
    lat.n = chars.size();
    lat.edges.reserve(chars.size() * 2);
    ViterbiDiagnostics d;
    // Matches of one position, collected inside the timed search and turned
    // into edges outside it.
    std::vector<std::pair<const TrieToken*, std::size_t>> found;
    found.reserve(8);
    for (std::size_t p = 0; p < chars.size(); ++p) {
        found.clear();
        auto t0 = Clock::now();
        trie.for_each_prefix_chars(chars, p, [&](const TrieToken& token, std::size_t len) {
            found.emplace_back(&token, len);
        });
        auto t1 = Clock::now();
        d.search_seconds += seconds_between(t0, t1);
        std::size_t before = lat.edges.size();
        for (auto [token, len] : found) append_token_edge(lat, p, *token, len, scale);
        if (byte_fallback && found.empty()) {
            unsigned char bytes[4];
            std::size_t count = utf8_bytes(chars[p], bytes);
            append_fallback_edge(lat, trie, p, bytes, count, scale);
        }
        d.edges += lat.edges.size() - before;
    }
    group_by_end(lat);
    Nodes nodes = make_nodes(lat.n);  // made before the clock starts: only the pass is timed
    auto t0 = Clock::now();
    forward(lat, nodes);
    auto t1 = Clock::now();
    d.forward_seconds = seconds_between(t0, t1);
    d.nodes = nodes.score.size();
    return d;
}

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

struct FbEdge {
    std::size_t start;
    std::size_t end;
    double log_p;
    const TrieToken* token;
};

template <typename Search>
std::vector<FbEdge> fb_edges(std::size_t n, Search&& search) {
    std::vector<FbEdge> edges;
    edges.reserve(n * 2);
    for (std::size_t p = 0; p < n; ++p)
        search(p, [&](const TrieToken& token, std::size_t len) {
            edges.push_back(FbEdge{p, p + len, token.log_p, &token});
        });
    return edges;
}

// The passes over `edges` (in order of start) in arithmetic T.
template <typename T>
Result<ForwardBackward> expectations(const std::vector<FbEdge>& edges, std::size_t n, double freq) {
    constexpr T kNone = -std::numeric_limits<T>::infinity();
    // Edges stand in order of start, so alpha[start] is complete when read.
    std::vector<T> alpha(n + 1, kNone);
    alpha[0] = 0.0;
    for (const FbEdge& e : edges) {
        T a = alpha[e.start];
        if (a == kNone) continue;
        alpha[e.end] = log_add(alpha[e.end], a + e.log_p);
    }
    const T log_z = alpha[n];
    if (log_z == kNone)
        return fail("lattice is disconnected; forward-backward requires complete trie coverage");

    std::vector<T> beta(n + 1, kNone);
    beta[n] = 0.0;
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
        T b = beta[it->end];
        if (b == kNone) continue;
        beta[it->start] = log_add(beta[it->start], b + it->log_p);
    }

    // Posterior of an edge: alpha[start] * p(edge) * beta[end] / Z, in log
    // space, evaluated as exp(b + (a + log_p) - log_z) * freq. One token text
    // is one trie record, so accumulating per record equals per text; the
    // texts are copied once per distinct token at the end.
    std::unordered_map<const TrieToken*, double> per_token;
    std::vector<const TrieToken*> first_seen;
    for (const FbEdge& e : edges) {
        T a = alpha[e.start];
        T b = beta[e.end];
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

    std::vector<FbEdge> edges;
    std::size_t n;
    std::u32string chars;
    if (is_ascii(text)) {
        n = text.size();
        edges = fb_edges(n, [&](std::size_t p, auto&& f) { trie.for_each_prefix_ascii(text, p, f); });
    } else {
        chars = decode_utf8(text);
        n = chars.size();
        edges = fb_edges(n, [&](std::size_t p, auto&& f) { trie.for_each_prefix_chars(chars, p, f); });
    }

    // Sums of scores near the double range would overflow (see path_scale),
    // and log-sums do not scale; such a vocabulary is summed with the wider
    // exponent of long double.
    if (path_scale(trie, text.size()) != 1.0) return expectations<long double>(edges, n, freq);
    return expectations<double>(edges, n, freq);
}

}  // namespace quillstem
