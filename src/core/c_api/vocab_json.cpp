#include "c_api/vocab_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "text/utf8.hpp"

namespace quillstem {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::string_view kUnkToken = "<|unk|>";

// Whether `digits` (a run of decimal digits, `negative` if a minus sign
// came before it) lies outside the 64-bit integers the parser takes:
// below -2^63 or above 2^64 - 1.
bool beyond_64_bits(std::string_view digits, bool negative) noexcept {
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() != limit.size()) return digits.size() > limit.size();
    return digits > limit;
}

// How a widened integer is written back (see widen_big_integers).
enum class Rounding { kNearestDouble, kNearestFloat };

// The JSON text with every integer beyond 64 bits outside strings written
// as the decimal the parser reads as its nearest double (or, for `kNearestFloat`,
// as its nearest single-precision value, rounded once from the integer as
// written); empty when there is none. One beyond the double range keeps
// its digits with ".0" added, so the parser still refuses it. Numbers are
// maximal runs of the characters that can make one up.
std::string widen_big_integers(std::string_view json, Rounding rounding) {
    std::string out;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = i;
        while (end < json.size() && (std::isdigit(static_cast<unsigned char>(json[end])) || json[end] == '-' ||
                                     json[end] == '+' || json[end] == '.' || json[end] == 'e' || json[end] == 'E'))
            ++end;
        const bool negative = c == '-';
        const std::string_view number = json.substr(i, end - i);
        const std::string_view digits = number.substr(negative);
        const bool integer =
            !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (integer && beyond_64_bits(digits, negative)) {
            out.append(json.substr(copied, i - copied));
            double value;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (ec != std::errc{} || p != number.data() + number.size()) {
                out.append(number);
                out += ".0";
            } else {
                if (rounding == Rounding::kNearestFloat) {
                    float f;
                    auto got = std::from_chars(number.data(), number.data() + number.size(), f);
                    // Beyond the float range: any double there becomes the infinity.
                    value = got.ec == std::errc{} ? f : (negative ? -1e300 : 1e300);
                }
                char text[64];  // scientific: the shortest plain form can be the integer again
                auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
                out.append(text, written.ptr);
            }
            copied = end;
        }
        i = end - 1;
    }
    if (copied == 0) return {};
    out.append(json.substr(copied));
    return out;
}

// "byte B (line L, column C)" of an offset into `text`; the column counts bytes.
std::string describe_offset(std::string_view text, std::size_t at) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
    return "byte " + std::to_string(at) + " (line " + std::to_string(line) + ", column " +
           std::to_string(at - line_start + 1) + ")";
}

// Where the first byte of ill-formed UTF-8 is, if anywhere.
std::optional<std::size_t> first_invalid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = utf8_step(text, i);
        if (!step.valid) return i;
        i += step.length;
    }
    return std::nullopt;
}

