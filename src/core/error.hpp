// The core's error value and result type. Errors the caller can act on are
// returned, never thrown; anything thrown out of the core is an internal
// failure that the boundary layers handle separately.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quillstem {

struct CoreError {
    std::string message;  // owned UTF-8, shown to the caller unchanged
};

template <typename T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<CoreError> fail(std::string message) {
    return std::unexpected<CoreError>(CoreError{std::move(message)});
}

// For operations that only succeed or fail.
using Status = Result<void>;

}  // namespace quillstem
