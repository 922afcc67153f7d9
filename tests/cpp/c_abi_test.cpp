// The flat C interface, exercised only through its exported functions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillstem.h"

namespace {

// ---- helpers -------------------------------------------------------------

struct HandleDeleter {
    // Handle owns a TokenizerHandle and releases it through quillstem_destroy when it leaves
    // scope, so a failed ASSERT that returns early from a test still frees it.
    void operator()(TokenizerHandle* h) const { quillstem_destroy(h); }
};
using Handle = std::unique_ptr<TokenizerHandle, HandleDeleter>;

// The Handle is null when quillstem_create refuses the JSON, so callers check it before calling
// get() on it.
Handle create(const std::string& json) { return Handle(quillstem_create(json.c_str())); }

// The ids are copied out of the library's array, which encode frees before returning, so a test
// can keep and compare them afterwards.
struct Encoded {
    int32_t rc;
    std::vector<uint32_t> ids;
};

// Encodes and releases the array; also checks the null/0 convention.
Encoded encode(TokenizerHandle* h, std::string_view text) {
    // Neither start value is null or 0, so what the check below sees is what quillstem_encode
    // wrote. That check ties a null array to a count of 0 in both directions.
    uint32_t* ids = reinterpret_cast<uint32_t*>(0x1);
    size_t count = 12345;
    int32_t rc = quillstem_encode(h, text.data(), text.size(), &ids, &count);
    Encoded out{rc, {}};
    EXPECT_EQ(ids == nullptr, count == 0) << "a null array comes with count 0 and only then";
    if (ids != nullptr) out.ids.assign(ids, ids + count);
    // Called on every path, a null array included. The CAbiCreate test shows that freeing a null
    // array or a count of 0 does nothing.
    quillstem_free_tokens(ids, count);
    return out;
}

// A file in the temporary directory, removed again at scope exit.
class TempFile {
public:
    // The process id keeps names apart between test processes running at once, and the counter
    // keeps them apart within one process. The binary stream writes the bytes exactly, so contents
    // with NUL or bytes that are not UTF-8 reach the library unchanged.
    explicit TempFile(std::string_view content) {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("quillstem_c_abi_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json");
        std::ofstream(path_, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    }
    // Every TempFile deletes its file on scope exit, so an export or create made from it must
    // finish while the object lives.
    ~TempFile() { std::filesystem::remove(path_); }
    std::string path() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The exit code plus a copy of the exported stream, which export_path frees before returning.
struct Exported {
    int32_t rc;
    std::vector<uint8_t> bytes;
};

// On failure the buffer and length must keep their start values (0x1 and 777); only on success are
// the bytes copied and released with quillstem_free_buffer.
Exported export_path(const char* path) {
    uint8_t* buf = reinterpret_cast<uint8_t*>(0x1);  // must stay untouched on failure
    size_t len = 777;
    int32_t rc = quillstem_export_gguf_vocab(path, &buf, &len);
    Exported out{rc, {}};
    if (rc == 0) {
        EXPECT_NE(buf, nullptr);
        out.bytes.assign(buf, buf + len);
        quillstem_free_buffer(buf, len);
    } else {
        EXPECT_EQ(buf, reinterpret_cast<uint8_t*>(0x1));
        EXPECT_EQ(len, 777u);
    }
    return out;
}

// The temporary file stays alive until export_path returns, then is removed as f leaves scope.
Exported export_json(std::string_view content) {
    TempFile f(content);
    return export_path(f.path().c_str());
}

// An independent reading of the GGUF stream: every key, value type and
// element type is checked in its place, and nothing may follow the last id.
struct GgufVocab {
    // Filled in stream order by GgufReader::read. Tokens, scores and types have one element per
    // id, in id order.
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> types;
    // The four special ids. An id the exporter found no token for is written as kAbsent.
    uint32_t bos = 0, eos = 0, unk = 0, pad = 0;
};

// Reads the stream front to back through pos_. ok_ is sticky: after the first short or mismatched
// read, every later raw() returns empty and every loop stops. read() can therefore chain its
// checks and look at ok_ only once, at the end.
class GgufReader {
public:
    explicit GgufReader(const std::vector<uint8_t>& b) : b_(b) {}

    std::optional<GgufVocab> read() {
        GgufVocab v;
        // The header is the magic, version 3 as u32, a u64 tensor count of 0 and a u64 key-value
        // count of 8. The 8 pairs are the model name, the three arrays and the four special ids
        // read below.
        if (raw(4) != "GGUF" || u32() != 3 || u64() != 0 || u64() != 8) return std::nullopt;
        // In GGUF's type codes, 8 is a string value; the model name must be exactly "llama".
        if (str() != "tokenizer.ggml.model" || u32() != 8 || str() != "llama") return std::nullopt;
        // GGUF's array type is 9, and its element types are 8 for string, 6 for float32 and 5 for
        // int32. array() returns the element count n, or 0 if the key or either type is wrong.
        uint64_t n = array("tokenizer.ggml.tokens", 8);
        for (uint64_t i = 0; ok_ && i < n; ++i) v.tokens.push_back(str());
        // The scores and token types must each have exactly n elements, one per token.
        if (array("tokenizer.ggml.scores", 6) != n) return std::nullopt;
        // Each float is read as its 4 little-endian bytes and reinterpreted bit for bit, so -0.0
        // and infinities come through unchanged.
        for (uint64_t i = 0; ok_ && i < n; ++i) v.scores.push_back(std::bit_cast<float>(u32()));
        if (array("tokenizer.ggml.token_type", 5) != n) return std::nullopt;
        for (uint64_t i = 0; ok_ && i < n; ++i) v.types.push_back(static_cast<int32_t>(u32()));
        v.bos = uint_value("tokenizer.ggml.bos_token_id");
        v.eos = uint_value("tokenizer.ggml.eos_token_id");
        v.unk = uint_value("tokenizer.ggml.unknown_token_id");
        v.pad = uint_value("tokenizer.ggml.padding_token_id");
        // Every byte must be consumed. A stream with extra bytes after the padding id is refused,
        // as is one that ran short.
        if (!ok_ || pos_ != b_.size()) return std::nullopt;
        return v;
    }

private:
    // The bound is written as n > size - pos_ rather than pos_ + n > size because n comes from the
    // stream. A corrupt length near 2^64 would wrap the sum, while pos_ <= size always holds, so
    // the difference cannot wrap.
    std::string raw(uint64_t n) {
        if (!ok_ || n > b_.size() - pos_) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // Byte i is shifted left by 8*i. Bytes 03 00 00 00 give 3. After a failed read, s is empty and
    // the loop never runs, so the result is 0.
    uint64_t le(int n) {
        std::string s = raw(n);
        uint64_t v = 0;
        for (int i = 0; ok_ && i < n; ++i) v |= uint64_t(uint8_t(s[i])) << (8 * i);
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(le(4)); }
    uint64_t u64() { return le(8); }
    // A GGUF string is a u64 byte count followed by that many bytes, with no terminator.
    std::string str() { return raw(u64()); }
    // Layout: key string, value type 9 (array), element type, then the u64 count. The count is
    // read only while ok_ holds, so a bad header makes the caller's loop run zero times.
    uint64_t array(std::string_view key, uint32_t elem) {
        if (str() != key || u32() != 9 || u32() != elem) ok_ = false;
        return ok_ ? u64() : 0;
    }
    // The key must be followed by type 4 (uint32). The value is read even after a mismatch; the
    // mismatch is only recorded in ok_.
    uint32_t uint_value(std::string_view key) {
        if (str() != key || u32() != 4) ok_ = false;
        return u32();
    }

    // Only a reference is kept: the vector must outlive the reader. read_gguf uses the reader
    // within one expression on bytes the caller still holds.
    const std::vector<uint8_t>& b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// On failure it returns an empty GgufVocab, so the caller's later checks fail on sizes and values
// instead of reading an empty optional.
GgufVocab read_gguf(const Exported& e) {
    EXPECT_EQ(e.rc, 0);
    auto v = GgufReader(e.bytes).read();
    EXPECT_TRUE(v) << "stream does not have the GGUF vocabulary layout";
    return v.value_or(GgufVocab{});
}

// All 32 bits set. The exporter writes this value for a special token it did not find.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// A handle vocabulary whose words are easy to predict after normalization
// (a space becomes U+2581 and the pre-tokenizer attaches it to the next word).
const std::string kVocab = R"([["<|unk|>", 0.0, 0], ["hello", -1.0, 1], ["\u2581world", -1.0, 2],
  ["\u2581", -2.0, 3], ["h", -3.0, 4], ["e", -3.0, 5], ["l", -3.0, 6], ["o", -3.0, 7],
  ["w", -3.0, 8], ["r", -3.0, 9], ["d", -3.0, 10], ["<0x21>", -5.0, 11]])";

}  // namespace

// ---- quillstem_create ------------------------------------------------------

TEST(CAbiCreate, NullAndReleaseFunctionsAreHarmless) {
    // A null JSON pointer gives no handle, and destroying a null handle does nothing.
    EXPECT_EQ(quillstem_create(nullptr), nullptr);
    quillstem_destroy(nullptr);
    // A zero length or a null pointer frees nothing (a stack address would crash free).
    uint32_t id = 0;
    uint8_t byte = 0;
    // A count of 0 is enough for nothing to be freed, even with a non-null pointer.
    quillstem_free_tokens(&id, 0);
    quillstem_free_buffer(&byte, 0);
    // A null pointer is also ignored whatever count comes with it.
    quillstem_free_tokens(nullptr, 5);
    quillstem_free_buffer(nullptr, 5);
}

// Each JSON text below must be refused, with a reason prefixed by the function's name. Handle
// entries are [token, score, id]. Ids must be plain JSON integers forming 0 to n-1 exactly once
// each; 1.0 and 3e0 are refused even though their values are whole numbers. A score must be a
// finite number. At least one "<|unk|>" token is required.
TEST(CAbiCreate, RejectsEveryMalformedVocabulary) {
    const std::string unk = R"(["<|unk|>", 0, 0])";
    struct Case {
        const char* why;
        std::string json;
    };
    const Case cases[] = {
        {"invalid UTF-8", "[[\"\xC3\x28\", 0, 1], " + unk + "]"},
        {"overlong UTF-8", "[[\"\xC0\xAF\", 0, 1], " + unk + "]"},
        {"UTF-8 surrogate", "[[\"\xED\xA0\x80\", 0, 1], " + unk + "]"},
        {"UTF-8 above U+10FFFF", "[[\"\xF4\x90\x80\x80\", 0, 1], " + unk + "]"},
        {"truncated UTF-8", "[[\"\xE6\x97\", 0, 1], " + unk + "]"},
        {"stray continuation byte", "[[\"a\x80\", 0, 1], " + unk + "]"},
        {"invalid UTF-8 after the array", "[" + unk + "] \xFF"},
        {"empty array", "[]"},
        {"empty object", "{}"},
        {"object around the array", R"({"vocab": [)" + unk + "]}"},
        {"empty text", ""},
        {"only whitespace", " \n"},
        {"entry of two values", R"([["<|unk|>", 0]])"},
        {"entry of four values", R"([["<|unk|>", 0, 0, 1]])"},
        {"entry not an array", R"(["<|unk|>"])"},
        {"entry is an object", R"([{"token": "<|unk|>", "score": 0, "id": 0}])"},
        {"nested object as score", R"([["<|unk|>", {"v": 0}, 0]])"},
        {"id 1.0", R"([["<|unk|>", 0, 1.0], ["a", 0, 0]])"},
        {"id 0.0", R"([["<|unk|>", 0, 0.0]])"},
        {"id 3e0", R"([["a", 0, 0], ["b", 0, 1], ["c", 0, 2], ["<|unk|>", 0, 3e0]])"},
        {"id 0E0", R"([["<|unk|>", 0, 0E0]])"},
        {"negative id", R"([["<|unk|>", 0, -1]])"},
        {"id above 32 bits", R"([["<|unk|>", 0, 4294967296]])"},
        {"id above 64 bits", R"([["<|unk|>", 0, 18446744073709551616]])"},
        {"id as string", R"([["<|unk|>", 0, "0"]])"},
        {"id null", R"([["<|unk|>", 0, null]])"},
        {"id gap", R"([["<|unk|>", 0, 0], ["a", 0, 2]])"},
        {"id duplicate", R"([["<|unk|>", 0, 0], ["a", 0, 0]])"},
        {"id equal to n", R"([["<|unk|>", 0, 1]])"},
        {"no <|unk|>", R"([["<unk>", 0, 0], ["a", 0, 1]])"},
        {"empty token", R"([["<|unk|>", 0, 0], ["", 0, 1]])"},
        {"token not a string", R"([[7, 0, 0], ["<|unk|>", 0, 1]])"},
        {"score as string", R"([["<|unk|>", "0", 0]])"},
        {"score null", R"([["<|unk|>", null, 0]])"},
        {"score true", R"([["<|unk|>", true, 0]])"},
        {"score NaN", R"([["<|unk|>", NaN, 0]])"},
        {"score Infinity", R"([["<|unk|>", Infinity, 0]])"},
        {"score beyond double range", R"([["<|unk|>", 1e400, 0]])"},
        {"score -1e400", R"([["<|unk|>", -1e400, 0]])"},
        {"integer score beyond double range", R"([["<|unk|>", )" + std::string(400, '9') + ", 0]]"},
        {"negative integer score beyond double range", R"([["<|unk|>", -)" + std::string(400, '9') + ", 0]]"},
        {"id above 64 bits with a big score", R"([["<|unk|>", 18446744073709551616, 18446744073709551616]])"},
        {"leading zero", R"([["<|unk|>", 01, 0]])"},
        {"truncated", R"([["<|unk|>", 0, 0])"},
        {"truncated in a string", R"([["<|unk)"},
        {"lone high surrogate escape", R"([["<|unk|>", 0, 0], ["\ud800", 0, 1]])"},
        {"lone low surrogate escape", R"([["<|unk|>", 0, 0], ["\udc00x", 0, 1]])"},
        {"reversed surrogate pair", R"([["<|unk|>", 0, 0], ["\udc00\ud800", 0, 1]])"},
        {"bad escape", R"([["<|unk|>", 0, 0], ["\x41", 0, 1]])"},
        {"raw control character in string", "[[\"<|unk|>\", 0, 0], [\"a\tb\", 0, 1]]"},
        {"byte order mark", "\xEF\xBB\xBF[" + unk + "]"},
        {"trailing garbage", "[" + unk + "] x"},
        {"trailing bracket", "[" + unk + "]]"},
        {"second document", "[" + unk + "] [" + unk + "]"},
        {"trailing comma", "[" + unk + ",]"},
        {"single quotes", "[['<|unk|>', 0, 0]]"},
        {"comment", "[" + unk + "] // c"},
        {"top-level string", R"("<|unk|>")"},
        {"top-level number", "0"},
        {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
    };
    // quillstem_destroy is still called, so a case the library wrongly accepts does not leak its
    // handle. On the expected null it does nothing.
    for (const Case& c : cases) {
        TokenizerHandle* h = quillstem_create(c.json.c_str());
        EXPECT_EQ(h, nullptr) << c.why;
        // The reason is per thread and is set by this very call, so its prefix names
        // quillstem_create.
        EXPECT_TRUE(std::string(quillstem_last_error()).starts_with("quillstem_create: ")) << c.why;
        quillstem_destroy(h);
    }
}

// Every text here must give a handle. The last case lists its ids as 2, 1, 0: order does not
// matter as long as they cover 0 to n-1.
TEST(CAbiCreate, AcceptsWhitespaceNumberFormsAndEscapes) {
    const char* cases[] = {
        " \t\r\n[[\"<|unk|>\", 0, 0]] \t\r\n",
        R"([ [ "<|unk|>" , -0.5 , 0 ] ])",
        // every JSON number form is a valid score, 64-bit integers included
        R"([["<|unk|>", -3, 0], ["a", 2.5e-3, 1], ["b", 1E2, 2], ["c", 18446744073709551615, 3],
            ["d", -9223372036854775808, 4], ["e", -0.0, 5], ["f", 1e300, 6], ["g", 5e-324, 7]])",
        // integers beyond 64 bits are scores too, in any place; digits in strings stay as they are
        R"([["<|unk|>", 18446744073709551616, 0], ["123456789012345678901234567890", -9223372036854775809, 1],
            ["b", -1000000000000000000000000000000000000000000000000000000000000, 2]])",
        // "<|unk|>" written with escapes is still "<|unk|>"
        R"([["\u003c|unk|\u003E", 0, 0], ["\ud83d\ude00", 0, 1], ["\"\\\/\b\f\n\r\t", 0, 2]])",
        // the largest ids are fine as long as they are below n
        R"([["a", 0, 2], ["b", 0, 1], ["<|unk|>", 0, 0]])",
    };
    for (const char* json : cases) {
        Handle h(quillstem_create(json));
        // Each Handle is destroyed at the end of its iteration.
        EXPECT_NE(h, nullptr) << json;
    }
}