// Where a JSON text first breaks the grammar (the parser itself does not
// say): the offset of the first byte that cannot continue it, the end for a
// text cut short, nothing for a well-formed one. Only called on failure.
std::optional<std::size_t> first_json_syntax_error(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    auto is_digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    auto string_ok = [&]() -> bool {  // at '"'; leaves i after it or at the fault
        ++i;
        while (i < n) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') return ++i, true;
            if (c < 0x20) return false;
            if (c != '\\') {
                ++i;
                continue;
            }
            if (++i >= n) return false;
            if (s[i] == 'u') {
                for (int k = 0; k < 4; ++k)
                    if (++i >= n || !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
                ++i;
                continue;
            }
            if (std::string_view("\"\\/bfnrt").find(s[i]) == std::string_view::npos) return false;
            ++i;
        }
        return false;
    };
    auto number_ok = [&]() -> bool {
        if (s[i] == '-') ++i;
        if (i < n && s[i] == '0') {
            ++i;
        } else {
            if (!is_digit(i)) return false;
            while (is_digit(i)) ++i;
        }
        if (i < n && s[i] == '.') {
            if (!is_digit(++i)) return false;
            while (is_digit(i)) ++i;
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
            if (!is_digit(i)) return false;
            while (is_digit(i)) ++i;
        }
        return true;
    };
    auto literal_ok = [&](std::string_view word) -> bool {
        for (char c : word) {
            if (i >= n || s[i] != c) return false;
            ++i;
        }
        return true;
    };
    auto key_ok = [&]() -> bool {  // "key" ws ':'
        skip_ws();
        if (i >= n || s[i] != '"' || !string_ok()) return false;
        skip_ws();
        if (i >= n || s[i] != ':') return false;
        ++i;
        return true;
    };
    std::vector<char> open;
    bool want_value = true;
    for (;;) {
        skip_ws();
        if (want_value) {
            if (i >= n) return i;
            const char c = s[i];
            if (c == '[' || c == '{') {
                open.push_back(c);
                ++i;
                skip_ws();
                if (i < n && s[i] == (c == '[' ? ']' : '}')) {
                    ++i;
                    open.pop_back();
                    want_value = false;
                } else if (c == '{' && !key_ok()) {
                    return i;
                }
                continue;
            }
            bool ok;
            if (c == '"') ok = string_ok();
            else if (c == '-' || (c >= '0' && c <= '9')) ok = number_ok();
            else if (c == 't') ok = literal_ok("true");
            else if (c == 'f') ok = literal_ok("false");
            else if (c == 'n') ok = literal_ok("null");
            else ok = false;
            if (!ok) return i;
            want_value = false;
            continue;
        }
        if (open.empty()) return i < n ? std::optional<std::size_t>(i) : std::nullopt;
        if (i >= n) return i;
        const char c = s[i];
        if (c == ',') {
            ++i;
            if (open.back() == '{' && !key_ok()) return i;
            want_value = true;
        } else if ((c == ']' && open.back() == '[') || (c == '}' && open.back() == '{')) {
            ++i;
            open.pop_back();
        } else {
            return i;
        }
    }
}

// An entry's error, saying which entry (counted from 0 in the array).
std::unexpected<CoreError> entry_fail(std::size_t index, std::string_view message) {
    return fail("vocabulary entry at index " + std::to_string(index) + ": " + std::string(message));
}

// Parses one whole JSON text. simdjson already refuses anything but
// whitespace after the value; a byte order mark is refused here explicitly,
// since it is not JSON whitespace and newer parser versions skip it. The
// parser refuses integers beyond 64 bits; a text that has some is parsed
// again with them written as decimals (any JSON number is a score).
Status parse_document(simdjson::dom::parser& parser, std::string_view json, element& root, Rounding rounding) {
    if (json.starts_with("\xEF\xBB\xBF")) return fail("byte order mark before JSON");
    simdjson::padded_string padded(json);
    auto err = parser.parse(padded).get(root);
    if (err == simdjson::NUMBER_ERROR) {
        if (std::string widened = widen_big_integers(json, rounding); !widened.empty()) {
            simdjson::padded_string again(widened);
            // The parser's document keeps pointers into its own copy of the
            // text, not into `again`, so root outlives it.
            err = parser.parse(again).get(root);
        }
    }
    if (err == simdjson::MEMALLOC) std::abort();  // memory exhaustion ends the process
    if (err) {
        std::string message = std::string("invalid JSON: ") + simdjson::error_message(err);
        const std::optional<std::size_t> at =
            err == simdjson::UTF8_ERROR ? first_invalid_utf8(json) : first_json_syntax_error(json);
        if (at) message += " at " + describe_offset(json, *at);
        return fail(std::move(message));
    }
    return {};
}

// Any JSON number as a double. Numbers outside the double range already
// fail to parse; integers beyond 64 bits come as decimals (parse_document).
std::optional<double> number_value(element v) {
    switch (v.type()) {
        case element_type::INT64: return static_cast<double>(v.get_int64().value_unsafe());
        case element_type::UINT64: return static_cast<double>(v.get_uint64().value_unsafe());
        case element_type::DOUBLE: return v.get_double().value_unsafe();
        default: return std::nullopt;
    }
}

