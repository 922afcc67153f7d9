// quillstem_encode on arbitrary bytes with a fixed vocabulary: -6 exactly
// for invalid UTF-8, otherwise success (byte fallback covers everything),
// ids inside the vocabulary, and the same ids with a warm cache, with a cold
// one and on repetition.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "quillstem.h"

namespace {

// Letters, a few digraphs and metaspace words, some byte tokens, and
// "<|unk|>"; ids are the entry positions.
std::string vocab_json(std::size_t& count) {
    std::vector<std::string> toks;
    for (char c = 'a'; c <= 'z'; ++c) toks.push_back(std::string(1, c));
    for (const char* t : {"th",
                          "he",
                          "in",
                          "er",
                          "an",
                          "the",
                          "ing",
                          "\xE2\x96\x81",
                          "\xE2\x96\x81the",
                          "\xE2\x96\x81"
                          "a",
                          "\xC3\xA9",
                          "\xE4\xB8\xAD",
                          "\xE6\x96\x87",
                          "0",
                          "1",
                          "12",
                          "123",
                          ".",
                          ",",
                          "<0x41>",
                          "<0xC3>",
                          "<0xA9>",
                          "<0x0A>",
                          "<0x20>",
                          "<|unk|>"})
        toks.push_back(t);
    std::string j = "[";
    for (std::size_t i = 0; i < toks.size(); ++i) {
        if (i) j += ",";
        std::string esc;
        for (char c : toks[i]) {
            if (c == '"' || c == '\\') esc += '\\';
            esc += c;
        }
        j += "[\"" + esc + "\", " + std::to_string(-1.0 - static_cast<double>(i % 7)) + ", " + std::to_string(i) + "]";
    }
    j += "]";
    count = toks.size();
    return j;
}

std::size_t g_vocab_size = 0;
const std::string g_json = vocab_json(g_vocab_size);

TokenizerHandle* must_create() {
    TokenizerHandle* h = quillstem_create(g_json.c_str());
    FUZZ_CHECK(h != nullptr, "the fixed vocabulary was refused");
    return h;
}

std::vector<uint32_t> encode(TokenizerHandle* h, const std::string& text, int32_t& rc) {
    uint32_t* ids = nullptr;
    size_t n = 12345;
    rc = quillstem_encode(h, text.data(), text.size(), &ids, &n);
    FUZZ_CHECK((ids == nullptr) == (n == 0), "rc %d gave ids %p with count %zu", rc, static_cast<void*>(ids), n);
    std::vector<uint32_t> out(ids, ids + n);
    quillstem_free_tokens(ids, n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One handle lives for the whole run, so its cache fills up and empties
    // itself past its bound; a second one is renewed now and then so that
    // most words reach it cold.
    static TokenizerHandle* warm = must_create();
    static TokenizerHandle* cold = nullptr;
    static unsigned uses = 0;
    if (cold == nullptr || ++uses % 64 == 0) {
        quillstem_destroy(cold);
        cold = must_create();
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    int32_t rc1 = 0, rc2 = 0, rc3 = 0;
    std::vector<uint32_t> a = encode(warm, text, rc1);
    bool valid = fuzz::valid_utf8(text);
    FUZZ_CHECK(rc1 == (valid ? 0 : -6), "encode returned %d for %s input", rc1, valid ? "valid" : "invalid");
    if (!valid) {
        FUZZ_CHECK(a.empty(), "a failed encode handed out %zu ids", a.size());
        return 0;
    }
    for (uint32_t id : a) FUZZ_CHECK(id < g_vocab_size, "id %u outside the vocabulary of %zu", id, g_vocab_size);
    std::vector<uint32_t> b = encode(cold, text, rc2);
    std::vector<uint32_t> c = encode(warm, text, rc3);
    FUZZ_CHECK(rc2 == 0 && rc3 == 0, "repeat encodes returned %d, %d", rc2, rc3);
    FUZZ_CHECK(a == b, "warm and cold handles disagree (%zu vs %zu ids)", a.size(), b.size());
    FUZZ_CHECK(a == c, "a repeated encode differs (%zu vs %zu ids)", a.size(), c.size());
    // Non-empty text gives at least one id, unless normalization removed it
    // all (it strips nothing with the flat options, so never).
    FUZZ_CHECK(text.empty() == a.empty(), "text of %zu bytes gave %zu ids", text.size(), a.size());
    return 0;
}
