/*
 * Turns a list of trie tokens into the vocabulary JSON text. vocab_json_text walks the entries in
 * the order given and, for each one, escapes the token's text with append_json_string, formats its
 * log probability with format_score and appends its id. format_score takes the shortest round-trip
 * digits in scientific form from std::to_chars and lays them out in fixed or exponent notation,
 * depending on where the decimal point falls.
 */
#include "c_api/vocab_json_writer.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quillstem {

namespace {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control characters below 0x20 have no short escape, so they are written as
                // a backslash-u escape with four hex digits; bytes from 0x80 up pass through
                // unchanged, so UTF-8 text stays as it is.
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string format_score(double value) {
    // The shortest round-trip digits, then laid out by Python's repr rule.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) std::abort();  // cannot happen: 64 bytes hold any double
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // decpt is the position of the decimal point within digits; for example, 1.7332734e+01 has
    // exponent 1, so decpt is 2.
    const int decpt = exponent + 1;  // digits before the decimal point
    const int ndigits = static_cast<int>(digits.size());

    std::string out = negative ? "-" : "";
    // Exponent notation is used below 1e-4 or from 1e16 up: 1e-05 has decpt -4 and takes this
    // branch, while 0.0001 has decpt -3 and stays fixed.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (ndigits > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int mag = exponent < 0 ? -exponent : exponent;
        // The exponent is padded to at least two digits, as in e-05 or e+16.
        if (mag < 10) out += '0';
        out += std::to_string(mag);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt < ndigits) {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt));
    } else {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - ndigits), '0');
        out += ".0";
    }
    return out;
}

std::string vocab_json_text(std::span<const TrieToken* const> entries) {
    std::string out = "[\n";
    // Reserves a rough 32 bytes per entry; the string still grows beyond that if needed.
    out.reserve(entries.size() * 32 + 8);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TrieToken& t = *entries[i];
        if (i > 0) out += ",\n";
        out += '[';
        append_json_string(out, t.text);
        out += ", ";
        out += format_score(t.log_p);
        out += ", ";
        // token_id.value() requires each entry to carry an id.
        out += std::to_string(t.token_id.value());
        out += ']';
    }
    out += "\n]\n";
    return out;
}

}  // namespace quillstem
