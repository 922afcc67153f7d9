// The text of a byte-fallback token, "<0x" two uppercase hex digits ">":
// written by the segmenter and the word cache, read back by the trie (which
// keeps a table of them) and by decoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillstem {

constexpr std::size_t kByteTokenSize = 6;

// Writes the byte token of b into out[0..6).
void write_byte_token(unsigned char b, char out[kByteTokenSize]) noexcept;

// The byte token of b as a string.
std::string byte_token(unsigned char b);

// The byte `token` stands for, if it is a byte token exactly as written above.
std::optional<unsigned char> byte_of_token(std::string_view token) noexcept;

}  // namespace quillstem
