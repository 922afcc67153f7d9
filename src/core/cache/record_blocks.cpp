#include "cache/record_blocks.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "sanitizers.hpp"

namespace quillstem {

namespace {

// Under AddressSanitizer every record is an allocation of its own, so that
// a read past one or after its release is still caught.
constexpr bool kUseBlocks = !kAddressSanitizer;

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;  // aligned to its size: a record finds its block
constexpr std::size_t kMaxInBlock = 2048;
constexpr std::size_t kHeaderBytes = 64;

struct BlockHeader {
    // Records in use in the block, plus one while it is its thread's current block.
    std::atomic<std::size_t> live;
};
static_assert(sizeof(BlockHeader) <= kHeaderBytes);

void unref(BlockHeader* block) noexcept {
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->~BlockHeader();
    std::free(block);
}

// The calling thread's current block; let go of at thread exit.
struct CurrentBlock {
    BlockHeader* block = nullptr;
    char* next = nullptr;
    char* end = nullptr;

    ~CurrentBlock() {
        if (block != nullptr) unref(block);
    }

    void* take(std::size_t bytes) {
        if (static_cast<std::size_t>(end - next) < bytes) renew();
        block->live.fetch_add(1, std::memory_order_relaxed);
        void* p = next;
        next += bytes;
        return p;
    }

    void renew() {
        void* raw = std::aligned_alloc(kBlockBytes, kBlockBytes);
        if (raw == nullptr) throw std::bad_alloc();
        if (block != nullptr) unref(block);
        block = new (raw) BlockHeader{1};
        next = static_cast<char*>(raw) + kHeaderBytes;
        end = static_cast<char*>(raw) + kBlockBytes;
    }
};

// Whether a record of `bytes` (rounded) is cut from a block: the same
// answer for its allocation and its release.
bool in_block(std::size_t bytes) noexcept { return kUseBlocks && bytes <= kMaxInBlock; }

CurrentBlock& current_block() {
    thread_local CurrentBlock current;
    return current;
}

}  // namespace

void* allocate_record(std::size_t bytes) {
    bytes = (bytes + 7) & ~std::size_t{7};
    return in_block(bytes) ? current_block().take(bytes) : ::operator new(bytes);
}

void free_record(void* p, std::size_t bytes) noexcept {
    bytes = (bytes + 7) & ~std::size_t{7};
    if (!in_block(bytes)) {
        ::operator delete(p);
        return;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(p) & ~(std::uintptr_t{kBlockBytes} - 1);
    unref(reinterpret_cast<BlockHeader*>(at));
}

}  // namespace quillstem
