#include "pretokenize/scanner.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "pretokenize/ascii_alternatives.hpp"
#include "pretokenize/pattern.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace quillstem {

namespace {

// ---- character classes, answered by the engine ------------------------------------------

// One bit per class that the pattern tests on characters outside plain
// ASCII literals. Written in the pattern's own syntax and translated like the
// pattern, so that each class means exactly what it means inside it.
enum ClassBit : std::uint16_t {
    kWord = 1 << 0,       // [\p{L}\p{Nl}\p{No}]       word body
    kTag = 1 << 1,        // [\p{L}\p{N}_]             hashtag and mention body
    kDigit = 1 << 2,      // \d                        digits
    kWhite = 1 << 3,      // \s                        inside <|...|>
    kSpace = 1 << 4,      // [\s\x1c-\x1f]             whitespace run
    kCjk = 1 << 5,        // the CJK run's ranges
    kEmoji = 1 << 6,      // an emoji base
    kVariation = 1 << 7,  // [\uFE0E\uFE0F]
    kSkin = 1 << 8,       // [\U0001F3FB-\U0001F3FF]
    kBoundary = 1 << 9,   // a word character for \b
    kExtends = 1 << 10,   // may extend a grapheme cluster (not a class of the pattern)
    kKnown = 1 << 15,
};

struct ClassSource {
    const char* source;
    std::uint16_t bit;
};

constexpr ClassSource kClassSources[] = {
    {"[\\p{L}\\p{Nl}\\p{No}]", kWord},
    {"[\\p{L}\\p{N}_]", kTag},
    {"\\d", kDigit},
    {"\\s", kWhite},
    {"[\\s\\x1c-\\x1f]", kSpace},
    {"[\\u4e00-\\u9fff\\u3400-\\u4dbf\\u3040-\\u30ff\\uac00-\\ud7af]", kCjk},
    {"(?:[\\U0001F300-\\U0001FAFF]|[\\u2600-\\u26FF]|[\\u2700-\\u27BF])", kEmoji},
    {"[\\uFE0E\\uFE0F]", kVariation},
    {"[\\U0001F3FB-\\U0001F3FF]", kSkin},
};
// \b is probed after a word character: "a\b" matches "a" + c exactly when
// c is not a word character.
constexpr const char* kBoundaryProbe = "a\\b";

// Classes of every code point met so far (kKnown set), filled on first use;
// racing threads compute and store the same value.
std::atomic<std::uint16_t> g_classes[0x110000];

constexpr char32_t kMetaspaceChar = 0x2581;

// The classes of the ASCII characters by byte; 0 for bytes of 0x80 and
// above, which stop every loop over it. Filled once, before any scan.
std::array<std::uint16_t, 256> g_ascii_classes{};

constexpr bool is_ascii_letter(unsigned char b) noexcept { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }

class CharClasses {
public:
    CharClasses() {
        // Each class is a piece of the full pattern's own text: should the pattern change, the scanner
        // refuses to run rather than match something else.
        const std::string& full = full_pretok_regex_source();
        for (const ClassSource& cs : kClassSources) {
            if (full.find(cs.source) == std::string::npos)
                throw std::logic_error("a pre-tokenizer class of the scanner is not in the full pattern");
            probes_[count_++] = {compile(cs.source), cs.bit};
        }
        boundary_ = compile(kBoundaryProbe);
        for (char32_t c = 0; c < 0x80; ++c) {
            const std::uint16_t v = compute(c);
            // The scanner's ASCII shortcuts take the word characters to be
            // the letters, and no ASCII character to be CJK, an emoji or a
            // cluster extender.
            const bool letter = is_ascii_letter(static_cast<unsigned char>(c));
            if (((v & kWord) != 0) != letter || (v & (kCjk | kEmoji | kExtends)))
                throw std::logic_error("pre-tokenizer classes of ASCII are not as the scanner expects");
            g_ascii_classes[c] = v;
        }
        // Nor does any class the scanner tests take the metaspace.
        if (compute(kMetaspaceChar) & (kWord | kTag | kDigit | kSpace | kCjk | kEmoji | kExtends))
            throw std::logic_error("pre-tokenizer classes take the metaspace");
    }

