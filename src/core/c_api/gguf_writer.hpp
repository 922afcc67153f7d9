// The tokenizer metadata of a vocabulary as a GGUF (version 3) byte stream
// without tensors: eight "tokenizer.ggml." keys, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "c_api/vocab_json.hpp"

namespace quillstem {

constexpr std::uint32_t kAbsentTokenId = 0xFFFFFFFFu;

// Ids of the four special tokens; the last match in id order wins, and an
// absent one is kAbsentTokenId.
struct SpecialTokenIds {
    std::uint32_t bos = kAbsentTokenId;
    std::uint32_t eos = kAbsentTokenId;
    std::uint32_t unk = kAbsentTokenId;
    std::uint32_t pad = kAbsentTokenId;
};
SpecialTokenIds find_special_ids(std::span<const TokenEntry> entries) noexcept;

// A buffer from the C heap, allocated exactly to `size`; whoever takes it
// releases it with std::free.
struct HeapBuffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// `entries` are in id order with ids 0..n-1. The stream is
// 388 + 16 n + (sum of token byte lengths) bytes long.
HeapBuffer write_gguf_vocab(std::span<const TokenEntry> entries);

}  // namespace quillstem
