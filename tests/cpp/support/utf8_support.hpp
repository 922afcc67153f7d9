// UTF-8 helpers that only tests need.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace quillstem {

// The UTF-8 encoding of a sequence of scalar values.
inline std::string encode_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) append_utf8(out, c);
    return out;
}

}  // namespace quillstem
