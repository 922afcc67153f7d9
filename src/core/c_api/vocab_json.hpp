// The two JSON vocabulary shapes of the flat interface: the strict handle
// vocabulary [[token, score, id], ...] that builds a trie, and the lenient
// export vocabulary ([[token, score(, id)], ...] or {"vocab": [...]}) that
// feeds the GGUF writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "encode/tokenizer_core.hpp"
#include "error.hpp"
#include "model/id_index.hpp"
#include "model/trie.hpp"

namespace quillstem {

// GGUF tokenizer token types (code 5, "unused", is never produced).
enum GgufTokenType : std::int32_t {
    kTokenNormal = 1,
    kTokenUnknown = 2,
    kTokenControl = 3,
    kTokenUserDefined = 4,
    kTokenByte = 6,
};

// The GGUF token type of a token text (first matching rule wins).
std::int32_t classify_token_type(std::string_view token) noexcept;

// One entry of the export vocabulary.
struct TokenEntry {
    std::string token;
    float score = 0.0f;  // the JSON number rounded to the nearest single-precision value
    std::uint32_t id = 0;
    std::int32_t token_type = kTokenNormal;
};

// Export vocabulary, returned in id order with ids exactly 0..n-1.
Result<std::vector<TokenEntry>> parse_vocab_json(std::string_view json);

// What a handle vocabulary builds: the filled trie (default-constructed: no
// length limit, unreserved cache) and the id of the last "<|unk|>" entry.
struct HandleVocab {
    FastPrefixTrie trie;
    std::uint32_t unk_id = 0;
    IdIndex index;  // id -> token of the same entries
};

// Handle vocabulary; `json` may be any bytes (invalid UTF-8 is refused).
Result<HandleVocab> load_handle_vocab(std::string_view json);

// The tokenizer's vocabulary as the trainer writes it: [[token, log_p, id],
// ...], exactly three values per entry, a non-empty string token, any JSON
// number as log_p, an integer id from 0 to 4294967295 (ids need not be
// dense). Errors name the entry, or the byte, line and column of a JSON fault.
Result<std::vector<VocabEntry>> parse_tokenizer_vocab(std::string_view json);

// Nearest single-precision value of a double, overflowing to +-infinity the
// way IEEE round-to-nearest does (a plain cast is undefined out of range).
float nearest_float(double value) noexcept;

}  // namespace quillstem