// An export score as the nearest single-precision value of the number as
// written. Integers convert in one rounding step: going through double first
// can land exactly between two floats and then round the wrong way
// (2^63 + 2^39 + 1 would become 2^63 instead of 2^63 + 2^40).
std::optional<float> score_value(element v) {
    switch (v.type()) {
        case element_type::INT64: return static_cast<float>(v.get_int64().value_unsafe());
        case element_type::UINT64: return static_cast<float>(v.get_uint64().value_unsafe());
        case element_type::DOUBLE: return nearest_float(v.get_double().value_unsafe());
        default: return std::nullopt;
    }
}

// A JSON integer from 0 to 4294967295. Anything written with a fraction or an
// exponent (3.0, 3e0) is a DOUBLE to the parser and refused; integers above
// the signed 64-bit range come as UINT64 and are out of range anyway.
std::optional<std::uint32_t> id_value(element v) {
    if (v.type() != element_type::INT64) return std::nullopt;
    std::int64_t i = v.get_int64().value_unsafe();
    if (i < 0 || i > 0xFFFFFFFFLL) return std::nullopt;
    return static_cast<std::uint32_t>(i);
}

// One [token, score, id] entry of a vocabulary array, checked for its shape
// and types; `index` counts entries from 0 for the messages.
struct RawEntry {
    std::string_view token;  // into the parser's document
    double score;
    std::uint32_t id;
};
Result<RawEntry> read_entry(element item, std::size_t index) {
    simdjson::dom::array values;
    if (item.get_array().get(values)) return entry_fail(index, "vocabulary entry is not an array");
    element fields[3];
    std::size_t count = 0;
    for (element v : values) {
        if (count == 3) return entry_fail(index, "vocabulary entry has more than three values");
        fields[count++] = v;
    }
    if (count != 3) return entry_fail(index, "vocabulary entry has fewer than three values");
    std::string_view token;
    if (fields[0].get_string().get(token)) return entry_fail(index, "token is not a string");
    auto score = number_value(fields[1]);
    if (!score) return entry_fail(index, "score is not a number");
    auto id = id_value(fields[2]);
    if (!id) return entry_fail(index, "id is not an integer from 0 to 4294967295");
    return RawEntry{token, *score, *id};
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// One export entry: [token, score] or [token, score, id, ...].
Status push_entry(element item, std::size_t position, std::vector<TokenEntry>& out) {
    simdjson::dom::array values;
    if (item.get_array().get(values)) return fail("vocabulary entry is not an array");
    element fields[3];
    std::size_t count = 0;
    for (element v : values) {
        if (count == 3) break;  // values after the id are ignored
        fields[count++] = v;
    }
    if (count < 2) return fail("vocabulary entry has fewer than two values");
    std::string_view token;
    if (fields[0].get_string().get(token)) return fail("token is not a string");
    auto score = score_value(fields[1]);
    if (!score) return fail("score is not a number");
    std::uint32_t id;
    if (count == 3) {
        auto given = id_value(fields[2]);
        if (!given) return fail("id is not an integer from 0 to 4294967295");
        id = *given;
    } else {
        if (position > 0xFFFFFFFFu) return fail("vocabulary has more than 4294967296 entries");
        id = static_cast<std::uint32_t>(position);
    }
    out.push_back(TokenEntry{std::string(token), *score, id, classify_token_type(token)});
    return {};
}

}  // namespace

float nearest_float(double value) noexcept {
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
        // Halfway between FLT_MAX and 2^128: from there on round-to-nearest
        // (ties to even) gives infinity.
        constexpr double kOverflow = 0x1.ffffffp127;
        float big = std::fabs(value) >= kOverflow ? INFINITY : FLT_MAX;
        return value < 0 ? -big : big;
    }
    return static_cast<float>(value);
}

std::int32_t classify_token_type(std::string_view t) noexcept {
    if (t.size() == 6 && t.starts_with("<0x") && t.ends_with('>') && is_hex_digit(t[3]) && is_hex_digit(t[4]))
        return kTokenByte;
    if (t == "<unk>" || t == kUnkToken) return kTokenUnknown;
    if (t == "<pad>" || t == "<s>" || t == "</s>" || t == "<|bos|>" || t == "<|eos|>" || t == "<|pad|>")
        return kTokenControl;
    if (t.starts_with("<|user_") || t.starts_with("<|custom_")) return kTokenUserDefined;
    // The frames may share the middle bar, so "<|>" qualifies.
    if (t.starts_with("<|") && t.ends_with("|>")) return kTokenControl;
    return kTokenNormal;
}

