// Whether this build runs under AddressSanitizer. The allocators that carve
// pieces from blocks of their own (the word pool, the record blocks) then
// step aside or poison what they hold, so that the sanitizer still sees
// every piece as an allocation.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUILLSTEM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLSTEM_ASAN 1
#endif
#endif

namespace quillstem {

#ifdef QUILLSTEM_ASAN
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace quillstem
