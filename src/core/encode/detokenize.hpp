// Ids back to text: the tokens joined, runs of byte tokens assembled into
// bytes and read as UTF-8, and the normalizer's space substitution undone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "model/id_index.hpp"

namespace quillstem {

// Appends `bytes` read as UTF-8 to `out`, each maximal ill-formed subpart
// replaced by U+FFFD (so a stray byte never fails).
void append_utf8_lossy(std::string_view bytes, std::string& out);

// Undoes the metaspace substitution of normalized `text` into `out`:
// space_char becomes a space, U+E000 U+E001 the literal space_char and
// U+E000 U+E000 a literal U+E000. A U+E000 followed by anything else is
// kept as it is.
void undo_metaspace(std::string_view text, char32_t space_char, std::string& out);

// The text of `ids`. An id without a token fails, naming the id.
Result<std::string> detokenize(std::span<const std::uint32_t> ids, const IdIndex& index, char32_t space_char);

}  // namespace quillstem