    CharClasses(const CharClasses&) = delete;
    CharClasses& operator=(const CharClasses&) = delete;

    std::uint16_t of(char32_t c) const {
        if (c < 0x80) return g_ascii_classes[c];
        std::atomic<std::uint16_t>& slot = g_classes[c];
        std::uint16_t v = slot.load(std::memory_order_relaxed);
        if (v & kKnown) return v;
        v = compute(c);
        slot.store(v, std::memory_order_relaxed);
        return v;
    }

private:
    struct Probe {
        pcre2_code* code;
        std::uint16_t bit;
    };

    static pcre2_code* compile(const char* source) {
        std::string engine = engine_pattern_text(source);
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine.data()), engine.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &code, &offset, nullptr);
        if (re == nullptr) throw std::logic_error("pre-tokenizer class does not compile");
        return re;
    }

    static bool matches(pcre2_code* re, const std::string& subject, pcre2_match_data* md) {
        int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) throw std::runtime_error("pre-tokenizer class probe failed");
        return rc >= 0;
    }

    std::uint16_t compute(char32_t c) const {
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(pcre2_match_data_create(1, nullptr),
                                                                               &pcre2_match_data_free);
        if (!md) throw std::bad_alloc();
        std::string subject;
        append_utf8(subject, c);
        std::uint16_t v = kKnown;
        for (std::size_t k = 0; k < count_; ++k)
            if (matches(probes_[k].code, subject, md.get())) v |= probes_[k].bit;
        if (!matches(boundary_, "a" + subject, md.get())) v |= kBoundary;
        if (may_extend_cluster(c)) v |= kExtends;
        return v;
    }

    std::array<Probe, std::size(kClassSources)> probes_{};
    std::size_t count_ = 0;
    pcre2_code* boundary_ = nullptr;
};

const CharClasses& char_classes() {
    static const CharClasses* classes = new CharClasses();  // never freed, like the patterns
    return *classes;
}

// ---- the URL alternative's limits -------------------------------------------------------

constexpr std::size_t kUrlBodyMax = 256;
constexpr std::size_t kTldMax = 6;

// ---- the scanner ------------------------------------------------------------------------

// What an ASCII byte settles about the match it starts, without the general
// walk: at the match start (no metaspace before it), and after a metaspace.
enum Shortcut : std::uint8_t {
    kWalk,           // nothing: take the general walk
    kLetters,        // a word of letters may start here
    kSingle,         // a single other character: a match of its own
    kLocalSingle,    // the same, unless an e-mail address starts here
    kSpaceRun,       // a whitespace run starts here
    kLoneMetaspace,  // after a metaspace: the metaspace is a match of its own
    kDigits,         // digits (or a radix literal) unless an e-mail address starts here
};

struct Shortcuts {
    std::array<std::uint8_t, 256> start{};
    std::array<std::uint8_t, 256> after_metaspace{};
};

