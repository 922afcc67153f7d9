/*
 * Turns ids back into text, reading byte runs as UTF-8 through utf8_step and recognising byte
 * tokens through byte_of_token. detokenize buffers consecutive byte tokens and flushes them
 * through append_utf8_lossy before each ordinary token and at the end. The joined result then goes
 * through undo_metaspace.
 */
#include "encode/detokenize.hpp"

#include <optional>

#include "model/byte_token.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_utf8_lossy(std::string_view bytes, std::string& out) {
    // A broken sequence is replaced by one U+FFFD and reading goes on at
    // the byte that broke it.
    for (std::size_t i = 0; i < bytes.size();) {
        // The loop advances by step.length whether the step is valid or not, so each ill-formed
        // part adds exactly one replacement.
        const Utf8Step step = utf8_step(bytes, i);
        if (step.valid) out.append(bytes.substr(i, step.length));
        else out.append(kReplacement);
        i += step.length;
    }
}

void undo_metaspace(std::string_view text, char32_t space_char, std::string& out) {
    std::string space_bytes, lead_bytes, escape_space_bytes;
    // append_utf8 here takes the output string first.
    append_utf8(space_bytes, space_char);
    append_utf8(lead_bytes, U'\uE000');
    append_utf8(escape_space_bytes, U'\uE001');
    // The output never grows past the input's size, because each replacement is shorter than what
    // it replaces.
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with(lead_bytes)) {
            const std::string_view next = rest.substr(lead_bytes.size());
            // Escape pairs are tested before space_char, so an escaped space_char stays literal.
            if (next.starts_with(escape_space_bytes)) {
                out.append(space_bytes);
                i += lead_bytes.size() + escape_space_bytes.size();
                continue;
            }
            if (next.starts_with(lead_bytes)) {
                out.append(lead_bytes);
                i += 2 * lead_bytes.size();
                continue;
            }
        }
        if (rest.starts_with(space_bytes)) {
            out.push_back(' ');
            i += space_bytes.size();
            continue;
        }
        // Copy up to the next byte that could begin either sequence.
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != lead_bytes[0] && text[j] != space_bytes[0]) ++j;
        // A byte that merely shares a first byte is copied here on the next round, so progress is
        // always at least one byte.
        out.append(text.substr(i, j - i));
        i = j;
    }
}

Result<std::string> detokenize(std::span<const std::uint32_t> ids, const IdIndex& index, char32_t space_char) {
    std::string joined, bytes;
    for (std::uint32_t id : ids) {
        const std::string* token = index.find(id);
        // Fails at the first unknown id with no partial text.
        if (token == nullptr) return fail("id " + std::to_string(id) + " is not in the vocabulary");
        if (auto b = byte_of_token(*token)) {
            bytes.push_back(static_cast<char>(*b));
            continue;
        }
        // The flush keeps each byte run's UTF-8 check apart from the ordinary token text.
        if (!bytes.empty()) {
            append_utf8_lossy(bytes, joined);
            bytes.clear();
        }
        joined.append(*token);
    }
    append_utf8_lossy(bytes, joined);
    std::string out;
    // This runs on the joined text, so pairs split across tokens are resolved.
    undo_metaspace(joined, space_char, out);
    return out;
}

}  // namespace quillstem
