// Text: the bottom layer that every stage stands on. This folder owns UTF-8 (utf8.hpp: validation, decoding,
// the one encoder of scalar values), the thin wrappers over ICU here (NFKC, full lowercasing, grapheme
// clusters, character properties, the quoted form of a token in messages) and bitmaps of BMP properties
// (bmp_bits.hpp). It may call ICU and the standard library only. Everything here works on valid UTF-8 and is
// thread-safe (per-thread ICU objects where ICU needs state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillstem {

// NFKC of the whole text. Pure ASCII and text that already passes ICU's
// quick check are returned as copies without being rebuilt.
std::string nfkc(std::string_view text);

// True when the text is already in NFKC.
bool is_nfkc(std::string_view text);

// NFKC(text) into `out` (replacing its content) and true; or false, leaving
// `out` alone, when the text is already in NFKC by the quick check. Only the
// stretches that the quick check does not pass are handed to ICU.
bool nfkc_if_changed(std::string_view text, std::string& out);

// Unicode default full lowercase mapping of the whole text (root locale, so
// no language tailoring; Final_Sigma is applied by context).
std::string lower_full(std::string_view text);

// Full lowercase mapping of one character on its own, without context
// (capital sigma always becomes U+03C3).
std::u32string lower_char_full(char32_t c);

bool is_mark(char32_t c);              // Mn, Mc or Me
bool is_numeric_category(char32_t c);  // Nd, Nl or No
bool is_grapheme_extend(char32_t c);

// Not printable: controls, format characters, surrogates, private use,
// unassigned, line/paragraph separators and spaces other than U+0020.
bool is_printable(char32_t c);

// Byte offsets at which the extended grapheme clusters (UAX #29) of the text
// start, in order; the text length itself is not included.
void grapheme_starts(std::string_view text, std::vector<std::size_t>& out);

// The quoted form of a token used in error messages: double quotes around
// it, \" \\ \t \r \n \0 escapes, \u{hex} for grapheme-extending and
// non-printable characters, everything else as itself.
std::string quote_token(std::string_view token);
// The message of a decoded token that has no integer id, after the caller's `prefix` ("" or "name: "):
// every encoder that wants ids reports such a token with it.
std::string token_without_id_message(std::string_view prefix, std::string_view token);

// ---- used by the normalizer ----
// Appends the default full lowercase mapping of `text` (root locale; the
// Final_Sigma context is `text` itself).
void lower_full_append(std::string_view text, std::string& out);
bool is_case_ignorable(char32_t c);
// NFKC never joins a character that has a boundary before it with what
// precedes it, so a text may be normalized piecewise at such characters.
bool nfkc_has_boundary_before(char32_t c);
// Boundaries on both sides and unchanged by NFKC.
bool nfkc_is_inert(char32_t c);
// A boundary before it, NFKC quick check YES and combining class 0: such a
// character neither changes nor joins what precedes it.
bool nfkc_plain_starter(char32_t c);
// `form` holds the NFKC form of some text; makes it the NFKC form of that
// text followed by `c` and returns its length in scalar values. Since
// NFKC(NFKC(x) c) = NFKC(x c), a text can be normalized one character at a
// time, each step working on input already in canonical order.
std::size_t nfkc_append_char(std::u32string& form, char32_t c);
// The same for several characters at once (normalized once, at the end).
void nfkc_append(std::u32string& form, std::u32string_view more);
// The canonical combining class.
unsigned nfkc_combining_class(char32_t c);
// The full compatibility decomposition of c (c itself when it has none)
// into out[0..room); returns its length, or room + 1 when it does not fit.
std::size_t nfkc_decomposition(char32_t c, char32_t* out, std::size_t room);

// Mn, Mc, Me, Cf or Cn: characters that may join a grapheme cluster with
// what comes before or after them, judged by general category alone.
bool is_mark_format_or_unassigned(char32_t c);

// Grapheme_Cluster_Break=Prepend in the grapheme tables in use: a letter
// that joins the character after it into one cluster.
bool is_grapheme_prepend(char32_t c);

// Characters that can continue a grapheme cluster or glue two characters
// into one (joiners, jamo, regional indicators, modifiers, tags, marks,
// format characters, and unassigned code points whose properties may change).
// A text without any has a cluster boundary before every character but
// inside CR LF; the grapheme pre-filters rely on this.
bool may_extend_cluster(char32_t c);

// ICU takes texts of at most 2 GiB; longer ones are handled in pieces of at
// most this many bytes (1 GiB by default). Lowered only by tests, to reach
// the piecewise paths with small texts.
void set_icu_piece_limit(std::size_t bytes);

}  // namespace quillstem
