#include "model/viterbi.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include "model/byte_token.hpp"
#include "model/lattice.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// A path's spans are built in place: token texts are short, and building a
// temporary and moving it in copied each one three times.
void append_token_span(std::vector<ViterbiSpan>& spans, const TrieToken& token, std::size_t start, std::size_t end) {
    ViterbiSpan& span = spans.emplace_back();
    span.token.assign(token.text);
    span.token_id = token.token_id;
    span.start = start;
    span.end = end;
}
void append_byte_span(std::vector<ViterbiSpan>& spans, const FastPrefixTrie& trie, unsigned char byte,
                      std::size_t start, std::size_t end) {
    ViterbiSpan& span = spans.emplace_back();
    span.token.resize(kByteTokenSize);
    write_byte_token(byte, span.token.data());
    const TrieToken* token = trie.byte_token(byte);
    span.token_id = token ? token->token_id : std::nullopt;
    span.start = start;
    span.end = end;
}

// The start of a BestStep into a node not reached yet.
constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();

// A word's lattice, nodes and path are rebuilt for every decode; each thread
// keeps their storage between decodes (a cold pass decodes one word after
// another), except what one very long word made large.
struct Scratch {
    static constexpr std::size_t kKeepChars = std::size_t{1} << 14;

    Lattice lat;
    LatticeNodes nodes;
    std::vector<std::uint32_t> path;
    std::u32string chars;
    std::vector<BestStep> steps;
    std::vector<std::size_t> ends;

    void release_if_large() noexcept {
        if (lat.list_begin.capacity() > kKeepChars || chars.capacity() > kKeepChars || steps.capacity() > kKeepChars ||
            ends.capacity() > kKeepChars)
            *this = Scratch();
    }
};

// On the heap: the module's thread-local block stays small enough for the
// loader's static TLS reserve, where an access is one load instead of a call.
Scratch& scratch() {
    thread_local std::unique_ptr<Scratch> s = std::make_unique<Scratch>();
    return *s;
}

Result<std::vector<ViterbiSpan>> backtrack(const Lattice& lat, const LatticeNodes& nodes, const FastPrefixTrie& trie,
                                           std::vector<std::uint32_t>& path) {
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
        const Lattice::Edge& e = lat.edges[idx];
        path.push_back(idx);
        span_count += e.token ? 1 : e.fb_count;
        pos = e.start;
    }
    std::vector<ViterbiSpan> spans;
    spans.reserve(span_count);
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        const Lattice::Edge& e = lat.edges[*it];
        const std::size_t end = e.start + e.char_length;
        if (e.token) {
            append_token_span(spans, *e.token, e.start, end);
            continue;
        }
        for (std::uint32_t j = 0; j < e.fb_count; ++j)
            append_byte_span(spans, trie, lat.bytes[e.fb_begin + j], e.start, end);
    }
    return spans;
}

// Decodes the lattice built in s.lat.
Result<std::vector<ViterbiSpan>> finish(Scratch& s, const FastPrefixTrie& trie,
                                        std::optional<std::size_t> max_edges_per_node) {
    s.lat.group_by_end();
    if (max_edges_per_node) s.lat.prune(*max_edges_per_node);
    s.nodes.reset(s.lat.n);
    forward(s.lat, s.nodes);
    auto spans = backtrack(s.lat, s.nodes, trie, s.path);
    s.release_if_large();
    return spans;
}

