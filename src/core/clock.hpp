// The monotonic clock of the timing diagnostics.
#pragma once

#include <chrono>

namespace quillstem {

using Clock = std::chrono::steady_clock;

// Whole seconds plus the nanoseconds over them; the monotonic clock never
// runs backwards, but a negative difference would count as nothing.
inline double seconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace quillstem
