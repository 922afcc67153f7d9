// A read-only one-dimensional array owned by a Python object that exports
// it through the buffer protocol: memoryview() and numpy.frombuffer() view
// it without a copy. The type is not a module attribute; callers hand out
// memoryviews of it.
#pragma once

#include <cstdint>
#include <vector>

#include "binding.hpp"

namespace quillstem::py {

// Take the vector's storage (format "I": uint32, native byte order).
Ref new_u32_buffer(std::vector<std::uint32_t>&& values);
// Take the vector's storage (format "Q": uint64, native byte order).
Ref new_u64_buffer(std::vector<std::uint64_t>&& values);

}  // namespace quillstem::py
