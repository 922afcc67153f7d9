// n-best and sampled segmentations with random vocabularies and texts.
// Checks: both succeed exactly when the best segmentation (encode) does; every
// segmentation spells the normalized text (vocabulary tokens as text, byte
// tokens as their bytes); the n best are distinct, in descending score, and
// each score is the sum of its tokens' log probabilities; the first scores as
// the best segmentation; a draw from the whole lattice or from the n best is
// one of the segmentations the lattice allows, the same for the same seed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "encode/segmentations.hpp"
#include "encode/tokenizer_core.hpp"
#include "fuzz_util.hpp"
#include "model/lattice.hpp"
#include "model/viterbi.hpp"
#include "normalize/normalizer.hpp"

using namespace quillstem;

namespace {

const char* const kPieces[] = {"a",
                               "b",
                               "ab",
                               "ba",
                               "\xE2\x96\x81",
                               "\xE2\x96\x81"
                               "a",
                               "\xC3\xA9",
                               "<0x61>",
                               "<0x62>",
                               "<0xC3>",
                               "<0xA9>",
                               "<0xE2>",
                               "<0x96>",
                               "<0x81>",
                               "aba",
                               "c"};

// The text the tokens spell: byte tokens as their bytes.
std::string spell(const std::vector<LatticeToken>& tokens) {
    std::string out;
    for (const LatticeToken& t : tokens) {
        const std::string& s = t.token;
        if (s.size() == 6 && s.starts_with("<0x") && s.ends_with('>')) {
            out.push_back(static_cast<char>(std::stoi(s.substr(3, 2), nullptr, 16)));
        } else {
            out += s;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    TokenizerCore core;
    core.byte_fallback = in.ConsumeBool();
    std::vector<VocabEntry> vocab;
    std::map<std::string, double> log_p;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string piece = kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
        const double lp = -static_cast<double>(in.ConsumeIntegralInRange<int>(1, 40)) / 4.0;
        vocab.push_back(VocabEntry{piece, lp, static_cast<uint32_t>(i)});
        log_p[piece] = lp;  // the last entry wins, as in the trie
    }
    FUZZ_CHECK(core.load_vocab(vocab).has_value(), "vocabulary refused");
    const std::string text = fuzz::repair_utf8(in.ConsumeRandomLengthString(48));
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 12);
    const uint64_t seed = in.ConsumeIntegral<uint64_t>();
    const double alpha = static_cast<double>(in.ConsumeIntegralInRange<int>(0, 8)) / 4.0;

    auto best = core.encode(text);
    auto nbest = nbest_segmentations(core, text, n);
    SampleOptions whole{alpha, -1, seed};
    auto drawn = sample_segmentation(core, text, whole);
    FUZZ_CHECK(best.has_value() == nbest.has_value() && best.has_value() == drawn.has_value(),
               "encode, n-best and sampling disagree on failure");
    if (!best) return 0;

    auto normalized = normalize_inner(text, default_normalize_options());
    FUZZ_CHECK(normalized.has_value(), "normalization failed after a successful encode");
    // A literal "<0x61>" in the text is a vocabulary token that spells itself.
    const bool spellable = normalized->find("<0x") == std::string::npos;
    auto score_of = [&](const std::vector<LatticeToken>& tokens) {
        // A byte-fallback step scores its bytes (an absent one -10); tokens
        // taken from the vocabulary score their own log probability.
        double s = 0;
        for (const LatticeToken& t : tokens) {
            auto it = log_p.find(t.token);
            s += it != log_p.end() ? it->second : kMissingByteTokenLogP;
        }
        return s;
    };
    double best_score = 0;
    for (const std::string& t : *best) {
        auto it = log_p.find(t);
        best_score += it != log_p.end() ? it->second : kMissingByteTokenLogP;
    }

    FUZZ_CHECK(nbest->size() >= 1 && nbest->size() <= n, "n-best gave %zu of %zu", nbest->size(), n);
    std::set<std::vector<std::string>> seen;
    for (std::size_t i = 0; i < nbest->size(); ++i) {
        const std::vector<LatticeToken> tokens = nbest->tokens(i);
        const double score = nbest->score(i);
        FUZZ_CHECK(tokens.size() == nbest->token_count(i), "token count %zu, not %zu", nbest->token_count(i),
                   tokens.size());
        FUZZ_CHECK(!spellable || spell(tokens) == *normalized, "an n-best segmentation does not spell the text");
        FUZZ_CHECK(std::fabs(score_of(tokens) - score) < 1e-9, "score %f is not the sum %f", score, score_of(tokens));
        FUZZ_CHECK(i == 0 || score <= nbest->score(i - 1), "n-best out of order");
        std::vector<std::string> texts;
        for (const LatticeToken& t : tokens) texts.push_back(t.token);
        FUZZ_CHECK(seen.insert(texts).second, "an n-best segmentation repeats");
    }
    FUZZ_CHECK(std::fabs(nbest->score(0) - best_score) < 1e-9, "the first of the n best scores %f, not %f",
               nbest->score(0), best_score);

    FUZZ_CHECK(!spellable || spell(*drawn) == *normalized, "a drawn segmentation does not spell the text");
    FUZZ_CHECK(score_of(*drawn) <= best_score + 1e-9, "a draw beats the best segmentation");
    auto again = sample_segmentation(core, text, whole);
    FUZZ_CHECK(again && *again == *drawn, "the same seed drew differently");
    SampleOptions among{alpha, static_cast<std::int64_t>(n) + 1, seed};
    auto from_best = sample_segmentation(core, text, among);
    FUZZ_CHECK(from_best.has_value(), "sampling among the n best failed");
    auto wider = nbest_segmentations(core, text, n + 1);
    bool listed = false;
    for (std::size_t i = 0; i < wider->size(); ++i) listed = listed || wider->tokens(i) == *from_best;
    FUZZ_CHECK(listed, "a draw among the n best is not one of them");
    return 0;
}