// ---- quillstem_encode ------------------------------------------------------

TEST(CAbiEncode, ArgumentChecksInOrder) {
    // The argument checks run in a fixed order. A null out-pointer returns -1 before anything is
    // written. A null handle or text returns -1 after both outputs are cleared to null and 0.
    Handle h = create(kVocab);
    ASSERT_NE(h, nullptr);
    uint32_t sentinel = 99;
    uint32_t* ids = &sentinel;
    size_t count = 42;
    // A null out-pointer: nothing is written through the other one.
    EXPECT_EQ(quillstem_encode(h.get(), "a", 1, nullptr, &count), -1);
    EXPECT_EQ(count, 42u);
    EXPECT_EQ(quillstem_encode(h.get(), "a", 1, &ids, nullptr), -1);
    EXPECT_EQ(ids, &sentinel);
    // A null handle or text: out-values are cleared first.
    EXPECT_EQ(quillstem_encode(nullptr, "a", 1, &ids, &count), -1);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0u);
    ids = &sentinel;
    count = 42;
    // A null text is refused even with length 0. An empty text from a real pointer encodes to zero
    // ids, as the next test shows.
    EXPECT_EQ(quillstem_encode(h.get(), nullptr, 0, &ids, &count), -1);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(count, 0u);
}

// A text that is not UTF-8 returns -6 and a valid one returns 0. The empty text gives no ids and
// rc 0.
TEST(CAbiEncode, InvalidUtf8AndEmptyText) {
    Handle h = create(kVocab);
    ASSERT_NE(h, nullptr);
    // Every kind of fault, alone and at either end of a text long enough
    // that the validator takes it in blocks.
    const std::string faults[] = {"\xC3\x28",     "ab\xC3",           "\xED\xA0\x80",     "\xC0\xAF",
                                  "\xE0\x80\xAF", "\xF0\x80\x80\xAF", "\xF4\x90\x80\x80", "\xFF",
                                  "\x80",         "\xE2\x82",         "\xF0\x9F\x98"};
    // 70 ASCII bytes, 9 bytes of multibyte characters and 60 more ASCII bytes make 139 bytes,
    // enough that each fault sits well inside a long input, both after and before the valid text.
    const std::string long_text = std::string(70, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + std::string(60, 'b');
    for (const std::string& f : faults) {
        EXPECT_EQ(encode(h.get(), f).rc, -6) << f;
        EXPECT_EQ(encode(h.get(), long_text + f).rc, -6) << f;
        EXPECT_EQ(encode(h.get(), f + long_text).rc, -6) << f;
    }
    // Each of these must pass the same check that refused the faults.
    const std::string valid[] = {long_text, "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF", "\xED\x9F\xBF", "a\xF0\x90\x80\x80"};
    for (const std::string& t : valid) EXPECT_EQ(encode(h.get(), t).rc, 0) << t;
    // A string_view with length 0 passes a non-null pointer, unlike the null text refused in the
    // argument checks.
    Encoded empty = encode(h.get(), std::string_view("", 0));
    EXPECT_EQ(empty.rc, 0);
    EXPECT_TRUE(empty.ids.empty());
}

// Each case lists the ids expected for kVocab. A space becomes the metaspace U+2581 and joins the
// next word, so "hello world" splits into "hello" (1) and "▁world" (2). Letters without a
// whole-word match fall back to single-character tokens, and bytes to "<0xNN>" tokens or the
// unknown id 0.
TEST(CAbiEncode, WordsBytesAndUnknownIds) {
    Handle h = create(kVocab);
    ASSERT_NE(h, nullptr);
    struct Case {
        std::string text;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {"hello world", {1, 2}},
        {"hello  world", {1, 3, 3, 8, 7, 9, 6, 10}},  // "\u2581\u2581" is a word; "world" follows bare
        {"world", {8, 7, 9, 6, 10}},                  // no "world" token without the metaspace
        {"hello!", {1, 11}},                          // "<0x21>" is in the vocabulary with an id
        {"hello?", {1, 0}},                           // "<0x3F>" is not: the unknown id stands in
        {"\xC3\xA9", {0, 0}},                         // two byte tokens without ids
        {std::string("h\0e", 3), {4, 0, 5}},          // NUL is an ordinary character
        {"hello\xC2\xA0world", {1, 2}},               // no-break space folds to a space
    };
    for (const Case& c : cases) {
        // Each text is encoded twice. The second call must give the same ids as the first.
        Encoded e = encode(h.get(), c.text);
        EXPECT_EQ(e.rc, 0) << c.text;
        EXPECT_EQ(e.ids, c.ids) << c.text;
        // the second call is served by the word cache and gives the same ids
        EXPECT_EQ(encode(h.get(), c.text).ids, c.ids) << c.text;
    }
}

// Every vocabulary that is accepted encodes every text: scores whose path
// sums overflow a double included.
TEST(CAbiEncode, ExtremeScoresStillEncode) {
    // Each vocabulary has scores so large in magnitude that summing two of them leaves the double
    // range. Encoding must still succeed and give at least one id.
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {R"([["<|unk|>", 0, 0], ["h", -1e308, 1], ["e", -1e308, 2]])", "hello world"},
        {R"([["<|unk|>", 0, 0], ["a", -1e308, 1]])", "aa"},
        {R"([["<|unk|>", 0, 0], ["a", -1e306, 1]])", std::string(200, 'a')},
        {R"([["<|unk|>", 0, 0], ["<0x61>", -1.7976931348623157e308, 1], ["\u2581", 1e308, 2]])", "a a aa"},
    };
    for (const Case& c : cases) {
        Handle h = create(c.json);
        ASSERT_NE(h, nullptr) << c.json;
        Encoded e = encode(h.get(), c.text);
        EXPECT_EQ(e.rc, 0) << c.json;
        EXPECT_FALSE(e.ids.empty()) << c.json;
    }
    // 'a' alone beats any run of byte tokens: 200 'a' are 200 ids 1 after the metaspace.
    Handle h = create(R"([["<|unk|>", 0, 0], ["a", -1e306, 1]])");
    Encoded e = encode(h.get(), std::string(200, 'a'));
    ASSERT_EQ(e.rc, 0);
    // 200 × -1e306 = -2e308, beyond the largest double (about 1.8e308), so the total of the
    // all-'a' path overflows. Even so, the expected answer is all 200 'a' tokens with id 1.
    EXPECT_EQ(std::count(e.ids.begin(), e.ids.end(), 1u), 200);
}