// From the classes the engine gave the ASCII characters.
Shortcuts make_shortcuts() {
    Shortcuts t;
    for (int b = 0; b < 0x80; ++b) {
        const std::uint16_t k = g_ascii_classes[b];
        // The alternatives that open on a fixed ASCII character: control
        // token, URL (a letter), e-mail, hashtag, mention.
        const bool opens = b == '<' || b == '#' || b == '@' || (kAsciiClasses[b] & kLocal);
        const bool plain = !(k & (kWord | kTag | kDigit | kSpace | kCjk | kEmoji));
        if (is_ascii_letter(static_cast<unsigned char>(b))) t.start[b] = kLetters;
        else if (!opens && plain) t.start[b] = kSingle;
        else if ((kAsciiClasses[b] & kLocal) && !(k & (kWord | kDigit | kSpace | kCjk | kEmoji)))
            t.start[b] = kLocalSingle;  // '.', '-', '+', '_'
        else if (!opens && (k & kSpace) && !(k & (kWord | kDigit | kCjk | kEmoji))) t.start[b] = kSpaceRun;
        else if ((k & kDigit) && !(k & (kWord | kCjk | kEmoji)) && b != '<' && b != '#' && b != '@')
            t.start[b] = kDigits;
        // After a metaspace, a character that is no word, CJK or digit
        // character and opens no hashtag or mention leaves the metaspace
        // run of one metaspace.
        if (is_ascii_letter(static_cast<unsigned char>(b))) t.after_metaspace[b] = kLetters;
        else if ((k & kDigit) && !(k & (kWord | kCjk))) t.after_metaspace[b] = kDigits;
        else if (b != '#' && b != '@' && !(k & (kWord | kDigit | kCjk))) t.after_metaspace[b] = kLoneMetaspace;
    }
    return t;
}

// End of the run of ASCII letters from i.
std::size_t ascii_letters_end(const unsigned char* s, std::size_t i, std::size_t n) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
        while (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // Per byte: x = b | 0x20 on seven bits, a letter when 'a' <= x <= 'z'
            // and b is ASCII. The additions cannot carry into the next byte.
            const std::uint64_t x = (w | 0x2020202020202020ULL) & kLow7;
            const std::uint64_t from_a = x + 0x1F1F1F1F1F1F1F1FULL;  // top bit: x >= 'a'
            const std::uint64_t past_z = x + 0x0505050505050505ULL;  // top bit: x > 'z'
            const std::uint64_t stop = ~(from_a & ~past_z & ~w) & kHigh;
            if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop)) / 8;
            i += 8;
        }
    }
    while (i < n && is_ascii_letter(s[i])) ++i;
    return i;
}

// One walk over one text. Each alternative is tried in the pattern's order
// and, where it has choices, they are tried in the engine's order (greedy
// quantifiers longest first); the first that succeeds is the match. Every
// non-ASCII character of the text passes through of() on the way (or is a
// metaspace, or one whose known classes say it extends no cluster), so the
// walk also tells whether any may extend a cluster.
class Scanner {
public:
    Scanner(std::string_view text, const CharClasses& classes, const Shortcuts& shortcuts)
        : s_(reinterpret_cast<const unsigned char*>(text.data())),
          n_(text.size()),
          cls_(classes),
          shortcuts_(shortcuts),
          email_(text) {}

    bool scan(std::vector<std::pair<std::size_t, std::size_t>>& out) {
        for (std::size_t pos = 0; pos < n_;) {
            const std::size_t end = next(pos);
            out.emplace_back(pos, end);
            pos = end;
        }
        return (seen_ & kExtends) != 0;
    }

private:
    // End of the match that starts at `pos`: the usual forms of normalized
    // text first, the general walk for everything else.
    std::size_t next(std::size_t pos) {
        const unsigned char b = s_[pos];
        if (b == 0xE2 && n_ - pos >= 4 && s_[pos + 1] == 0x96 && s_[pos + 2] == 0x81) {
            // A metaspace and a character other than '#' or '@': the
            // alternatives before the CJK run cannot match (they need '<',
            // 'h', an e-mail character, '#' or '@', or an emoji here).
            const std::size_t q = pos + 3;
            const unsigned char c = s_[q];
            switch (shortcuts_.after_metaspace[c]) {
                case kLetters: return word_after_letters(ascii_letters_end(s_, q + 1, n_));
                case kLoneMetaspace: return q;
                case kDigits: return digits_or_radix(q);
                default: break;
            }
            if (c >= 0x80) {
                if (is_metaspace(q)) {  // no class takes the metaspace: a metaspace run
                    std::size_t e = q + 3;
                    while (is_metaspace(e)) e += 3;
                    return e;
                }
                std::size_t len = 0;
                const std::uint16_t k = of(at(q, len));
                if (k & kCjk) return run(q + len, kCjk);
                if (k & kWord) return word(q + len);
            }
            return match(pos);
        }
        switch (shortcuts_.start[b]) {
            case kLetters: {
                // A URL needs "http" or "https" and ':' after the letters,
                // an e-mail address '@' or another of its characters.
                const std::size_t e = ascii_letters_end(s_, pos + 1, n_);
                const unsigned char c = e < n_ ? s_[e] : 0;
                if (c == ':' && b == 'h') break;
                if ((kAsciiClasses[c] & kLocal) || c == '@')
                    if (std::size_t m = email(pos)) return m;
                return word_after_letters(e);
            }
            case kSingle: return pos + 1;
            case kLocalSingle:
                if (local_follows(pos + 1))
                    if (std::size_t m = email(pos)) return m;
                return pos + 1;
            case kDigits:
                if (local_follows(pos + 1))
                    if (std::size_t m = email(pos)) return m;
                return digits_or_radix(pos);
            case kSpaceRun: return run(pos + 1, kSpace);
            default: break;
        }
        return match(pos);
    }

