// Memory for the shared records of the word cache (cached_word.hpp). A cold
// pass over a large corpus makes a record for every word the cache misses
// and frees a hundred thousand of them at once each time the cache empties
// for room; from the general allocator those frees filled its bins with
// small chunks, which its next large request (an id list) then spent its
// time merging. Here each thread cuts its records one after another from a
// block of its own, a block counts the records still in use in it, and the
// last one let go (by whichever thread) frees the whole block: an
// allocation is a pointer bump and one uncontended count, a free one
// count. Large records come from operator new.
#pragma once

#include <cstddef>

namespace quillstem {

// `bytes` for a record, aligned to 8. Throws std::bad_alloc.
void* allocate_record(std::size_t bytes);
// Gives back what allocate_record(bytes) gave, with the same `bytes`.
void free_record(void* p, std::size_t bytes) noexcept;

}  // namespace quillstem
