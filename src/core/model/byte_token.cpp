/*
 * Converts between a byte and its fallback token text. Writing puts the high and low nibbles in as
 * uppercase hex digits. Reading accepts only that exact form, so lowercase digits or any other
 * length give no byte.
 */
#include "model/byte_token.hpp"

namespace quillstem {

void write_byte_token(unsigned char b, char out[kByteTokenSize]) noexcept {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out[0] = '<';
    out[1] = '0';
    out[2] = 'x';
    out[3] = kHex[b >> 4];
    out[4] = kHex[b & 0xF];
    out[5] = '>';
}

std::string byte_token(unsigned char b) {
    char tok[kByteTokenSize];
    write_byte_token(b, tok);
    return std::string(tok, kByteTokenSize);
}

std::optional<unsigned char> byte_of_token(std::string_view token) noexcept {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (token.size() != kByteTokenSize || !token.starts_with("<0x") || token[5] != '>') return std::nullopt;
    const int hi = digit(token[3]), lo = digit(token[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "<0x4F>": hi is 4 and lo is 15, so the byte is 4*16+15 = 79.
    return static_cast<unsigned char>(hi * 16 + lo);
}

}  // namespace quillstem