TEST(CAbiEncode, LastUnknownEntryAndLastDuplicateWin) {
    // The ids 0 to 7 each appear once, out of order. "a" appears with ids 0 and 1, and "<|unk|>"
    // with ids 3 and 7.
    Handle h = create(R"([["a", -1, 0], ["<|unk|>", 0, 3], ["a", -2, 1], ["b", -1, 2], ["c", -1, 4],
                          ["d", -1, 5], ["e", -1, 6], ["<|unk|>", 0, 7]])");
    ASSERT_NE(h, nullptr);
    // "?" has no token of its own, so it gets the unknown id. That id is 7, from the later
    // "<|unk|>" entry, not 3.
    EXPECT_EQ(encode(h.get(), "?").ids, std::vector<uint32_t>{7});
    // The trie holds the later entry for both repeated tokens.
    EXPECT_EQ(encode(h.get(), "a").ids, std::vector<uint32_t>{1});
    EXPECT_EQ(encode(h.get(), "<|unk|>").ids, std::vector<uint32_t>{7});
    // token_to_id gives what encode gives.
    uint32_t id = 0;
    // Looking up "a" (length 1) gives id 1 too, so quillstem_token_to_id and quillstem_encode
    // agree on duplicates.
    EXPECT_EQ(quillstem_token_to_id(h.get(), "a", 1, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(quillstem_token_to_id(h.get(), "<|unk|>", 7, &id), 0);
    EXPECT_EQ(id, 7u);
}

// 200 texts of 1 to 5 words each (i % 5 + 1). Separators alternate between one and two spaces, so
// both the "▁world" path and the bare-letters path come up.
TEST(CAbiEncode, ConcurrentEncodesMatchSequentialOnes) {
    Handle h = create(kVocab);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> texts;
    const char* words[] = {"hello", "world", "hold", "\xC3\xA9t\xC3\xA9", "low!", "\xE4\xBD\xA0\xE5\xA5\xBD", "door"};
    for (int i = 0; i < 200; ++i) {
        std::string t;
        // With i = 3: j runs 0 to 3 and picks words[(21 + 3j) % 7], i.e. words 0, 3, 6, 2:
        // "hello", "été", "door", "hold".
        for (int j = 0; j <= i % 5; ++j) t += std::string(words[(i * 7 + j * 3) % 7]) + (j % 2 ? "  " : " ");
        texts.push_back(t);
    }
    // Sequential results on a fresh handle, so the threaded run starts with an empty cache too.
    Handle fresh = create(kVocab);
    std::vector<std::vector<uint32_t>> expected;
    for (const std::string& t : texts) {
        Encoded e = encode(fresh.get(), t);
        ASSERT_EQ(e.rc, 0);
        expected.push_back(e.ids);
    }
    // Each thread writes only its own row of got and its own failures slot, so the four threads
    // share no written data and need no locking. The rows are read only after join.
    std::vector<std::vector<std::vector<uint32_t>>> got(4, std::vector<std::vector<uint32_t>>(texts.size()));
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < texts.size(); ++k) {
                // every thread visits every text, each in its own order
                size_t i = (k + t * 50) % texts.size();
                if (t % 2) i = texts.size() - 1 - i;
                uint32_t* ids = nullptr;
                size_t count = 0;
                if (quillstem_encode(h.get(), texts[i].data(), texts[i].size(), &ids, &count) != 0) ++failures[t];
                // On a failed call ids is left null and count 0, so this assigns an empty list
                // instead of reading through a bad pointer.
                got[t][i].assign(ids, ids + count);
                quillstem_free_tokens(ids, count);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(failures[t], 0);
        for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(got[t][i], expected[i]) << texts[i];
    }
}

