// The Viterbi decoder with random vocabularies, limits and texts. Checks:
// the ASCII and scalar-value forms agree on ASCII text; the dispatching form
// agrees with both; the spans tile the text and spell it (vocabulary tokens
// as text, fallback pieces as the character's bytes); without pruning the
// chosen path scores exactly the optimum that a brute-force dynamic program
// over the same lattice finds, and the decode fails exactly when that
// program finds no path; the cached decoder returns the same spans (and the
// same shared list on a hit); forward-backward succeeds exactly when a
// decode without fallback does, with log Z at least the best path score.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cache/cached_decode.hpp"
#include "fuzz_util.hpp"
#include "model/trie.hpp"
#include "model/viterbi.hpp"
#include "train/forward_backward.hpp"

using namespace quillstem;

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Path sums of scores near the double range (-1e308 twice) overflow; the
// decoder must compare them as if the exponent were unbounded. Sums of
// scores scaled by a power of two are exactly the scaled sums, so the
// oracle and the path totals work on scores times 2^-16, where no sum of
// at most 256 terms can overflow.
constexpr double kScale = 0x1p-16;

// A small alphabet so that tokens match often: ASCII letters and a space,
// then characters of two, three and four UTF-8 bytes and a combining mark.
const char32_t kAlphabet[] = {U'a', U'b', U'c', U'd', U' ', U'<', U'\u00E9', U'\u4E2D', U'\U0001F600', U'\u0301'};
constexpr std::size_t kAsciiLetters = 6;

struct Token {
    std::u32string chars;
    std::optional<uint32_t> id;
    double log_p;
};

double pick_score(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return 0.0;
        case 1: return -1e308;
        case 2: return 1e308;
        case 3: return -10.0;  // ties with missing byte tokens
        case 4: return 2.5;
        default: return -static_cast<double>(in.ConsumeIntegralInRange<int>(0, 200)) / 8.0;
    }
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) fuzz::append_utf8(out, c);
    return out;
}

std::string byte_tok(unsigned char b) {
    static const char* hex = "0123456789ABCDEF";
    return std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">";
}

// The lattice and forward pass, written out again from the definition.
struct Oracle {
    const std::map<std::u32string, Token>& vocab;  // last insertion of each text
    std::optional<std::size_t> max_len;
    bool byte_fallback;

    struct E {
        std::size_t start, len;
        double log_p;
    };

    double byte_score(unsigned char b) const {
        std::string t = byte_tok(b);
        auto it = vocab.find(fuzz::decode(t));
        return (it == vocab.end() ? -10.0 : it->second.log_p) * kScale;
    }

    // Best total per node (negative infinity when unreachable).
    std::vector<double> best(const std::u32string& text) const {
        std::size_t n = text.size();
        std::vector<std::vector<E>> lists(n + 1);
        for (std::size_t p = 0; p < n; ++p) {
            std::vector<E> found;
            for (const auto& [chars, tok] : vocab) {
                if (chars.size() > n - p || (max_len && chars.size() > *max_len)) continue;
                if (text.compare(p, chars.size(), chars) == 0) found.push_back({p, chars.size(), tok.log_p * kScale});
            }
            if (found.empty() && byte_fallback) {
                std::string bytes = utf8(text.substr(p, 1));
                double s = 0.0;
                for (unsigned char b : bytes) s += byte_score(b);
                found.push_back({p, 1, s});
            }
            for (const E& e : found) lists[p + e.len].push_back(e);
        }
        std::vector<double> score(n + 1, kNegInf);
        score[0] = 0.0;
        for (std::size_t e = 1; e <= n; ++e)
            for (const E& edge : lists[e]) {
                double s = score[edge.start];
                if (s == kNegInf) continue;
                double t = s + edge.log_p;
                if (t > score[e]) score[e] = t;
            }
        return score;
    }
};

bool same(const std::vector<ViterbiSpan>& a, const std::vector<ViterbiSpan>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].token != b[i].token || a[i].token_id != b[i].token_id || a[i].start != b[i].start ||
            a[i].end != b[i].end)
            return false;
    return true;
}

bool same_result(const Result<std::vector<ViterbiSpan>>& a, const Result<std::vector<ViterbiSpan>>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? same(*a, *b) : a.error().message == b.error().message;
}

