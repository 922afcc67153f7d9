// quillstem_export_gguf_vocab on arbitrary file contents. A success must be
// a well-formed GGUF v3 tokenizer stream (checked by the small reader below,
// independent of the writer); a failure must be -3 or -4 and leave the
// out-values untouched. An array that exports, wrapped as {"vocab": ...},
// must give the same stream.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.hpp"
#include "quillstem.h"

namespace {

// Each path carries the process id and a tag, so the plain and wrapped inputs get separate files
// and so do fuzzing processes running side by side.
std::string temp_path(const char* tag) {
    return "/tmp/quillstem_fuzz_gguf_" + std::to_string(getpid()) + "_" + tag + ".json";
}

void write_file(const std::string& path, std::string_view content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot write %s", path.c_str());
    // The "wb" mode truncates the file on every call, and empty content leaves a zero-byte file
    // for the exporter to read.
    if (!content.empty()) std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

struct Export {
    int32_t rc = 0;
    std::vector<uint8_t> bytes;
};

Export run_export(const std::string& path, std::string_view content) {
    write_file(path, content);
    // The out-values start as the address of a local byte and 777, so a failed call that writes
    // either one is caught; a success must replace the pointer with a real buffer, which is copied
    // into the result and then given back through quillstem_free_buffer.
    uint8_t sentinel = 0;
    uint8_t* buf = &sentinel;
    size_t len = 777;
    Export e;
    e.rc = quillstem_export_gguf_vocab(path.c_str(), &buf, &len);
    if (e.rc == 0) {
        FUZZ_CHECK(buf != nullptr && buf != &sentinel && len > 0, "success without a buffer (len %zu)", len);
        e.bytes.assign(buf, buf + len);
        quillstem_free_buffer(buf, len);
    } else {
        // Every other failure code is an error here, not just a refusal.
        FUZZ_CHECK(e.rc == -3 || e.rc == -4, "unexpected result code %d", e.rc);
        FUZZ_CHECK(buf == &sentinel && len == 777, "a failed export wrote its out-values");
    }
    return e;
}

// The token type rule, written out again from its definition.
int32_t expected_type(std::string_view t) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    // The order of the tests matters: "<|unk|>" and "<|user_x|>" would otherwise reach the generic
    // "<|...|>" rule and get 3 instead of 2 or 4.
    if (t.size() == 6 && t.substr(0, 3) == "<0x" && t[5] == '>' && hex(t[3]) && hex(t[4])) return 6;
    if (t == "<unk>" || t == "<|unk|>") return 2;
    if (t == "<pad>" || t == "<s>" || t == "</s>" || t == "<|bos|>" || t == "<|eos|>" || t == "<|pad|>") return 3;
    if (t.starts_with("<|user_") || t.starts_with("<|custom_")) return 4;
    if (t.size() >= 2 && t.starts_with("<|") && t.ends_with("|>")) return 3;
    return 1;
}

struct Reader {
    const std::vector<uint8_t>& b;
    std::size_t pos = 0;
    template <typename T>
    T get() {
        // A truncated stream stops here rather than reading past the vector; memcpy avoids
        // unaligned loads.
        FUZZ_CHECK(pos + sizeof(T) <= b.size(), "stream ends at %zu reading %zu bytes", pos, sizeof(T));
        T v;
        std::memcpy(&v, b.data() + pos, sizeof(T));  // the host is little-endian, as the format
        pos += sizeof(T);
        return v;
    }
    std::string_view str() {
        auto n = get<uint64_t>();
        // The length comes from the stream, so it is compared with the bytes left rather than
        // adding it to pos, which could wrap for a huge value; get() keeps pos within the size, so
        // the subtraction cannot underflow.
        FUZZ_CHECK(n <= b.size() - pos, "string of %llu bytes at %zu overruns", static_cast<unsigned long long>(n),
                   pos);
        std::string_view s(reinterpret_cast<const char*>(b.data()) + pos, n);
        pos += n;
        return s;
    }
    // A metadata key is a length-prefixed name followed by a uint32 value type; the codes used
    // below match the reads that follow them (4 for uint32, 5 for int32, 6 for float, 8 for
    // string, 9 for array).
    void key(const char* expected, uint32_t type) {
        std::string_view k = str();
        FUZZ_CHECK(k == expected, "key '%.*s' where '%s' was due", static_cast<int>(k.size()), k.data(), expected);
        uint32_t t = get<uint32_t>();
        FUZZ_CHECK(t == type, "key %s has value type %u, not %u", expected, t, type);
    }
    // An array value holds its element type and then a uint64 element count, which is returned for
    // the caller to read that many elements.
    uint64_t array(const char* name, uint32_t elem) {
        key(name, 9);
        uint32_t e = get<uint32_t>();
        FUZZ_CHECK(e == elem, "%s holds element type %u, not %u", name, e, elem);
        return get<uint64_t>();
    }
};

void check_stream(const std::vector<uint8_t>& b) {
    Reader r{b};
    // The header fields come first, and then the eight keys must appear in exactly this order.
    FUZZ_CHECK(r.get<uint32_t>() == 0x46554747u, "bad magic");
    FUZZ_CHECK(r.get<uint32_t>() == 3u, "version is not 3");
    FUZZ_CHECK(r.get<uint64_t>() == 0u, "tensor count is not 0");
    FUZZ_CHECK(r.get<uint64_t>() == 8u, "metadata count is not 8");
    r.key("tokenizer.ggml.model", 8);
    FUZZ_CHECK(r.str() == "llama", "model is not llama");
    uint64_t n = r.array("tokenizer.ggml.tokens", 8);
    FUZZ_CHECK(n >= 1, "an empty vocabulary was exported");
    std::vector<std::string_view> tokens;
    std::size_t text_bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
        tokens.push_back(r.str());
        FUZZ_CHECK(fuzz::valid_utf8(tokens.back()), "token %llu is not valid UTF-8",
                   static_cast<unsigned long long>(i));
        text_bytes += tokens.back().size();
    }
    FUZZ_CHECK(r.array("tokenizer.ggml.scores", 6) == n, "scores length differs");
    // Scores are only skipped; their values are not checked.
    for (uint64_t i = 0; i < n; ++i) r.get<float>();
    FUZZ_CHECK(r.array("tokenizer.ggml.token_type", 5) == n, "token_type length differs");
    for (uint64_t i = 0; i < n; ++i) {
        int32_t t = r.get<int32_t>();
        FUZZ_CHECK(t == expected_type(tokens[i]), "token %llu has type %d, expected %d",
                   static_cast<unsigned long long>(i), t, expected_type(tokens[i]));
    }
    // 0xFFFFFFFF stands for no such token; the loop keeps the last match, so "<s>" at 2 and
    // "<|bos|>" at 5 give a bos id of 5.
    uint32_t want[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (uint64_t i = 0; i < n; ++i) {
        std::string_view t = tokens[i];
        if (t == "<s>" || t == "<|bos|>") want[0] = static_cast<uint32_t>(i);
        if (t == "</s>" || t == "<|eos|>") want[1] = static_cast<uint32_t>(i);
        if (t == "<unk>" || t == "<|unk|>") want[2] = static_cast<uint32_t>(i);
        if (t == "<pad>" || t == "<|pad|>") want[3] = static_cast<uint32_t>(i);
    }
    const char* keys[4] = {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id",
                           "tokenizer.ggml.unknown_token_id", "tokenizer.ggml.padding_token_id"};
    for (int k = 0; k < 4; ++k) {
        r.key(keys[k], 4);
        uint32_t id = r.get<uint32_t>();
        FUZZ_CHECK(id == want[k], "%s is %u, expected %u", keys[k], id, want[k]);
    }
    FUZZ_CHECK(r.pos == b.size(), "%zu bytes after the last key", b.size() - r.pos);
    // The 24-byte header plus every key name, type field, array header and the "llama" value come
    // to 388 bytes; each token adds an 8-byte length, a 4-byte score and a 4-byte type, so a
    // one-token vocabulary "a" gives 388 + 16 + 1 = 405.
    FUZZ_CHECK(b.size() == 388 + 16 * n + text_bytes, "length %zu is not 388 + 16n + text bytes", b.size());
}

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Both paths are built once per process and reused on every run.
    static const std::string plain = temp_path("plain"), wrapped = temp_path("wrapped");
    std::string_view content(reinterpret_cast<const char*>(data), size);
    Export e = run_export(plain, content);
    // Valid content may still fail with either code; only invalid UTF-8 pins the result to -3.
    if (!fuzz::valid_utf8(content)) FUZZ_CHECK(e.rc == -3, "invalid UTF-8 content gave %d, not -3", e.rc);
    if (e.rc == 0) check_stream(e.bytes);

    // Leading JSON whitespace is skipped, so content starting with " \n[" still counts as an
    // array.
    std::size_t first = 0;
    while (first < content.size() && json_ws(content[first])) ++first;
    // Only a success says the content was one array and nothing after it;
    // a failing array may have text after it that the wrapper would make
    // valid (", \"x\": 1").
    if (e.rc != -4 && first < content.size() && content[first] == '[') {
        // The wrapper puts another key before "vocab" and a newline before the closing brace; a -3
        // array must also give -3 once wrapped, and a success must give the identical bytes.
        std::string w = "{\"other\": 1, \"vocab\": ";
        w.append(content);
        w += "\n}";
        Export f = run_export(wrapped, w);
        FUZZ_CHECK(f.rc == e.rc, "array gave %d, {\"vocab\": array} gave %d", e.rc, f.rc);
        FUZZ_CHECK(f.bytes == e.bytes, "array and {\"vocab\": array} give different streams");
    }
    return 0;
}
