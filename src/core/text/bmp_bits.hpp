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

    // `c` below U+10000.
    bool test(char32_t c) const noexcept { return (word(c >> 6) >> (c & 63)) & 1u; }

    // Whether all 64 code points of the block (code point >> 6, below 1024)
    // have the property: a single read once the block is filled, so that a
    // run of characters from such blocks is passed without decoding them.
    bool all_in_block(std::size_t block) const noexcept {
        const std::uint8_t state = state_[block].load(std::memory_order_acquire);
        if (state != kUnfilled) return state == kFull;
        return word(block) == ~std::uint64_t{0};
    }

private:
    enum : std::uint8_t { kUnfilled, kFilled, kFull };

    // Racing threads fill a block with the same value.
    std::uint64_t word(std::size_t block) const noexcept {
        if (state_[block].load(std::memory_order_acquire) != kUnfilled)
            return bits_[block].load(std::memory_order_relaxed);
        std::uint64_t w = 0;
        for (char32_t k = 0; k < 64; ++k)
            if (Predicate(static_cast<char32_t>(block << 6) | k)) w |= std::uint64_t{1} << k;
        bits_[block].store(w, std::memory_order_relaxed);
        state_[block].store(w == ~std::uint64_t{0} ? kFull : kFilled, std::memory_order_release);
        return w;
    }

    static constexpr std::size_t kBlocks = 0x10000 / 64;
    mutable std::atomic<std::uint64_t> bits_[kBlocks] = {};
    mutable std::atomic<std::uint8_t> state_[kBlocks] = {};
};

}  // namespace quillstem
