// The two alternatives of the full pattern that consist of ASCII classes only, URL and e-mail address: their
// character classes as one table by byte, and the e-mail matcher that both the scanner and the engine's
// find-all use (the engine to skip the e-mail alternative where it cannot match).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillstem {

enum AsciiClass : std::uint8_t {
    kAlnum = 1 << 0,       // [a-zA-Z0-9]
    kUrlBody = 1 << 1,     // [-a-zA-Z0-9@:%._\+~#=]
    kTld = 1 << 2,         // [a-zA-Z0-9()]
    kUrlTail = 1 << 3,     // [-a-zA-Z0-9()@:%_\+.~#?&/=]
    kLocal = 1 << 4,       // [a-zA-Z0-9_.+-]
    kDomain = 1 << 5,      // [a-zA-Z0-9-]
    kDomainTail = 1 << 6,  // [a-zA-Z0-9-.]
    kHex = 1 << 7,         // [0-9a-fA-F]
};

constexpr std::array<std::uint8_t, 256> make_ascii_classes() {
    std::array<std::uint8_t, 256> t{};
    auto add = [&](const char* chars, std::uint8_t bit) {
        for (const char* p = chars; *p; ++p) t[static_cast<unsigned char>(*p)] |= bit;
    };
    for (int c = 0; c < 128; ++c) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) t[c] |= kAlnum | kUrlBody | kTld | kUrlTail | kLocal | kDomain | kDomainTail;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHex;
    }
    add("-@:%._+~#=", kUrlBody);
    add("()", kTld);
    add("-()@:%_+.~#?&/=", kUrlTail);
    add("_.+-", kLocal);
    add("-", kDomain);
    add("-.", kDomainTail);
    return t;
}

// The classes of every byte (none for bytes of 0x80 and above).
inline constexpr std::array<std::uint8_t, 256> kAsciiClasses = make_ascii_classes();

// The e-mail alternative, as written in patterns.txt.
inline constexpr std::string_view kEmailAlternative = "[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]+";

// The e-mail alternative over one text.
// Why a matcher of its own: each run is followed by a character outside its class, so only the longest forms
// can match; '@' is not a local-part character, so the local part is always the whole run of such characters
// from the start, and the outcome is the same for every start inside one run. A backtracking engine rescans
// the run from each start (quadratic on a megabyte of "a.a.a."); here each run is scanned once and its
// outcome kept.
class EmailMatcher {
public:
    explicit EmailMatcher(std::string_view text) noexcept
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

    // End of the e-mail match that starts at `pos`, 0 when there is none.
    std::size_t match_end(std::size_t pos) noexcept {
        if (pos >= n_ || !(kAsciiClasses[s_[pos]] & kLocal)) return 0;
        if (pos >= run_begin_ && pos < run_end_) return result_;
        const std::size_t e1 = run(pos, kLocal);
        run_begin_ = pos;
        run_end_ = e1;
        result_ = 0;
        if (e1 < n_ && s_[e1] == '@') {
            const std::size_t e2 = run(e1 + 1, kDomain);
            if (e2 > e1 + 1 && e2 < n_ && s_[e2] == '.') {
                const std::size_t e3 = run(e2 + 1, kDomainTail);
                if (e3 > e2 + 1) result_ = e3;
            }
        }
        return result_;
    }

private:
    std::size_t run(std::size_t i, std::uint8_t bit) const noexcept {
        while (i < n_ && (kAsciiClasses[s_[i]] & bit)) ++i;
        return i;
    }

    const unsigned char* s_;
    std::size_t n_;
    // The outcome of the last local-part run seen: [begin, end) -> result.
    std::size_t run_begin_ = 1, run_end_ = 0, result_ = 0;
};

}  // namespace quillstem