// Checks the shape of a decode and returns the total score of its path
// (scaled by kScale).
double check_spans(const std::vector<ViterbiSpan>& spans, const std::u32string& text, const FastPrefixTrie& trie) {
    std::size_t pos = 0, i = 0;
    double total = 0.0;
    while (i < spans.size()) {
        const ViterbiSpan& s = spans[i];
        FUZZ_CHECK(s.start == pos && s.end > s.start && s.end <= text.size(),
                   "span %zu is (%zu, %zu) at position %zu of %zu", i, s.start, s.end, pos, text.size());
        auto meta = trie.exact_metadata(s.token);
        std::string piece = utf8(text.substr(s.start, s.end - s.start));
        // A group of spans with the same range is the byte fallback of one
        // character, unless it is a single vocabulary token spelling it.
        std::size_t j = i;
        while (j < spans.size() && spans[j].start == s.start && spans[j].end == s.end) ++j;
        if (j - i == 1 && meta && s.token == piece) {
            FUZZ_CHECK(s.token_id == meta->token_id, "span %zu carries the wrong id", i);
            total += meta->log_p * kScale;
        } else {
            FUZZ_CHECK(s.end == s.start + 1, "fallback group at %zu covers %zu characters", s.start, s.end - s.start);
            FUZZ_CHECK(j - i == piece.size(), "character at %zu has %zu bytes but %zu pieces", s.start, piece.size(),
                       j - i);
            double edge = 0.0;
            for (std::size_t k = i; k < j; ++k) {
                unsigned char b = static_cast<unsigned char>(piece[k - i]);
                FUZZ_CHECK(spans[k].token == byte_tok(b), "piece %zu is %s, expected %s", k, spans[k].token.c_str(),
                           byte_tok(b).c_str());
                auto bm = trie.exact_metadata(spans[k].token);
                FUZZ_CHECK(spans[k].token_id == (bm ? bm->token_id : std::nullopt), "byte piece %zu has the wrong id",
                           k);
                edge += (bm ? bm->log_p : -10.0) * kScale;
            }
            total += edge;
        }
        pos = s.end;
        i = j;
    }
    FUZZ_CHECK(pos == text.size(), "spans end at %zu of %zu", pos, text.size());
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    bool ascii_only = in.ConsumeBool();
    std::size_t letters = ascii_only ? kAsciiLetters : std::size(kAlphabet);
    std::optional<std::size_t> max_len;
    if (in.ConsumeBool()) max_len = in.ConsumeIntegralInRange<std::size_t>(0, 5);
    bool byte_fallback = in.ConsumeBool();
    std::optional<std::size_t> max_edges;
    if (in.ConsumeBool()) max_edges = in.ConsumeIntegralInRange<std::size_t>(1, 4);

    FastPrefixTrie trie = FastPrefixTrie::make(max_len);
    std::map<std::u32string, Token> vocab;
    std::size_t ntok = in.ConsumeIntegralInRange<std::size_t>(0, 24);
    for (std::size_t k = 0; k < ntok; ++k) {
        Token t;
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            // A byte token, found by fallback through exact lookup.
            t.chars = fuzz::decode(byte_tok(in.ConsumeIntegral<uint8_t>()));
        } else {
            std::size_t len = in.ConsumeIntegralInRange<std::size_t>(1, 4);
            for (std::size_t c = 0; c < len; ++c)
                t.chars.push_back(kAlphabet[in.ConsumeIntegralInRange<std::size_t>(0, letters - 1)]);
        }
        if (in.ConsumeBool()) t.id = in.ConsumeIntegral<uint32_t>();
        t.log_p = pick_score(in);
        FUZZ_CHECK(trie.insert_token(utf8(t.chars), t.id, t.log_p).has_value(), "insert failed");
        vocab[t.chars] = t;
    }
    std::u32string text;
    while (text.size() < 64 && in.remaining_bytes() > 0)
        text.push_back(kAlphabet[in.ConsumeIntegralInRange<std::size_t>(0, letters - 1)]);
    std::string text8 = utf8(text);

    auto chars = viterbi_decode_chars(text, trie, byte_fallback, max_edges);
    auto any = viterbi_decode(text8, trie, byte_fallback, max_edges);
    FUZZ_CHECK(same_result(chars, any), "viterbi_decode differs from the scalar-value form");
    if (ascii_only) {
        auto ascii = viterbi_decode_ascii(text8, trie, byte_fallback, max_edges);
        FUZZ_CHECK(same_result(chars, ascii), "ASCII and scalar-value forms disagree on \"%s\"", text8.c_str());
    }

    Oracle oracle{vocab, max_len, byte_fallback};
    std::vector<double> best = oracle.best(text);
    // With byte fallback every text has a path, whatever the scores.
    if (byte_fallback && !max_edges)
        FUZZ_CHECK(chars.has_value(), "decode with byte fallback failed: %s", chars.error().message.c_str());
    if (chars) {
        double total = check_spans(*chars, text, trie);
        if (!max_edges)
            FUZZ_CHECK(total == best[text.size()], "path scores %.17g, optimum is %.17g", total, best.back());
        else FUZZ_CHECK(total <= best[text.size()], "a pruned path beats the optimum");
    } else if (!max_edges) {
        FUZZ_CHECK(best[text.size()] == kNegInf, "decode failed (%s) but a path exists", chars.error().message.c_str());
        FUZZ_CHECK(chars.error().message == "lattice disconnected at character index " + std::to_string(text.size()) +
                                                "; enable byte fallback or provide complete vocabulary coverage",
                   "unexpected message: %s", chars.error().message.c_str());
    }

    // A generous bound prunes nothing.
    auto loose = viterbi_decode_chars(text, trie, byte_fallback, std::size_t{1000});
    auto exact = viterbi_decode_chars(text, trie, byte_fallback, std::nullopt);
    FUZZ_CHECK(same_result(loose, exact), "a bound above every list size changed the result");

    auto c1 = decode_cached(text8, trie, byte_fallback);
    auto c2 = decode_cached(text8, trie, byte_fallback);
    FUZZ_CHECK(c1.has_value() == exact.has_value() && c2.has_value() == exact.has_value(),
               "decode_cached and the direct decode disagree on success");
    if (c1) {
        FUZZ_CHECK(*c1 && same((*c1)->spans(), *exact), "decode_cached gives other spans");
        FUZZ_CHECK(same((*c1)->spans(), *exact), "spans_from_cached differs");
        if (!text8.empty() && text8.size() <= kMaxCachedWordBytes)
            FUZZ_CHECK(c1->get() == c2->get(), "a cache hit did not return the stored list");
    } else {
        FUZZ_CHECK(c1.error().message == exact.error().message, "decode_cached changed the message");
    }
    FUZZ_CHECK(trie.seg_cache_len() <= (text8.empty() || text8.size() > kMaxCachedWordBytes || !c1 ? 0u : 1u),
               "cache holds %zu entries", trie.seg_cache_len());

    auto fb = forward_backward(text8, trie, 1.0);
    std::vector<double> best_nf = Oracle{vocab, max_len, false}.best(text);
    if (text.empty()) {
        FUZZ_CHECK(fb && fb->expected.empty() && fb->weighted_log_z == 0.0, "empty text gave statistics");
    } else {
        // A path exists exactly when it succeeds, or when log Z lies beyond
        // the double range (the best path's score does too, or nearly).
        const double best_path = std::ldexp(best_nf.back(), 16);
        const bool beyond = !fb && fb.error().message.starts_with("forward-backward total is beyond");
        FUZZ_CHECK(fb.has_value() || beyond ? best_nf.back() != kNegInf : best_nf.back() == kNegInf,
                   "forward-backward %s (%s) but the best path is %g", fb ? "succeeded" : "failed",
                   fb ? "" : fb.error().message.c_str(), best_path);
        if (beyond) FUZZ_CHECK(std::fabs(best_path) > 1e307, "log Z out of range with a best path of %g", best_path);
        if (fb && std::isfinite(best_path))
            FUZZ_CHECK(fb->weighted_log_z >= best_path - 1e-9 * (1.0 + std::fabs(best_path)),
                       "log Z %.17g is below the best path %.17g", fb->weighted_log_z, best_path);
    }
    return 0;
}