    // Whether an e-mail character or '@' is at i, which an e-mail address
    // needs after its first character.
    bool local_follows(std::size_t i) const noexcept {
        return i < n_ && ((kAsciiClasses[s_[i]] & kLocal) || s_[i] == '@');
    }

    // A radix literal or \d{1,3} from the digit at q, `len` bytes long.
    std::size_t digits_or_radix(std::size_t q, std::size_t len = 1) {
        if (s_[q] == '0')
            if (std::size_t e = radix_literal(q)) return e;
        std::size_t e = q + len;
        for (int i = 1; i < 3 && e < n_; ++i) {
            std::size_t l = 0;
            if (!(of(at(e, l)) & kDigit)) break;
            e += l;
        }
        return e;
    }

    // The word alternative from the end `e` of its leading ASCII letters.
    std::size_t word_after_letters(std::size_t e) {
        if (e < n_ && (s_[e] >= 0x80 ? !is_metaspace(e) : s_[e] == '\'')) return word(e);
        return e;
    }

    // The general walk over the alternatives, for a match starting at `pos`.
    std::size_t match(std::size_t pos) {
        const unsigned char b = s_[pos];
        if (b >= 0x80 && !is_metaspace(pos)) {
            // The alternatives below that need an ASCII character or a
            // metaspace here cannot match; unless c is an emoji base, its
            // classes decide in the order they are tested below.
            std::size_t len = 0;
            const std::uint16_t k = of(at(pos, len));
            if (!(k & kEmoji)) {
                if (k & kCjk) return run(pos + len, kCjk);
                if (k & kWord) return word(pos + len);
                if (!(k & (kDigit | kSpace | kTag))) return pos + len;
            }
        }
        if (b == '<')
            if (std::size_t e = control_token(pos)) return e;
        if (b == 'h')
            if (std::size_t e = url(pos)) return e;
        if (kAsciiClasses[b] & kLocal)
            if (std::size_t e = email(pos)) return e;

        // The remaining alternatives but the last three may open with one
        // metaspace; after a metaspace only that branch can succeed, as none
        // of their bodies starts with one.
        const bool lead_ms = is_metaspace(pos);
        const std::size_t q = lead_ms ? pos + 3 : pos;
        if (q < n_ && (s_[q] == '#' || s_[q] == '@')) {  // hashtag, mention
            std::size_t e = run(q + 1, kTag);
            if (e > q + 1) return e;
        }
        std::size_t len = 0;
        if (!lead_ms) {
            const char32_t c = at(pos, len);
            if (of(c) & kEmoji) return emoji(pos + len);
        }
        if (q < n_) {
            std::size_t qlen = 0;
            const std::uint16_t k = of(at(q, qlen));
            if (k & kCjk) return run(q, kCjk);
            if (k & kWord) return word(q);
            if (k & kDigit) return digits_or_radix(q, qlen);  // '0' is a digit
        }
        if (lead_ms) {  // metaspace run
            std::size_t e = pos;
            while (is_metaspace(e)) e += 3;
            return e;
        }
        const char32_t c = at(pos, len);
        const std::uint16_t k = of(c);
        if (k & kSpace) return run(pos, kSpace);
        // A single other character ([^\p{L}\p{N}_\s\x1c-\x1f▁]) or an underscore.
        if ((!(k & kTag) && c != kMetaspaceChar) || c == U'_') return pos + len;
        throw std::logic_error("pre-tokenizer scanner found no match");
    }