Result<std::vector<TokenEntry>> parse_vocab_json(std::string_view json) {
    simdjson::dom::parser parser;
    element root;
    if (auto st = parse_document(parser, json, root, Rounding::kNearestFloat); !st) return std::unexpected(st.error());
    element list = root;
    if (root.type() == element_type::OBJECT) {
        if (root.get_object().value_unsafe().at_key("vocab").get(list)) return fail("object has no \"vocab\" key");
    }
    simdjson::dom::array items;
    if (list.get_array().get(items)) return fail("vocabulary is not an array");

    std::vector<TokenEntry> entries;
    std::size_t position = 0;
    for (element item : items) {
        if (auto st = push_entry(item, position, entries); !st) return entry_fail(position, st.error().message);
        ++position;
    }
    if (entries.empty()) return fail("vocabulary is empty");
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TokenEntry& a, const TokenEntry& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != i) return fail("ids are not exactly 0 to n-1");
    }
    return entries;
}

Result<HandleVocab> load_handle_vocab(std::string_view json) {
    // No separate UTF-8 check: the parser validates the whole text as strict
    // UTF-8 before anything else and refuses it otherwise.
    simdjson::dom::parser parser;
    element root;
    if (auto st = parse_document(parser, json, root, Rounding::kNearestDouble); !st) return std::unexpected(st.error());
    simdjson::dom::array items;
    if (root.get_array().get(items)) return fail("vocabulary is not an array");

    // The array length is stored saturated; count past the saturation point.
    std::size_t n = items.size();
    if (n == 0xFFFFFF) n = static_cast<std::size_t>(std::distance(items.begin(), items.end()));
    if (n == 0) return fail("vocabulary is empty");

    // One pass: check each entry and insert it at once. Any failure drops
    // the half-built trie, so the order of the checks does not matter.
    HandleVocab vocab;
    vocab.trie.reserve(n, 0);
    std::vector<bool> seen(n);  // ids below n with none repeated are exactly 0..n-1
    bool has_unk = false;
    std::size_t index = 0;
    for (element item : items) {
        auto entry = read_entry(item, index);
        if (!entry) return std::unexpected(std::move(entry.error()));
        const auto& [token, score, id] = *entry;
        if (id >= n)
            return entry_fail(index, "id " + std::to_string(id) + " is not below the number of entries, " +
                                         std::to_string(n) + " (ids are exactly 0 to n-1)");
        if (seen[id]) return entry_fail(index, "id " + std::to_string(id) + " is repeated (ids are exactly 0 to n-1)");
        seen[id] = true;
        if (auto st = vocab.trie.insert_token(token, id, score); !st) return entry_fail(index, st.error().message);
        vocab.index.add(id, token);
        if (token == kUnkToken) {
            vocab.unk_id = id;  // the last one wins
            has_unk = true;
        }
        ++index;
    }
    if (!has_unk) return fail("vocabulary has no \"<|unk|>\" token");
    vocab.index.finish();
    vocab.trie.prepare_walks();
    return vocab;
}

Result<std::vector<VocabEntry>> parse_tokenizer_vocab(std::string_view json) {
    simdjson::dom::parser parser;
    element root;
    if (auto st = parse_document(parser, json, root, Rounding::kNearestDouble); !st) return std::unexpected(st.error());
    simdjson::dom::array items;
    if (root.get_array().get(items)) return fail("vocabulary is not an array");
    std::vector<VocabEntry> out;
    std::size_t index = 0;
    for (element item : items) {
        auto entry = read_entry(item, index);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (entry->token.empty()) return entry_fail(index, "token must not be empty");
        out.push_back(VocabEntry{std::string(entry->token), entry->score, entry->id});
        ++index;
    }
    return out;
}

}  // namespace quillstem
