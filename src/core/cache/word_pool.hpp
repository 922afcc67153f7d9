// Memory for the word copies one thread keeps in front of the shared caches.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace quillstem {

// Huge pages are this size; memory in multiples of it can be mapped with them.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` from the heap, aligned to `align`; a multiple of kHugePageBytes
// comes aligned to a huge page and is offered to the kernel for huge pages
// (a hint: without them, plain pages serve). Release with std::free.
// Throws std::bad_alloc.
void* allocate_pages(std::size_t bytes, std::size_t align);

// Pieces of 16-byte size classes carved from large blocks, each class with a
// free list of its own; the blocks from 2 MiB up are offered to the kernel for
// huge pages. A thread's table reads its copies in no order across
// megabytes: packed together in a few huge pages they cost far fewer
// address-translation misses than spread over thousands of 4 KiB pages
// among the process's other allocations. Blocks start small and grow, so a
// thread that encodes a few texts keeps little. Not thread-safe: one pool
// per thread. Memory goes back to the system when the pool is destroyed.
class WordPool {
public:
    // Larger requests are passed to operator new.
    static constexpr std::size_t kMaxPiece = 1024;

    WordPool() = default;
    WordPool(const WordPool&) = delete;
    WordPool& operator=(const WordPool&) = delete;
    ~WordPool();

    // `bytes` must be given again, unchanged, to deallocate.
    void* allocate(std::size_t bytes);
    void deallocate(void* p, std::size_t bytes) noexcept;

    // Bytes held in blocks (for tests and diagnostics).
    std::size_t block_bytes() const noexcept { return block_bytes_; }

private:
    static constexpr std::size_t kGrain = 16;
    static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;

    struct FreePiece {
        FreePiece* next;
    };
    static std::size_t class_of(std::size_t bytes) noexcept { return (bytes + kGrain - 1) / kGrain; }
    void add_block(std::size_t at_least);

    std::array<FreePiece*, kMaxPiece / kGrain + 1> free_{};
    std::vector<std::pair<void*, std::size_t>> blocks_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    std::size_t block_bytes_ = 0;
};

}  // namespace quillstem