// Batches from several threads at once, half on the pool and half on the
// calling threads, give the ids of one quillstem_encode per text.
TEST(CAbiEncode, ConcurrentBatchesMatchSingleEncodes) {
    // 300 texts of 1 to 6 words each. Every thread encodes the whole batch 5 times. Odd threads
    // pass QUILLSTEM_WORKER_POOL and even threads QUILLSTEM_CALLING_THREAD.
    Handle h = create(kVocab);
    ASSERT_NE(h, nullptr);
    const char* words[] = {"hello", "world", "hold", "\xC3\xA9t\xC3\xA9", "low!", "\xE4\xBD\xA0\xE5\xA5\xBD", "door"};
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) {
        std::string t;
        for (int j = 0; j <= i % 6; ++j) t += std::string(words[(i * 5 + j) % 7]) + " ";
        texts.push_back(t);
    }
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    std::vector<uint32_t> want_ids;
    // It starts at 0, so entry k + 1 is the end of text k's ids. This is the n + 1 entry layout
    // the batch call returns.
    std::vector<size_t> want_offsets{0};
    for (const std::string& t : texts) {
        ptrs.push_back(t.data());
        lens.push_back(t.size());
        Encoded e = encode(h.get(), t);
        ASSERT_EQ(e.rc, 0);
        want_ids.insert(want_ids.end(), e.ids.begin(), e.ids.end());
        want_offsets.push_back(want_ids.size());
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                uint32_t* ids = nullptr;
                size_t* offsets = nullptr;
                int32_t mode = t % 2 ? QUILLSTEM_WORKER_POOL : QUILLSTEM_CALLING_THREAD;
                if (quillstem_encode_batch(h.get(), ptrs.data(), lens.data(), ptrs.size(), mode, &ids, &offsets) != 0) {
                    ++mismatches[t];
                    continue;
                }
                // The offsets are compared first. Because || short-circuits, the ids are read only
                // after the offsets match, so offsets[n] is a trusted length for them.
                if (!std::equal(offsets, offsets + ptrs.size() + 1, want_offsets.begin()) ||
                    !std::equal(ids, ids + offsets[ptrs.size()], want_ids.begin()))
                    ++mismatches[t];
                // The ids array is released with its total count offsets[n], and the offsets array
                // with its n + 1 entries.
                quillstem_free_tokens(ids, offsets[ptrs.size()]);
                quillstem_free_offsets(offsets, ptrs.size() + 1);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---- quillstem_export_gguf_vocab ---------------------------------------------

TEST(CAbiExport, NullArgumentsPathAndFileErrors) {
    // An export vocabulary may leave out ids: [token, score] is enough here.
    TempFile good(R"([["a", 0]])");
    uint8_t* buf = nullptr;
    size_t len = 0;
    // Each null argument returns -1. buf and len started at null and 0 and are still null and 0
    // afterwards.
    EXPECT_EQ(quillstem_export_gguf_vocab(nullptr, &buf, &len), -1);
    EXPECT_EQ(quillstem_export_gguf_vocab(good.path().c_str(), nullptr, &len), -1);
    EXPECT_EQ(quillstem_export_gguf_vocab(good.path().c_str(), &buf, nullptr), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);

    // This path gets -2, while a path that cannot be opened, an empty path and a directory get -3.
    EXPECT_EQ(export_path("/tmp/\xFF\xFE.json").rc, -2);
    EXPECT_EQ(export_path("/nonexistent/quillstem/vocab.json").rc, -3);
    EXPECT_EQ(export_path("").rc, -3);
    EXPECT_EQ(export_path(std::filesystem::temp_directory_path().c_str()).rc, -3);  // a directory
    // Byte-level faults in the file's contents come back as -3, the code of the read failures.
    // Malformed JSON gets -4 in the test below.
    EXPECT_EQ(export_json("[[\"\xC3\x28\", 0]]").rc, -3);
    EXPECT_EQ(export_json("[[\"a\", 0]]\xFF").rc, -3);
    // The same file succeeds once the arguments are valid.
    EXPECT_EQ(export_path(good.path().c_str()).rc, 0);
}

// What is not a regular file is refused without reading it or waiting on
// it, and so is a file above 1 GiB (sparse here: it costs no disk).
TEST(CAbiExport, RefusesSpecialAndOversizedFiles) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stem = "quillstem_c_abi_special_" + std::to_string(::getpid());
    const std::filesystem::path fifo = dir / (stem + ".fifo");
    // The fifo is made by this test under a name that includes the process id, and it is removed
    // before the test moves on.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(export_path(fifo.c_str()).rc, -3);  // no writer: an open that waited would hang here
    {
        // A writer that has already written a valid vocabulary changes nothing.
        int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(w, 0);
        // The literal is 10 bytes, so the whole vocabulary is in the pipe before the export is
        // tried.
        ASSERT_EQ(::write(w, "[[\"a\", 0]]", 10), 10);
        EXPECT_EQ(export_path(fifo.c_str()).rc, -3);
        ::close(w);
    }
    std::filesystem::remove(fifo);

    EXPECT_EQ(export_path("/dev/zero").rc, -3);  // endless: reading it would exhaust memory
    EXPECT_EQ(export_path("/dev/null").rc, -3);
    EXPECT_EQ(export_path(dir.c_str()).rc, -3);

    const std::filesystem::path big = dir / (stem + ".json");
    {
        std::ofstream(big, std::ios::binary) << R"([["a", 0]])";
        // 2^30 + 1 bytes is one past the limit of 1073741824 bytes named in the create_from_file
        // error. The JSON at the file's start is valid, so only the size can cause the refusal.
        std::filesystem::resize_file(big, (std::uintmax_t{1} << 30) + 1);
        EXPECT_EQ(export_path(big.c_str()).rc, -3);
    }
    // A link to a regular file is that file.
    TempFile good(R"([["a", 0]])");
    const std::filesystem::path link = dir / (stem + ".link");
    // The link points at a valid file, and the export reads the file through it.
    std::filesystem::create_symlink(good.path(), link);
    EXPECT_EQ(export_path(link.c_str()).rc, 0);
    std::filesystem::remove(link);
    // big is removed only here, after the other checks.
    std::filesystem::remove(big);
}

