// Pre-tokenization: cutting normalized text into the words that are decoded one by one. This folder owns the
// two fixed patterns (their text comes from patterns.txt, turned into a header when the core is built), their
// translation to the regular-expression engine (PCRE2), find-all over either pattern, the hand-written scanner
// that finds the full pattern's matches (scanner.hpp), the e-mail matcher both use (ascii_alternatives.hpp)
// and the snapping of matches to grapheme cluster boundaries (snapping.hpp). It may call text/ and PCRE2,
// nothing above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillstem {

using ByteRange = std::pair<std::size_t, std::size_t>;  // [start, end) in bytes

// Which of the two fixed patterns.
enum class PatternKind : std::uint8_t {
    kSimple,  // PRETOK_REGEX: letters, numbers, other runs, metaspace runs, whitespace runs
    kFull,    // PRETOK_FULL_REGEX: also URLs, e-mail, hashtags, mentions, emoji, CJK and radix literals
};

// The assembled pattern texts (UTF-8), as written in the common Perl-style syntax (the metaspaces of the full
// pattern as characters).
const std::string& pattern_source(PatternKind kind);
inline const std::string& pretok_regex_source() { return pattern_source(PatternKind::kSimple); }
inline const std::string& full_pretok_regex_source() { return pattern_source(PatternKind::kFull); }

// The pattern text as handed to PCRE2: \u{..}, \uXXXX and \UXXXXXXXX become \x{..}, and \s, \d, \b are written
// out with the Unicode meanings the patterns rely on (White_Space, Nd, word boundary of Unicode \w).
std::string engine_pattern_text(std::string_view source);

// A pattern compiled for the engine, one per kind and process, compiled on its first match: the full
// pattern's matches come from the scanner, so its compiled form serves only as the reference.
class PretokPattern {
public:
    explicit PretokPattern(PatternKind kind) noexcept;
    PretokPattern(const PretokPattern&) = delete;
    PretokPattern& operator=(const PretokPattern&) = delete;
    ~PretokPattern();

    PatternKind kind() const noexcept { return kind_; }
    const std::string& source() const { return pattern_source(kind_); }
    // Whether matching runs on PCRE2's JIT (false: interpreter only).
    bool uses_jit() const;
    // The leftmost-first match starting at or after `start`; false when none. `skip_email` matches with the
    // form without the e-mail alternative (the full pattern only).
    bool next_match(std::string_view text, std::size_t start, ByteRange& out, bool skip_email = false) const;

private:
    struct Compiled;
    const Compiled& compiled() const;

    PatternKind kind_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<Compiled> compiled_;
};

const PretokPattern& compiled_pattern(PatternKind kind);
inline const PretokPattern& get_pretok_regex() { return compiled_pattern(PatternKind::kSimple); }
inline const PretokPattern& get_full_pretok_regex() { return compiled_pattern(PatternKind::kFull); }

// Find-all: non-overlapping matches in order, as byte ranges of valid UTF-8. The full pattern runs on the
// scanner, the simple one on the engine.
void find_all(PatternKind kind, std::string_view text, std::vector<ByteRange>& out);
inline void find_all(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out) {
    find_all(pattern.kind(), text, out);
}
// The same, always on the regular-expression engine (the reference that the scanner is tested against).
void find_all_with_engine(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out);

}  // namespace quillstem
