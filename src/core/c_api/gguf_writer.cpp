/*
 * Serializes a vocabulary's tokenizer metadata as a GGUF byte stream that has no tensors.
 * StreamWriter collects little-endian integers, IEEE floats and length-prefixed strings in a
 * malloc'ed buffer, and grows that buffer as needed. write_gguf_vocab writes the header and the
 * model name, then the three per-entry arrays in entry order, then the four special-token ids from
 * find_special_ids. Last, release hands the buffer to the caller, shrunk to the stream's length.
 */
#include "c_api/gguf_writer.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace quillstem {

namespace {

// GGUF value types used here.
constexpr std::uint32_t kTypeUint32 = 4;
constexpr std::uint32_t kTypeInt32 = 5;
constexpr std::uint32_t kTypeFloat32 = 6;
constexpr std::uint32_t kTypeString = 8;
constexpr std::uint32_t kTypeArray = 9;

// Little-endian writer over a malloc'ed buffer, so that the finished stream
// can be handed to C callers as it is. Running out of memory aborts.
class StreamWriter {
public:
    // The reserve is never zero here: an empty entry list still asks for 1024 bytes.
    explicit StreamWriter(std::size_t reserve) : cap_(reserve) {
        data_ = static_cast<std::uint8_t*>(std::malloc(cap_));
        if (data_ == nullptr) std::abort();
    }
    ~StreamWriter() { std::free(data_); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    void bytes(const void* p, std::size_t n) {
        if (n == 0) return;
        // Compares against the free room rather than computing size_ + n, so the test cannot
        // overflow, because size_ never exceeds cap_.
        if (n > cap_ - size_) grow(n);
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    template <typename T>
    void le(T v) {
        using U = std::make_unsigned_t<T>;
        U u = static_cast<U>(v);
        std::uint8_t b[sizeof(T)];
        // Writes the lowest byte first, so 0x01020304 comes out as 04 03 02 01 on any host.
        for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
        bytes(b, sizeof(T));
    }
    void u32(std::uint32_t v) { le(v); }
    void u64(std::uint64_t v) { le(v); }
    // Writes the float's IEEE bit pattern unchanged, as a 32-bit little-endian integer.
    void f32(float v) { le(std::bit_cast<std::uint32_t>(v)); }
    void str(std::string_view s) {
        u64(s.size());
        bytes(s.data(), s.size());
    }

    // Shrinks the allocation to the stream's length and gives it away.
    HeapBuffer release() {
        if (size_ < cap_) {
            // A failed shrink leaves the larger block valid; keep that one.
            if (void* p = std::realloc(data_, size_)) data_ = static_cast<std::uint8_t*>(p);
        }
        HeapBuffer out{data_, size_};
        // Clearing the pointer makes the destructor's free a no-op, so the block handed out is not
        // freed.
        data_ = nullptr;
        size_ = cap_ = 0;
        return out;
    }

private:
    void grow(std::size_t need) {
        // Doubles the capacity or takes the exact need, whichever is larger: cap 100, size 90,
        // need 20 gives 200; need 150 gives 240.
        std::size_t cap = cap_ * 2 > size_ + need ? cap_ * 2 : size_ + need;
        void* p = std::realloc(data_, cap);
        if (p == nullptr) std::abort();
        data_ = static_cast<std::uint8_t*>(p);
        cap_ = cap;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

void array_header(StreamWriter& w, std::string_view key, std::uint32_t element_type, std::uint64_t n) {
    w.str(key);
    w.u32(kTypeArray);
    w.u32(element_type);
    w.u64(n);
}

void uint32_value(StreamWriter& w, std::string_view key, std::uint32_t v) {
    w.str(key);
    w.u32(kTypeUint32);
    w.u32(v);
}

}  // namespace

SpecialTokenIds find_special_ids(std::span<const TokenEntry> entries) noexcept {
    SpecialTokenIds ids;
    for (const TokenEntry& e : entries) {
        const std::string& t = e.token;
        // The loop never stops early, so a later entry with the same token overwrites an earlier
        // id.
        if (t == "<s>" || t == "<|bos|>") ids.bos = e.id;
        else if (t == "</s>" || t == "<|eos|>") ids.eos = e.id;
        else if (t == "<unk>" || t == "<|unk|>") ids.unk = e.id;
        else if (t == "<pad>" || t == "<|pad|>") ids.pad = e.id;
    }
    return ids;
}

HeapBuffer write_gguf_vocab(std::span<const TokenEntry> entries) {
    const std::uint64_t n = entries.size();
    // A guess of 32 bytes per entry plus 1024 covers the fixed 388 bytes and the 16 per entry,
    // along with tokens averaging up to 16 bytes, before any grow.
    StreamWriter w(entries.size() * 32 + 1024);

    w.bytes("GGUF", 4);
    w.u32(3);  // version
    w.u64(0);  // tensors
    // One model name, three arrays and four special ids make the eight pairs.
    w.u64(8);  // metadata key/value pairs

    w.str("tokenizer.ggml.model");
    w.u32(kTypeString);
    w.str("llama");

    array_header(w, "tokenizer.ggml.tokens", kTypeString, n);
    for (const TokenEntry& e : entries) w.str(e.token);
    array_header(w, "tokenizer.ggml.scores", kTypeFloat32, n);
    for (const TokenEntry& e : entries) w.f32(e.score);
    array_header(w, "tokenizer.ggml.token_type", kTypeInt32, n);
    // Signed types pass through le's unsigned conversion, so a negative type would be written as
    // its two's-complement bytes.
    for (const TokenEntry& e : entries) w.le(e.token_type);

    SpecialTokenIds special = find_special_ids(entries);
    uint32_value(w, "tokenizer.ggml.bos_token_id", special.bos);
    uint32_value(w, "tokenizer.ggml.eos_token_id", special.eos);
    uint32_value(w, "tokenizer.ggml.unknown_token_id", special.unk);
    uint32_value(w, "tokenizer.ggml.padding_token_id", special.pad);
    return w.release();
}

}  // namespace quillstem