// Every case must return -4. Export entries may be [token, score] or [token, score, id, ...]. An
// entry without an id takes its position, so ["b", 0] at index 1 clashes with "a"'s explicit id 1.
// Values after the third are ignored unless they fail to parse, as with the 100000-deep nesting.
TEST(CAbiExport, RejectsEveryMalformedVocabulary) {
    struct Case {
        const char* why;
        std::string json;
    };
    const Case cases[] = {
        {"empty file", ""},
        {"empty object", "{}"},
        {"empty array", "[]"},
        {"empty vocab member", R"({"vocab": []})"},
        {"object without vocab", R"({"tokens": [["a", 0]]})"},
        {"vocab is an object", R"({"vocab": {"a": 0}})"},
        {"top-level string", R"("a")"},
        {"entry of one value", R"([["a"]])"},
        {"entry not an array", R"(["a"])"},
        {"entry is an object", R"([{"token": "a", "score": 0}])"},
        {"token not a string", R"([[1, 0]])"},
        {"score a string", R"([["a", "-1.5"]])"},
        {"score null", R"([["a", null]])"},
        {"id negative", R"([["a", 0, -2]])"},
        {"id a decimal", R"([["a", 0, 0.0]])"},
        {"id with exponent", R"([["a", 0, 0e0]])"},
        {"id null", R"([["a", 0, null]])"},
        {"id above 32 bits", R"([["a", 0, 4294967296]])"},
        {"id above 64 bits", R"([["a", 0, 99999999999999999999]])"},
        {"id gap", R"([["a", 0, 0], ["b", 0, 2]])"},
        {"ids 0, 1, 3", R"([["a", 0, 0], ["b", 0, 1], ["c", 0, 3]])"},
        {"id duplicate", R"([["a", 0, 0], ["b", 0, 0]])"},
        {"positional id clash", R"([["a", 0, 1], ["b", 0]])"},
        {"score beyond double range", R"([["a", 1e400]])"},
        {"NaN", R"([["a", NaN]])"},
        {"truncated", R"([["a", 0])"},
        {"nested arrays", R"([[["a"], 0]])"},
        {"lone surrogate escape", R"([["\ud800", 0]])"},
        {"byte order mark", "\xEF\xBB\xBF[[\"a\", 0]]"},
        {"trailing garbage", R"([["a", 0]] x)"},
        {"trailing NUL", std::string("[[\"a\", 0]]\0", 11)},
        {"second document", R"([["a", 0]] [["b", 0]])"},
        {"trailing comma", R"([["a", 0],])"},
        {"nested 100000 deep", R"({"vocab": )" + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"nested entry", "[[\"a\", 0, 0, " + std::string(100000, '[') + std::string(100000, ']') + "]]"},
    };
    // export_json writes each case to its own temporary file, so every case is a separate file
    // read.
    for (const Case& c : cases) EXPECT_EQ(export_json(c.json).rc, -4) << c.why;
}

// The entries carry no ids, so each takes its index. The expected token types are 2 for "<unk>", 1
// for a plain token and 6 for a byte token.
TEST(CAbiExport, ThreeEntryExampleAndObjectForm) {
    const std::string list = R"([["<unk>", 0.0], ["a", -1.5], ["<0x41>", -9.0]])";
    Exported plain = export_json(list);
    GgufVocab v = read_gguf(plain);
    EXPECT_EQ(v.tokens, (std::vector<std::string>{"<unk>", "a", "<0x41>"}));
    EXPECT_EQ(v.scores, (std::vector<float>{0.0f, -1.5f, -9.0f}));
    EXPECT_EQ(v.types, (std::vector<int32_t>{2, 1, 6}));
    EXPECT_EQ(v.unk, 0u);
    EXPECT_EQ(v.bos, kAbsent);
    EXPECT_EQ(v.eos, kAbsent);
    EXPECT_EQ(v.pad, kAbsent);
    // 388 bytes are fixed: a 24-byte header plus the eight keys with their type fields and the
    // model name. Each token adds 16 bytes (an 8-byte length, a 4-byte score and a 4-byte type)
    // plus its text. Here that is 388 + 48 + 5 + 1 + 6 = 448.
    EXPECT_EQ(plain.bytes.size(), 388u + 16 * 3 + 5 + 1 + 6);
    // The object form, other keys ignored, gives the identical stream.
    Exported wrapped = export_json(R"( {"model": "x", "vocab": )" + list + R"(, "extra": [1]} )");
    EXPECT_EQ(wrapped.bytes, plain.bytes);
}

