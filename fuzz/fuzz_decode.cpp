// quillstem_decode, quillstem_id_to_token and quillstem_vocab_size on a
// vocabulary with every byte token. The input is read twice: as text (after
// repair to valid UTF-8), which must survive encode -> decode -> encode ->
// decode unchanged after the first round (decoding gives the normalized text
// back, and normalizing is idempotent); and as little-endian 32-bit ids,
// which decode to valid UTF-8 exactly when each is below the vocabulary size.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "quillstem.h"

namespace {

// All 256 byte tokens, a few words, the metaspace and the escape characters.
TokenizerHandle* make_handle() {
    std::string json = "[[\"<|unk|>\", 0, 0]";
    std::uint32_t id = 1;
    char buf[64];
    for (int b = 0; b < 256; ++b) {
        std::snprintf(buf, sizeof buf, ", [\"<0x%02X>\", -8.0, %u]", b, id++);
        json += buf;
    }
    for (const char* t :
         {"\\u2581", "\\u2581the", "the", "e", "\\ue000", "\\ue001", "\\u2581\\u2581", "ab", "\\u00e9"}) {
        std::snprintf(buf, sizeof buf, ", [\"%s\", -2.0, %u]", t, id++);
        json += buf;
    }
    json += "]";
    TokenizerHandle* h = quillstem_create(json.c_str());
    FUZZ_CHECK(h != nullptr, "the fixed vocabulary was refused: %s", quillstem_last_error());
    return h;
}

std::vector<std::uint32_t> encode(TokenizerHandle* h, const std::string& text) {
    uint32_t* ids = nullptr;
    size_t n = 0;
    const int32_t rc = quillstem_encode(h, text.data(), text.size(), &ids, &n);
    FUZZ_CHECK(rc == 0, "encode returned %d: %s", rc, quillstem_last_error());
    std::vector<std::uint32_t> out(ids, ids + n);
    quillstem_free_tokens(ids, n);
    return out;
}

// Decodes; checks the buffer's form and the result code.
bool decode(TokenizerHandle* h, const std::vector<std::uint32_t>& ids, std::string& out) {
    char* text = nullptr;
    size_t len = 0;
    const int32_t rc = quillstem_decode(h, ids.data(), ids.size(), &text, &len);
    if (rc != 0) {
        FUZZ_CHECK(rc == -8 && text == nullptr && len == 0, "decode failed with %d", rc);
        FUZZ_CHECK(std::strstr(quillstem_last_error(), "is not in the vocabulary") != nullptr, "reason: %s",
                   quillstem_last_error());
        return false;
    }
    FUZZ_CHECK(text != nullptr && text[len] == '\0', "decoded text without its NUL");
    out.assign(text, len);
    quillstem_free_text(text);
    FUZZ_CHECK(fuzz::valid_utf8(out), "decoded text is not valid UTF-8");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TokenizerHandle* const h = make_handle();
    static const size_t vocab_size = quillstem_vocab_size(h);

    const std::string text = fuzz::repair_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string once, twice;
    FUZZ_CHECK(decode(h, encode(h, text), once), "ids from encode did not decode");
    FUZZ_CHECK(decode(h, encode(h, once), twice), "ids from encode did not decode");
    FUZZ_CHECK(once == twice, "decode(encode(.)) is not stable after one round");

    std::vector<std::uint32_t> ids;
    bool all_known = true;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t id;
        std::memcpy(&id, data + i, 4);
        id %= (size & 1) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(vocab_size + 2);  // mostly near the end
        ids.push_back(id);
        all_known = all_known && id < vocab_size;
        const char* token = nullptr;
        size_t len = 0;
        const int32_t rc = quillstem_id_to_token(h, id, &token, &len);
        FUZZ_CHECK((rc == 0) == (id < vocab_size), "id_to_token(%u) returned %d", id, rc);
        FUZZ_CHECK(rc != 0 || (token != nullptr && len > 0 && token[len] == '\0'), "token of %u", id);
    }
    std::string decoded;
    FUZZ_CHECK(decode(h, ids, decoded) == all_known, "decode and the vocabulary size disagree");
    return 0;
}