    // The classes of `c`, remembered for the cluster check.
    std::uint16_t of(char32_t c) {
        const std::uint16_t k = cls_.of(c);
        seen_ |= k;
        return k;
    }

    char32_t at(std::size_t i, std::size_t& len) const noexcept {
        std::size_t next = i;
        const char32_t c = decode_at(std::string_view(reinterpret_cast<const char*>(s_), n_), next);
        len = next - i;
        return c;
    }

    bool is_metaspace(std::size_t i) const noexcept {
        return n_ - i >= 3 && s_[i] == 0xE2 && s_[i + 1] == 0x96 && s_[i + 2] == 0x81;
    }

    bool ascii_at(std::size_t i, std::uint8_t bit) const noexcept { return i < n_ && (kAsciiClasses[s_[i]] & bit); }

    // End of the longest run of characters of class `bit` from i. A
    // non-ASCII character whose classes are known, hold `bit` and do not
    // extend a cluster is read straight from the table: of() would add
    // nothing the walk needs. Everything else goes through of().
    std::size_t run(std::size_t i, std::uint16_t bit) {
        const std::uint16_t mask = bit | kExtends | kKnown;
        const std::uint16_t plain = bit | kKnown;
        for (;;) {
            while (i < n_ && (g_ascii_classes[s_[i]] & bit)) ++i;
            if (i >= n_ || s_[i] < 0x80) return i;
            do {
                std::size_t len = 0;
                const char32_t c = at(i, len);
                if ((g_classes[c].load(std::memory_order_relaxed) & mask) != plain && !(of(c) & bit)) return i;
                i += len;
            } while (i < n_ && s_[i] >= 0x80);
        }
    }

    std::size_t ascii_run(std::size_t i, std::uint8_t bit, std::size_t max = SIZE_MAX) const noexcept {
        std::size_t start = i;
        while (i < n_ && i - start < max && (kAsciiClasses[s_[i]] & bit)) ++i;
        return i;
    }

    // <\|[^\s|]+\|>   The body cannot hold '|', so only its longest form can
    // be followed by "|>".
    std::size_t control_token(std::size_t pos) {
        if (pos + 1 >= n_ || s_[pos + 1] != '|') return 0;
        std::size_t j = pos + 2;
        while (j < n_ && s_[j] != '|') {
            std::size_t len = 0;
            if (of(at(j, len)) & kWhite) break;
            j += len;
        }
        if (j == pos + 2 || j + 1 >= n_ || s_[j] != '|' || s_[j + 1] != '>') return 0;
        return j + 2;
    }

