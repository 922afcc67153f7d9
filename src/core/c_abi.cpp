// The flat C interface. (Bodies arrive with the flat-interface work; until
// then every call reports failure.)
#include "quillstem.h"

#include <cstdlib>

extern "C" {

TokenizerHandle* quillstem_create(const char*) { return nullptr; }
void quillstem_destroy(TokenizerHandle*) {}
int32_t quillstem_encode(TokenizerHandle*, const char*, size_t, uint32_t** out_ids, size_t* out_count) {
    if (out_ids == nullptr || out_count == nullptr) return -1;
    *out_ids = nullptr;
    *out_count = 0;
    return -1;
}
int32_t quillstem_export_gguf_vocab(const char*, uint8_t**, size_t*) { return -1; }
void quillstem_free_tokens(uint32_t* ids, size_t count) {
    if (ids != nullptr && count != 0) std::free(ids);
}
void quillstem_free_buffer(uint8_t* buf, size_t len) {
    if (buf != nullptr && len != 0) std::free(buf);
}
}
