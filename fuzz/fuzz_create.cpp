// quillstem_create on arbitrary bytes (taken as a NUL-terminated string):
// it must return null with a reason or a handle that encodes, decodes and
// looks its ids up, and never crash or leak. quillstem_create_from_file on
// the same text (in a memory file) must agree with it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.hpp"
#include "quillstem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string json(reinterpret_cast<const char*>(data), size);  // stops at an embedded NUL for C
    TokenizerHandle* h = quillstem_create(json.c_str());
    if (h == nullptr) {
        FUZZ_CHECK(std::strncmp(quillstem_last_error(), "quillstem_create: ", 18) == 0, "reason: %s",
                   quillstem_last_error());
    }
    {
        static const int fd = memfd_create("fuzz_create", 0);
        static const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const std::string text(json.c_str());
        FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()),
                   "memory file");
        TokenizerHandle* from_file = quillstem_create_from_file(path.c_str());
        FUZZ_CHECK((from_file == nullptr) == (h == nullptr), "create and create_from_file disagree: %s",
                   quillstem_last_error());
        quillstem_destroy(from_file);
    }
    if (h == nullptr) return 0;
    // Every id below the size has a token, and the ids decode to valid UTF-8.
    const size_t vocab_size = quillstem_vocab_size(h);
    FUZZ_CHECK(vocab_size > 0, "empty vocabulary accepted");
    std::vector<uint32_t> all;
    for (uint32_t id = 0; id < vocab_size && id < 4096; ++id) all.push_back(id);
    for (uint32_t id : all) {
        const char* token = nullptr;
        size_t len = 0;
        FUZZ_CHECK(quillstem_id_to_token(h, id, &token, &len) == 0 && len > 0, "id %u has no token", id);
    }
    const char* token = nullptr;
    size_t len = 0;
    FUZZ_CHECK(quillstem_id_to_token(h, static_cast<uint32_t>(vocab_size), &token, &len) == -8, "id past the end");
    char* decoded = nullptr;
    size_t decoded_len = 0;
    FUZZ_CHECK(quillstem_decode(h, all.data(), all.size(), &decoded, &decoded_len) == 0, "decode failed");
    FUZZ_CHECK(fuzz::valid_utf8(std::string_view(decoded, decoded_len)), "decoded text is not valid UTF-8");
    quillstem_free_text(decoded);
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