    // https?://[a-zA-Z0-9][-a-zA-Z0-9@:%._\+~#=]{1,256}\.[a-zA-Z0-9()]{1,6}\b(?:[-a-zA-Z0-9()@:%_\+.~#?&/=]*)
    std::size_t url(std::size_t pos) {
        if (n_ - pos < 7 || std::memcmp(s_ + pos, "http", 4) != 0) return 0;
        std::size_t a = pos + 4;
        if (s_[a] == 's' && n_ - a >= 4 && std::memcmp(s_ + a + 1, "://", 3) == 0) a += 4;
        else if (n_ - a >= 3 && std::memcmp(s_ + a, "://", 3) == 0) a += 3;
        else return 0;
        if (!ascii_at(a, kAlnum)) return 0;
        const std::size_t body = a + 1;
        const std::size_t body_end = ascii_run(body, kUrlBody, kUrlBodyMax);
        // The body gives back characters one by one until a '.' follows it;
        // for each such split the TLD does the same until \b holds after it.
        for (std::size_t d = body_end; d > body; --d) {
            if (d >= n_ || s_[d] != '.') continue;
            const std::size_t tld = d + 1;
            for (std::size_t q = ascii_run(tld, kTld, kTldMax); q > tld; --q) {
                const bool before = of(s_[q - 1]) & kBoundary;
                bool after = false;
                if (q < n_) {
                    std::size_t len = 0;
                    after = of(at(q, len)) & kBoundary;
                }
                if (before != after) return ascii_run(q, kUrlTail);
            }
        }
        return 0;
    }

    // The e-mail alternative (see EmailMatcher: computed once per run of its first class).
    std::size_t email(std::size_t pos) { return email_.match_end(pos); }

    // (?:\u200D E V? S?)* after the first E, where E is an emoji base, V a
    // variation selector and S a skin tone modifier.
    std::size_t emoji(std::size_t e) {
        e = emoji_modifiers(e);
        while (e < n_) {
            std::size_t len = 0;
            const char32_t joiner = at(e, len);
            if (joiner != 0x200D) break;
            std::size_t f = e + len;
            if (f >= n_) break;
            std::size_t blen = 0;
            if (!(of(at(f, blen)) & kEmoji)) break;
            of(joiner);  // taken into the match: the cluster check must see it
            e = emoji_modifiers(f + blen);
        }
        return e;
    }

    std::size_t emoji_modifiers(std::size_t e) {
        std::size_t len = 0;
        if (e < n_ && (of(at(e, len)) & kVariation)) e += len;
        if (e < n_ && (of(at(e, len)) & kSkin)) e += len;
        return e;
    }

    // [\p{L}\p{Nl}\p{No}]+(?:['’][\p{L}\p{Nl}\p{No}]+)*   from a point
    // inside the first run (possibly its end).
    std::size_t word(std::size_t q) {
        std::size_t e = run(q, kWord);
        while (e < n_) {
            std::size_t len = 0;
            const char32_t c = at(e, len);
            if (c != U'\'' && c != 0x2019) break;
            std::size_t f = e + len;
            if (f >= n_) break;
            std::size_t wlen = 0;
            if (!(of(at(f, wlen)) & kWord)) break;
            of(c);  // taken into the match: the cluster check must see it
            e = run(f, kWord);
        }
        return e;
    }

    // 0[xX][0-9a-fA-F]+ | 0[bB][01]+
    std::size_t radix_literal(std::size_t q) const {
        if (q + 2 >= n_) return 0;
        const unsigned char x = s_[q + 1];
        if (x == 'x' || x == 'X') {
            std::size_t e = ascii_run(q + 2, kHex);
            if (e > q + 2) return e;
        } else if (x == 'b' || x == 'B') {
            std::size_t e = q + 2;
            while (e < n_ && (s_[e] == '0' || s_[e] == '1')) ++e;
            if (e > q + 2) return e;
        }
        return 0;
    }

    const unsigned char* s_;
    std::size_t n_;
    const CharClasses& cls_;
    const Shortcuts& shortcuts_;
    std::uint16_t seen_ = 0;  // union of the classes looked up
    EmailMatcher email_;
};

constexpr std::size_t kReserveMax = std::size_t{1} << 16;

}  // namespace

bool scan_full_pattern(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
    out.clear();
    // About one match per four bytes of ordinary text; one allocation for
    // most texts, and never a large one made on a guess.
    out.reserve(std::min<std::size_t>(text.size() / 4 + 16, kReserveMax));
    const CharClasses& classes = char_classes();
    static const Shortcuts shortcuts = make_shortcuts();  // after the classes
    return Scanner(text, classes, shortcuts).scan(out);
}

}  // namespace quillstem
