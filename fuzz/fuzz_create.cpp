// quillstem_create on arbitrary bytes (taken as a NUL-terminated string):
// it must return null or a handle that encodes, and never crash or leak.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.hpp"
#include "quillstem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string json(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL for C
    TokenizerHandle* h = quillstem_create(json.c_str());
    if (h == nullptr) return 0;
    // Byte fallback is always on, so any valid text encodes.
    static const char* const kTexts[] = {"", "hello world", "<|unk|>", "\xC3\xA9\xE2\x96\x81 x", "\r\n\t"};
    for (const char* t : kTexts) {
        uint32_t* ids = nullptr;
        size_t n = 0;
        int32_t rc = quillstem_encode(h, t, std::strlen(t), &ids, &n);
        FUZZ_CHECK(rc == 0, "encode of \"%s\" returned %d with a handle that was created", t, rc);
        FUZZ_CHECK((ids == nullptr) == (n == 0), "ids %p with count %zu", static_cast<void*>(ids), n);
        quillstem_free_tokens(ids, n);
    }
    // The input itself as a text: -6 exactly when it is not valid UTF-8.
    uint32_t* ids = nullptr;
    size_t n = 0;
    int32_t rc = quillstem_encode(h, json.data(), json.size(), &ids, &n);
    FUZZ_CHECK(rc == (fuzz::valid_utf8(json) ? 0 : -6), "encode of the vocabulary text returned %d", rc);
    quillstem_free_tokens(ids, n);
    quillstem_destroy(h);
    return 0;
}
