#include "cache/word_pool.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "sanitizers.hpp"
#ifdef QUILLSTEM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quillstem {

void* allocate_pages(std::size_t bytes, std::size_t align) {
    const bool huge = bytes >= kHugePageBytes && bytes % kHugePageBytes == 0;
    void* m = std::aligned_alloc(huge ? kHugePageBytes : align, bytes);
    if (m == nullptr) throw std::bad_alloc();
    if (huge) madvise(m, bytes, MADV_HUGEPAGE);
    return m;
}

WordPool::~WordPool() {
    for (auto [block, size] : blocks_) {
#ifdef QUILLSTEM_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
        std::free(block);
    }
}

void* WordPool::allocate(std::size_t bytes) {
    if (bytes > kMaxPiece) return ::operator new(bytes);
    if (bytes < kGrain) bytes = kGrain;  // room for the free-list link
    const std::size_t c = class_of(bytes);
    if (FreePiece* p = free_[c]) {
        free_[c] = p->next;
        return p;
    }
    const std::size_t size = c * kGrain;
    if (static_cast<std::size_t>(end_ - next_) < size) add_block(size);
    void* p = next_;
    next_ += size;
    return p;
}

void WordPool::deallocate(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes > kMaxPiece) {
        ::operator delete(p);
        return;
    }
    if (bytes < kGrain) bytes = kGrain;
    const std::size_t c = class_of(bytes);
#ifdef QUILLSTEM_ASAN
    // Under the address sanitizer a piece given back is poisoned and never
    // handed out again, as malloc's quarantine would keep it, so that any
    // later read of it is reported.
    ASAN_POISON_MEMORY_REGION(p, c * kGrain);
#else
    free_[c] = new (p) FreePiece{free_[c]};
#endif
}

// What is left of the current block stays unused: at most one piece.
void WordPool::add_block(std::size_t at_least) {
    // Each block as large as all before it together (64 KiB, 64 KiB, 128 KiB
    // ...), up to 2 MiB; from there on blocks of 2 MiB, aligned so that the
    // kernel can map each with one huge page.
    std::size_t size = block_bytes_ < kFirstBlock ? kFirstBlock : block_bytes_;
    if (size > kHugePageBytes) size = kHugePageBytes;
    if (size < at_least) size = at_least;
    blocks_.reserve(blocks_.size() + 1);  // so that recording the block cannot throw
    void* block = allocate_pages(size, kGrain);
    blocks_.emplace_back(block, size);
    block_bytes_ += size;
    next_ = static_cast<char*>(block);
    end_ = next_ + size;
}

}  // namespace quillstem