// 405 = 388 fixed bytes + 16 for one token + 1 byte of text "a".
TEST(CAbiExport, OneTokenStreamIsExactly405Bytes) {
    Exported e = export_json(R"([["a", -1]])");
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.bytes.size(), 405u);
    // The magic, version 3 as u32, a u64 tensor count of 0 and a u64 key-value count of 8, all
    // little-endian.
    const uint8_t head[] = {'G', 'G', 'U', 'F', 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(e.bytes.data(), head, sizeof head), 0);
    // the stream ends with the padding id, all bits set
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.end() - 4, e.bytes.end()), std::vector<uint8_t>(4, 0xFF));
}

TEST(CAbiExport, IdsSortedStablyAndFourthValueIgnored) {
    // The ids 2, 0, 1 reorder the entries as a, b, c. A fourth or fifth value of any type is
    // skipped.
    GgufVocab v = read_gguf(export_json(R"([["c", -3, 2], ["a", -1, 0, {"ignored": true}], ["b", -2, 1, "x", 5]])"));
    EXPECT_EQ(v.tokens, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(v.scores, (std::vector<float>{-1, -2, -3}));
    // A handle vocabulary is an export vocabulary too.
    GgufVocab h = read_gguf(export_json(kVocab));
    ASSERT_EQ(h.tokens.size(), 12u);
    EXPECT_EQ(h.tokens[2], "\u2581world");
    EXPECT_EQ(h.unk, 0u);
    EXPECT_EQ(h.types[11], 6);
}

TEST(CAbiExport, TokenTypesAndSpecialIds) {
    struct Case {
        const char* token;  // JSON string body
        int32_t type;
    };
    const Case cases[] = {
        {"<0x41>", 6},     {"<0xff>", 6},  {"<0xzz>", 1},   {"<0xG1>", 1}, {"<0x1>", 1}, {"<0x411>", 1},
        {"<unk>", 2},      {"<|unk|>", 2}, {"<pad>", 3},    {"<s>", 3},    {"</s>", 3},  {"<|bos|>", 3},
        {"<|eos|>", 3},    {"<|pad|>", 3}, {"<|mask|>", 3}, {"<|>", 3},    {"<||>", 3},  {"<|user_name|>", 4},
        {"<|custom_x", 4}, {"<|user_", 4}, {"<|x", 1},      {"x|>", 1},    {"", 1},      {"a", 1},
        {"<mask>", 1},
    };
    std::string json = "[";
    // Entries have no ids, so each token's id is its index in cases, which the special-id checks
    // below rely on.
    for (size_t i = 0; i < std::size(cases); ++i) json += std::string(i ? "," : "") + "[\"" + cases[i].token + "\", 0]";
    json += "]";
    GgufVocab v = read_gguf(export_json(json));
    ASSERT_EQ(v.types.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(v.types[i], cases[i].type) << cases[i].token;
    // Both spellings present: the one with the higher id wins.
    EXPECT_EQ(v.bos, 11u);  // "<|bos|>" after "<s>"
    EXPECT_EQ(v.eos, 12u);
    EXPECT_EQ(v.unk, 7u);
    EXPECT_EQ(v.pad, 13u);

    // Here "<|bos|>" is written first but has the higher id, 5 against "<s>"'s 1, and still wins,
    // so entry order does not decide. Without an unknown or padding token, both ids come out as
    // kAbsent.
    GgufVocab w = read_gguf(export_json(R"([["<|bos|>", 0, 5], ["<s>", 0, 1], ["a", 0, 0], ["b", 0, 2],
                                            ["c", 0, 3], ["d", 0, 4], ["</s>", 0, 6]])"));
    EXPECT_EQ(w.bos, 5u);
    EXPECT_EQ(w.eos, 6u);
    EXPECT_EQ(w.unk, kAbsent);
    EXPECT_EQ(w.pad, kAbsent);
}

TEST(CAbiExport, ScoresRoundToNearestFloat) {
    GgufVocab v = read_gguf(export_json(
        R"([["a", 1e300], ["b", -1e300], ["c", 0.1], ["d", 3.4028235e38], ["e", 3.4028235677973366e38],
            ["f", 3.40282357e38], ["g", 18446744073709551615], ["h", -7], ["i", 1e-50], ["j", -0.0]])"));
    ASSERT_EQ(v.scores.size(), 10u);
    EXPECT_EQ(v.scores[0], INFINITY);
    EXPECT_EQ(v.scores[1], -INFINITY);
    EXPECT_EQ(v.scores[2], 0.1f);
    EXPECT_EQ(v.scores[3], FLT_MAX);   // above FLT_MAX but nearer to it than to 2^128
    EXPECT_EQ(v.scores[4], INFINITY);  // exactly halfway: ties go to the even infinity
    EXPECT_EQ(v.scores[5], INFINITY);  // past the halfway point
    // 2^64 - 1 has more bits than a float holds and rounds to 2^64.
    EXPECT_EQ(v.scores[6], 18446744073709551615.0f);
    EXPECT_EQ(v.scores[7], -7.0f);
    // 1e-50 is below the smallest float, so it rounds to 0.0.
    EXPECT_EQ(v.scores[8], 0.0f);
    EXPECT_TRUE(std::signbit(v.scores[9]));

    // Integers round once, to the float nearest the number as written. Through
    // double they would first land exactly halfway between two floats and then
    // go to the even one, below.
    GgufVocab w = read_gguf(export_json(
        R"([["a", 1152921573326323713], ["b", -1152921573326323713], ["c", 9223372586610589697],
            ["d", 16777217], ["e", 16777219]])"));
    ASSERT_EQ(w.scores.size(), 5u);
    EXPECT_EQ(w.scores[0], 0x1.000002p60f);  // 2^60 + 2^36 + 1 -> 2^60 + 2^37
    EXPECT_EQ(w.scores[1], -0x1.000002p60f);
    EXPECT_EQ(w.scores[2], 0x1.000002p63f);  // 2^63 + 2^39 + 1 (beyond int64) -> 2^63 + 2^40
    EXPECT_EQ(w.scores[3], 16777216.0f);     // true halfway cases still go to the even float
    EXPECT_EQ(w.scores[4], 16777220.0f);

    // Integers beyond 64 bits round once too: 2^64 + 2^40 + 1 through double
    // would land on the halfway point 2^64 + 2^40 and go down to 2^64.
    GgufVocab big = read_gguf(export_json(
        R"([["a", 18446745173221179393], ["b", -18446745173221179393], ["c", 18446744073709551616],
            ["d", 340282356779733661637539395458142568447], ["e", 340282356779733661637539395458142568448],
            ["f", -)" +
        std::string(300, '9') + R"(]])"));
    ASSERT_EQ(big.scores.size(), 6u);
    EXPECT_EQ(big.scores[0], 0x1.000002p64f);
    EXPECT_EQ(big.scores[1], -0x1.000002p64f);
    EXPECT_EQ(big.scores[2], 0x1p64f);
    EXPECT_EQ(big.scores[3], FLT_MAX);   // just below the halfway point to 2^128
    EXPECT_EQ(big.scores[4], INFINITY);  // exactly halfway
    EXPECT_EQ(big.scores[5], -INFINITY);
}

TEST(CAbiExport, EmptyAndMultibyteTokensInTheStream) {
    // The empty token is refused by a handle but exported as a string of length 0.
    EXPECT_EQ(quillstem_create(R"([["<|unk|>", 0, 0], ["", 0, 1]])"), nullptr);
    // In the stream the empty token is a length of 0 with no bytes, and its type is 1.
    Exported e = export_json(R"([["", -1], ["\u00e9t\u00e9", -2], ["\ud83d\ude00", -3], ["a\u0000b", -4]])");
    GgufVocab v = read_gguf(e);
    EXPECT_EQ(v.tokens,
              (std::vector<std::string>{"", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", std::string("a\0b", 3)}));
    EXPECT_EQ(v.types[0], 1);
    // 4 tokens add 16 bytes each, plus their texts of 0, 5, 4 and 3 bytes.
    EXPECT_EQ(e.bytes.size(), 388u + 16 * 4 + 0 + 5 + 4 + 3);
}

// 300 tokens, each 50 to 56 copies of a letter plus the decimal index. The smallest is 51 bytes,
// so the text alone passes 15300 bytes, above 300 × 32 + 1024 = 10624.
TEST(CAbiExport, LargeVocabularyGrowsTheBuffer) {
    // Long tokens overflow the n*32+1024 reservation.
    std::string json = "[";
    size_t bytes = 0;
    for (int i = 0; i < 300; ++i) {
        std::string tok(50 + i % 7, char('a' + i % 26));
        tok += std::to_string(i);
        // bytes sums the token texts exactly, so the expected stream size is 388 + 16 × 300 +
        // bytes.
        bytes += tok.size();
        json += std::string(i ? "," : "") + "[\"" + tok + "\", " + std::to_string(-i) + "]";
    }
    json += "]";
    Exported e = export_json(json);
    GgufVocab v = read_gguf(e);
    EXPECT_EQ(e.bytes.size(), 388 + 16 * 300 + bytes);
    ASSERT_EQ(v.tokens.size(), 300u);
    // Scores were written as -i, so the last entry holds -299.
    EXPECT_EQ(v.scores[299], -299.0f);
}

// ---- the failure reason, handles from files, decode, vocabulary access ---------

namespace {

// Copies the current thread's reason into a std::string. A thread that has had no failure gets "".
std::string last_error() { return quillstem_last_error(); }

struct Decoded {
    int32_t rc;
    std::string text;
};

// Decodes and releases the text; checks the NUL terminator and that a
// failure leaves NULL and 0.
Decoded decode(TokenizerHandle* h, const std::vector<uint32_t>& ids) {
    char* text = reinterpret_cast<char*>(0x1);
    size_t len = 777;
    const int32_t rc = quillstem_decode(h, ids.empty() ? nullptr : ids.data(), ids.size(), &text, &len);
    Decoded out{rc, {}};
    if (rc == 0) {
        EXPECT_NE(text, nullptr);
        if (text != nullptr) {
            EXPECT_EQ(text[len], '\0');
            out.text.assign(text, len);
        }
    } else {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(len, 0u);
    }
    quillstem_free_text(text);
    return out;
}

// Unlike decode's text, the token pointer is not released here. On failure both outputs must be
// cleared to null and 0.
std::optional<std::string> token_of(const TokenizerHandle* h, uint32_t id) {
    const char* token = reinterpret_cast<const char*>(0x1);
    size_t len = 777;
    if (quillstem_id_to_token(h, id, &token, &len) != 0) {
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(len, 0u);
        return std::nullopt;
    }
    EXPECT_EQ(token[len], '\0');
    return std::string(token, len);
}

}  // namespace

TEST(CAbiLastError, CreateSaysWhereAndWhy) {
    struct Case {
        std::string json;
        const char* says;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF[[\"<|unk|>\", 0, 0]]", "byte order mark"},
        {R"([["<|unk|>", 0, 0],])", "invalid JSON: "},
        {R"([["<|unk|>", 0, 0],])", "at byte 19 (line 1, column 20)"},
        {"[[\"<|unk|>\", 0, 0],\n [\"a\" 0, 1]]", "(line 2, column 7)"},
        {"[[\"a\xC3\x28\", 0, 0]]", "not valid UTF-8 at byte 4"},
        {R"([["<|unk|>", 0, 0], ["a", 0, 2]])", "entry at index 1: id 2 is not below the number of entries, 2"},
        {R"([["<|unk|>", 0, 0], ["a", 0, 0]])", "entry at index 1: id 0 is repeated"},
        {R"([["<|unk|>", 0, 0], ["a", "x", 1]])", "entry at index 1: score is not a number"},
        {R"([["<unk>", 0, 0]])", "no \"<|unk|>\" token"},
        {"", "invalid JSON"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quillstem_create(c.json.c_str()), nullptr);
        EXPECT_NE(last_error().find(c.says), std::string::npos) << last_error() << "\n  wanted: " << c.says;
    }
    EXPECT_EQ(quillstem_create(nullptr), nullptr);
    EXPECT_EQ(last_error(), "quillstem_create: vocab_json is NULL");
}

// Each failing call replaces the thread's reason with its own, prefixed by the function name. Ids
// 5 in a one-entry file fall outside 0 to n-1, and id 99 is past kVocab's 12 entries.
TEST(CAbiLastError, EveryFailingCallRecordsItsReasonOnItsOwnThread) {
    Handle h = create(kVocab);
    ASSERT_TRUE(h);
    uint32_t* ids = nullptr;
    size_t count = 0;
    EXPECT_EQ(quillstem_encode(h.get(), "\xC3\x28", 2, &ids, &count), -6);
    EXPECT_EQ(last_error(), "quillstem_encode: the text is not valid UTF-8");
    EXPECT_EQ(quillstem_encode(nullptr, "a", 1, &ids, &count), -1);
    EXPECT_NE(last_error().find("quillstem_encode"), std::string::npos);
    EXPECT_EQ(export_path("/nonexistent/v.json").rc, -3);
    EXPECT_NE(last_error().find("cannot open '/nonexistent/v.json'"), std::string::npos);
    EXPECT_EQ(export_json("[[\"a\", 0, 5]]").rc, -4);
    EXPECT_NE(last_error().find("ids are not exactly 0 to n-1"), std::string::npos);
    EXPECT_EQ(decode(h.get(), {1, 99}).rc, -8);
    EXPECT_EQ(last_error(), "quillstem_decode: id 99 is not in the vocabulary");
    EXPECT_EQ(quillstem_vocab_size(nullptr), 0u);
    EXPECT_EQ(last_error(), "quillstem_vocab_size: handle is NULL");

    // Successes leave the reason; other threads have their own.
    EXPECT_EQ(encode(h.get(), "hello").rc, 0);
    EXPECT_EQ(last_error(), "quillstem_vocab_size: handle is NULL");
    std::string other;
    // A new thread starts with an empty reason. Its own failure does not change the main thread's
    // reason, checked after join.
    std::thread([&] {
        other = last_error();
        EXPECT_EQ(quillstem_create("[]"), nullptr);
    }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(last_error(), "quillstem_vocab_size: handle is NULL");
}

// A handle made from a file must encode like one made from the same text. Each refusal below
// states its cause, and a failed open includes the system's error text.
TEST(CAbiFile, CreateFromFileMatchesCreateAndRefusesWhatItCannotRead) {
    TempFile f(kVocab);
    Handle from_file(quillstem_create_from_file(f.path().c_str()));
    Handle from_text = create(kVocab);
    ASSERT_TRUE(from_file) << last_error();
    for (const char* text : {"hello world!", "  hello\u2581wor ld  ", "h\xC3\xA9llo", ""})
        EXPECT_EQ(encode(from_file.get(), text).ids, encode(from_text.get(), text).ids) << text;

    EXPECT_EQ(quillstem_create_from_file(nullptr), nullptr);
    EXPECT_EQ(last_error(), "quillstem_create_from_file: path is NULL");
    EXPECT_EQ(quillstem_create_from_file("/nonexistent/v.json"), nullptr);
    EXPECT_EQ(last_error(), "quillstem_create_from_file: cannot open '/nonexistent/v.json': No such file or directory");
    const std::string dir = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(quillstem_create_from_file(dir.c_str()), nullptr);
    EXPECT_NE(last_error().find("Is a directory"), std::string::npos) << last_error();
    // A pipe with no writer is refused at once, not waited on.
    const std::string fifo = dir + "/quillstem_c_abi_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(quillstem_create_from_file(fifo.c_str()), nullptr);
    EXPECT_NE(last_error().find("is not a regular file"), std::string::npos) << last_error();
    std::filesystem::remove(fifo);
    EXPECT_EQ(quillstem_create_from_file("/dev/zero"), nullptr);
    EXPECT_NE(last_error().find("is not a regular file"), std::string::npos) << last_error();
    // Past the bound (a sparse file: no disk is used).
    TempFile huge("");
    // The file holds no bytes, only a size of 2^30 + 1, so it is refused for its size before any
    // JSON is read.
    std::filesystem::resize_file(huge.path(), (std::uintmax_t{1} << 30) + 1);
    EXPECT_EQ(quillstem_create_from_file(huge.path().c_str()), nullptr);
    EXPECT_NE(last_error().find("is larger than 1073741824 bytes"), std::string::npos) << last_error();
    // The text lacks its final bracket. It is 18 bytes long, so the error points at byte 18, the
    // end of input.
    TempFile bad("[[\"<|unk|>\", 0, 0]");
    EXPECT_EQ(quillstem_create_from_file(bad.path().c_str()), nullptr);
    EXPECT_NE(last_error().find("'" + bad.path() + "': invalid JSON"), std::string::npos) << last_error();
    EXPECT_NE(last_error().find("at byte 18"), std::string::npos) << last_error();
}

// A round trip through encode and decode gives back the normalized input. A byte token that is
// only part of a character decodes to U+FFFD. Ids at or above 11, the number of entries, return
// -8.
TEST(CAbiDecode, GivesTheNormalizedTextBackAndRefusesUnknownIds) {
    // Byte tokens for all of "é" and a literal U+2581, the escape characters as tokens.
    const std::string vocab = R"([["<|unk|>", 0.0, 0], ["hello", -1.0, 1], ["\u2581world", -1.0, 2],
      ["\u2581", -2.0, 3], ["<0xC3>", -5.0, 4], ["<0xA9>", -5.0, 5], ["\ue000", -5.0, 6],
      ["\ue001", -5.0, 7], ["<0xE2>", -5.0, 8], ["<0x96>", -5.0, 9], ["<0x81>", -5.0, 10]])";
    Handle h = create(vocab);
    ASSERT_TRUE(h) << last_error();
    struct Case {
        std::string text, back;
    };
    const Case cases[] = {
        {"hello world", "hello world"},
        {"hello \xC3\xA9", "hello \xC3\xA9"},
        {"\xE2\x96\x81hello", "\xE2\x96\x81hello"},  // a literal U+2581 survives its escape
        {"\xEE\x80\x80", "\xEE\x80\x80"},            // and so does U+E000
        {"", ""},
    };
    for (const Case& c : cases) {
        Encoded e = encode(h.get(), c.text);
        ASSERT_EQ(e.rc, 0) << c.text;
        Decoded d = decode(h.get(), e.ids);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.text, c.back) << c.text;
    }
    EXPECT_EQ(decode(h.get(), {4}).text, "\xEF\xBF\xBD");  // half a character
    EXPECT_EQ(decode(h.get(), {1, 4, 1}).text, "hello\xEF\xBF\xBDhello");
    EXPECT_EQ(decode(h.get(), {}).text, "");
    EXPECT_EQ(decode(h.get(), {11}).rc, -8);
    // 0xFFFFFFFF appears in the reason in decimal as 4294967295.
    EXPECT_EQ(decode(h.get(), {0xFFFFFFFFu}).rc, -8);
    EXPECT_EQ(last_error(), "quillstem_decode: id 4294967295 is not in the vocabulary");

    char* text = nullptr;
    size_t len = 0;
    const uint32_t one = 1;
    EXPECT_EQ(quillstem_decode(nullptr, &one, 1, &text, &len), -1);
    // A null ids pointer is refused when the count is nonzero. With count 0 it is the empty list
    // that decodes to "".
    EXPECT_EQ(quillstem_decode(h.get(), nullptr, 1, &text, &len), -1);
    EXPECT_EQ(quillstem_decode(h.get(), &one, 1, nullptr, &len), -1);
    EXPECT_EQ(quillstem_decode(h.get(), &one, 1, &text, nullptr), -1);
    quillstem_free_text(nullptr);
}

TEST(CAbiDecode, ConcurrentDecodesMatchSequentialOnes) {
    Handle h = create(kVocab);
    ASSERT_TRUE(h);
    const std::vector<uint32_t> ids = encode(h.get(), "hello world! hello").ids;
    const std::string want = decode(h.get(), ids).text;
    std::vector<std::thread> threads;
    // Atomic because all four threads add to the same counter.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                if (decode(h.get(), ids).text != want) ++wrong;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CAbiVocab, SizeAndTokensById) {
    Handle h = create(kVocab);
    ASSERT_TRUE(h);
    // 12 entries, so valid ids run from 0 to 11 and id 12 is refused with a reason naming it.
    EXPECT_EQ(quillstem_vocab_size(h.get()), 12u);
    EXPECT_EQ(token_of(h.get(), 0), "<|unk|>");
    EXPECT_EQ(token_of(h.get(), 2), "\xE2\x96\x81world");
    EXPECT_EQ(token_of(h.get(), 11), "<0x21>");
    EXPECT_EQ(token_of(h.get(), 12), std::nullopt);
    EXPECT_EQ(last_error(), "quillstem_id_to_token: id 12 is not in the vocabulary");
    EXPECT_EQ(token_of(nullptr, 0), std::nullopt);
    const char* token = nullptr;
    size_t len = 0;
    // A null out-pointer for the token or the length returns -1.
    EXPECT_EQ(quillstem_id_to_token(h.get(), 0, nullptr, &len), -1);
    EXPECT_EQ(quillstem_id_to_token(h.get(), 0, &token, nullptr), -1);
    // A token that appears twice keeps both ids (the trie keeps the last).
    Handle dup = create(R"([["<|unk|>", 0, 0], ["a", 0, 1], ["a", 0, 2]])");
    ASSERT_TRUE(dup);
    EXPECT_EQ(token_of(dup.get(), 1), "a");
    EXPECT_EQ(token_of(dup.get(), 2), "a");
    // Both ids keep the text "a", but encoding "a" gives only 2, the later entry.
    EXPECT_EQ(encode(dup.get(), "a").ids, std::vector<uint32_t>{2});
}