// The unpruned decode without a lattice (see the top of viterbi.hpp). A
// node is offered its steps in the order forward() reads its edge list
// (start ascending, one step per start), and the same strict comparison
// keeps the same winner, with the same sums.
// walk(p, f) calls f(token, length, log_p) for the tokens found from p, shortest
// first; bytes_at(p, out) writes the UTF-8 bytes of the character at p.
// Scores are multiplied by `scale` only when kScaled (see path_scale).
template <bool kScaled, typename Walk, typename BytesAt>
Status best_path(Scratch& s, std::size_t n, const FastPrefixTrie& trie, bool byte_fallback, double scale, Walk&& walk,
                 BytesAt&& bytes_at) {
    std::vector<BestStep>& steps = s.steps;
    steps.assign(n + 1, BestStep{kNegInf, nullptr, kUnreached});
    steps[0].score = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
        const double from = steps[p].score;
        if (from == kNegInf) continue;  // unreached: its steps lead nowhere
        bool found = false;
        walk(p, [&](const TrieToken& token, std::size_t len, double log_p) {
            found = true;
            const double t = from + (kScaled ? log_p * scale : log_p);
            BestStep& to = steps[p + len];
            if (t > to.score) {
                to = BestStep{t, &token, p};
                // Its record (text, id) is read when the path is taken: ask
                // for it now, the walks read only the trie's compact form.
                __builtin_prefetch(&token);
            }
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

// The position functions best_path takes, over the bytes of an ASCII text
// or over scalar values: f(n, walk, bytes_at).
template <typename F>
decltype(auto) over_ascii(std::string_view text, const FastPrefixTrie& trie, F&& f) {
    auto walk = [&](std::size_t p, auto&& g) { trie.for_each_prefix_ascii(text, p, g); };
    auto bytes_at = [&](std::size_t p, unsigned char out[4]) {
        out[0] = static_cast<unsigned char>(text[p]);
        return std::size_t{1};
    };
    return f(text.size(), walk, bytes_at);
}
template <typename F>
decltype(auto) over_chars(std::u32string_view chars, const FastPrefixTrie& trie, F&& f) {
    auto walk = [&](std::size_t p, auto&& g) { trie.for_each_prefix_chars(chars, p, g); };
    auto bytes_at = [&](std::size_t p, unsigned char out[4]) { return utf8_bytes(chars[p], out); };
    return f(chars.size(), walk, bytes_at);
}

template <typename Walk, typename BytesAt>
Status best_path_scaled(Scratch& s, std::size_t n, const FastPrefixTrie& trie, bool byte_fallback, double scale,
                        Walk&& walk, BytesAt&& bytes_at) {
    if (scale != 1.0) return best_path<true>(s, n, trie, byte_fallback, scale, walk, bytes_at);
    return best_path<false>(s, n, trie, byte_fallback, scale, walk, bytes_at);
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
        for (std::size_t i = 0; i < count; ++i) append_byte_span(spans, trie, bytes[i], step.start, end);
    }
    return spans;
}

// A non-empty text of n positions as spans: without a lattice unless
// pruned. The caller looked up the thread's scratch once (a thread_local in
// a shared library costs a call each time).
template <typename Walk, typename BytesAt>
Result<std::vector<ViterbiSpan>> decode_spans(Scratch& s, std::size_t n, const FastPrefixTrie& trie, bool byte_fallback,
                                              double scale, std::optional<std::size_t> max_edges_per_node, Walk&& walk,
                                              BytesAt&& bytes_at) {
    if (!max_edges_per_node) {
        if (Status st = best_path_scaled(s, n, trie, byte_fallback, scale, walk, bytes_at); !st)
            return std::unexpected(std::move(st.error()));
        auto spans = spans_of_path(s, trie, bytes_at);
        s.release_if_large();
        return spans;
    }
    Lattice& lat = s.lat;
    lat.reset(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::size_t before = lat.edges.size();
        walk(p, [&](const TrieToken& token, std::size_t len) { lat.add_token(p, token, len, scale); });
        if (byte_fallback && lat.edges.size() == before) {
            unsigned char bytes[4];
            const std::size_t count = bytes_at(p, bytes);
            lat.add_fallback(trie, p, bytes, count, scale);
        }
    }
    return finish(s, trie, max_edges_per_node);
}

Result<std::vector<ViterbiSpan>> decode_ascii(Scratch& s, std::string_view text, const FastPrefixTrie& trie,
                                              bool byte_fallback, std::optional<std::size_t> max_edges_per_node) {
    if (text.empty()) return std::vector<ViterbiSpan>{};
    const double scale = path_scale(trie, text.size());
    return over_ascii(text, trie, [&](std::size_t n, auto&& walk, auto&& bytes_at) {
        return decode_spans(s, n, trie, byte_fallback, scale, max_edges_per_node, walk, bytes_at);
    });
}

Result<std::vector<ViterbiSpan>> decode_chars(Scratch& s, std::u32string_view chars, const FastPrefixTrie& trie,
                                              bool byte_fallback, std::optional<std::size_t> max_edges_per_node) {
    if (chars.empty()) return std::vector<ViterbiSpan>{};
    const double scale = path_scale(trie, chars.size() * 4);  // at most four bytes a character
    return over_chars(chars, trie, [&](std::size_t n, auto&& walk, auto&& bytes_at) {
        return decode_spans(s, n, trie, byte_fallback, scale, max_edges_per_node, walk, bytes_at);
    });
}

}  // namespace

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

Result<std::vector<ViterbiSpan>> viterbi_decode(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback,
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

// Flattened: the walks of the decode are inlined into it, as in one loop.
[[gnu::flatten]] Status viterbi_best_path(std::string_view word, const FastPrefixTrie& trie, bool byte_fallback,
                                          BestPath& out) {
    Scratch& s = scratch();
    // The caller reads the path after the call, so what a long word made
    // large is let go at the next one.
    s.release_if_large();
    auto path = [&](double scale) {
        return [&s, &trie, byte_fallback, scale](std::size_t n, auto&& walk, auto&& bytes_at) {
            return best_path_scaled(s, n, trie, byte_fallback, scale, walk, bytes_at);
        };
    };
    if (is_ascii(word)) {
        if (Status st = over_ascii(word, trie, path(path_scale(trie, word.size()))); !st) return st;
    } else {
        // The scratch string, taken out while the decode uses the rest of
        // the scratch, and put back afterwards.
        std::u32string chars = std::move(s.chars);
        decode_utf8_into(word, chars);
        Status st = over_chars(chars, trie, path(path_scale(trie, chars.size() * 4)));
        s.chars = std::move(chars);
        if (!st) return st;
    }
    out = BestPath{s.ends, s.steps};
    return {};
}

}  // namespace quillstem
