// The seven normalization options as keyword parameters, shared by the
// normalization functions and the fused encoders.
#pragma once

#include "binding.hpp"
#include "normalize/normalizer.hpp"

namespace quillstem::py {

// Their names, in parameter order.
inline constexpr const char* kNormalizeParams[] = {
    "space_char", "normalize_unicode",    "normalize_unicode_spaces", "normalize_punctuation",
    "lowercase",  "collapse_whitespaces", "strip_whitespace"};

// The same parameters with their defaults as a signature shows them: a string
// literal, so that each doc string can be written around it.
#define QUILLSTEM_NORMALIZE_SIGNATURE                                               \
    "space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, " \
    "normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False"

// Arguments first .. first + 6 of `a`, converted in parameter order; an
// omitted one takes NormalizeOptions' default.
NormalizeOptions normalize_options_arg(const Args& a, std::size_t first);

}  // namespace quillstem::py
