// A yes/no character property over the Basic Multilingual Plane, one bit per
// code point, taken from the predicate that defines it 64 code points at a
// time on first use. A lookup answers exactly what the predicate answers,
// for the cost of a table read instead of a property look-up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillstem {

template <bool (*Predicate)(char32_t)>
class BmpBits {
public:
    constexpr BmpBits() = default;
    BmpBits(const BmpBits&) = delete;
    BmpBits& operator=(const BmpBits&) = delete;

    // `c` below U+10000. Racing threads fill a block with the same value.
    bool test(char32_t c) const noexcept {
        const std::size_t block = c >> 6;
        std::uint64_t w;
        if (filled_[block].load(std::memory_order_acquire)) {
            w = bits_[block].load(std::memory_order_relaxed);
        } else {
            w = 0;
            for (char32_t k = 0; k < 64; ++k)
                if (Predicate(static_cast<char32_t>(block << 6) | k)) w |= std::uint64_t{1} << k;
            bits_[block].store(w, std::memory_order_relaxed);
            filled_[block].store(true, std::memory_order_release);
        }
        return (w >> (c & 63)) & 1u;
    }

private:
    static constexpr std::size_t kBlocks = 0x10000 / 64;
    mutable std::atomic<std::uint64_t> bits_[kBlocks] = {};
    mutable std::atomic<bool> filled_[kBlocks] = {};
};

}  // namespace quillstem
