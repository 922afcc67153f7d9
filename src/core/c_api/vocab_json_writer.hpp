// Writing a vocabulary in the JSON format the trainer writes and the readers
// take: an array of [token, log_p, id], one entry a line.
#pragma once

#include <span>
#include <string>

#include "model/trie.hpp"

namespace quillstem {

// `log_p` as Python's repr writes a float: the shortest digits that read
// back as the same double, in fixed notation for decimal exponents -4 to 15
// ("-17.332734", "0.0", "-0.0001") and in exponent notation beyond
// ("1e-05", "-1.5e+16"). `value` is finite.
std::string format_score(double value);

// The whole file: "[\n", the entries as `["token", log_p, id]` joined by
// ",\n", then "\n]\n". Strings are escaped as JSON needs (quote, backslash,
// control characters) and otherwise written as they are (UTF-8). Every
// entry has an id.
std::string vocab_json_text(std::span<const TrieToken* const> entries);

}  // namespace quillstem
