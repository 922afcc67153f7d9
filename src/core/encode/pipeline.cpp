#include "encode/pipeline.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "text/bmp_bits.hpp"
#include "pretokenize/scanner.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"
#include "cache/cached_decode.hpp"
#include "encode/word_scratch.hpp"

namespace quillstem {

// ---- pattern texts -----------------------------------------------------------------------

namespace {

constexpr std::string_view kMetaspaceUtf8 = "\u2581";

std::string build_simple_source() {
    return "<\\|[^\\s|]+\\|>|\\p{L}+(?:['\u2019]\\p{L}+)*|\\p{N}{1,3}|[^\\s\\p{L}\\p{N}\\u{2581}]+|\\u{2581}+|\\s+";
}

// `with_email` false leaves out alternative 3; find_all uses that form where
// the e-mail alternative is known to fail (see email_may_match below).
std::string build_full_source(bool with_email = true) {
    const std::string ms(kMetaspaceUtf8);
    const std::string alternatives[] = {
        // 1. control-token syntax
        "<\\|[^\\s|]+\\|>",
        // 2. URL
        "https?://[a-zA-Z0-9][-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b(?:[-a-zA-Z0-9()@:%_\\+.~#?&/=]*)",
        // 3. e-mail address
        "[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\\.[a-zA-Z0-9-.]+",
        // 4. hashtag
        ms + "?#[\\p{L}\\p{N}_]+",
        // 5. mention
        ms + "?@[\\p{L}\\p{N}_]+",
        // 6. emoji sequence
        "(?:[\\U0001F300-\\U0001FAFF]|[\\u2600-\\u26FF]|[\\u2700-\\u27BF])(?:[\\uFE0E\\uFE0F])?(?:[\\U0001F3FB-"
        "\\U0001F3FF])?(?:\\u200D(?:[\\U0001F300-\\U0001FAFF]|[\\u2600-\\u26FF]|[\\u2700-\\u27BF])(?:[\\uFE0E\\uFE0F])?"
        "(?:[\\U0001F3FB-\\U0001F3FF])?)*",
        // 7. CJK run
        ms + "?[\\u4e00-\\u9fff\\u3400-\\u4dbf\\u3040-\\u30ff\\uac00-\\ud7af]+",
        // 8. word
        ms + "?[\\p{L}\\p{Nl}\\p{No}]+(?:['\u2019][\\p{L}\\p{Nl}\\p{No}]+)*",
        // 9. hexadecimal or binary literal
        ms + "?0[xX][0-9a-fA-F]+|" + ms + "?0[bB][01]+",
        // 10. digits
        ms + "?\\d{1,3}",
        // 11. metaspace run
        ms + "+",
        // 12. whitespace run
        "[\\s\\x1c-\\x1f]+",
        // 13. single other character or underscore
        ms + "?[^\\p{L}\\p{N}_\\s\\x1c-\\x1f" + ms + "]|" + ms + "?_",
    };
    std::string out;
    for (const std::string& alt : alternatives) {
        if (!with_email && &alt == &alternatives[2]) continue;
        if (!out.empty()) out += '|';
        out += "(?:";
        out += alt;
        out += ')';
    }
    return out;
}

// The Unicode White_Space property, spelled out: PCRE2's own \s also takes
// U+180E, which is not white space.
constexpr std::string_view kWhiteSpaceItems =
    "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// A Unicode word boundary: between a word character and a non-word
// character, with word characters as Unicode regular expressions define
// them (alphabetic, marks, decimal digits, connector punctuation, joiners).
// PCRE2's \w leaves out marks and most connectors and takes other numbers.
constexpr std::string_view kWordItems = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200c}\\x{200d}";

std::string word_boundary() {
    std::string w = "[" + std::string(kWordItems) + "]";
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

std::size_t hex_value_end(std::string_view s, std::size_t from, std::size_t max_digits) {
    std::size_t i = from;
    while (i < s.size() && i - from < max_digits && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

}  // namespace

std::string engine_pattern_text(std::string_view source) {
    std::string out;
    out.reserve(source.size() * 2);
    bool in_class = false;
    for (std::size_t i = 0; i < source.size();) {
        char c = source[i];
        if (c == '\\') {
            if (i + 1 >= source.size()) throw std::logic_error("pattern ends with a backslash");
            char e = source[i + 1];
            if (e == 'u' && i + 2 < source.size() && source[i + 2] == '{') {
                std::size_t close = source.find('}', i + 3);
                if (close == std::string_view::npos) throw std::logic_error("unterminated \\u{...}");
                out += "\\x{";
                out.append(source.substr(i + 3, close - i - 3));
                out += '}';
                i = close + 1;
            } else if (e == 'u' || e == 'U') {
                std::size_t digits = e == 'u' ? 4 : 8;
                std::size_t end = hex_value_end(source, i + 2, digits);
                if (end - (i + 2) != digits) throw std::logic_error("short \\u or \\U escape");
                out += "\\x{";
                out.append(source.substr(i + 2, digits));
                out += '}';
                i = end;
            } else if (e == 's') {
                if (in_class) {
                    out += kWhiteSpaceItems;
                } else {
                    out += '[';
                    out += kWhiteSpaceItems;
                    out += ']';
                }
                i += 2;
            } else if (e == 'd') {
                out += "\\p{Nd}";
                i += 2;
            } else if (e == 'b' && !in_class) {
                out += word_boundary();
                i += 2;
            } else if ((e == 'w' || e == 'W' || e == 'S' || e == 'D' || e == 'B' || e == 'b')) {
                // Not used by the fixed patterns; refuse rather than guess.
                throw std::logic_error("unsupported escape in pre-tokenizer pattern");
            } else {
                out += c;
                out += e;
                i += 2;
            }
            continue;
        }
        if (!in_class && c == '[') {
            in_class = true;
            out += c;
            ++i;
            if (i < source.size() && source[i] == '^') out += source[i++];
            // A ']' right after the opener is a literal.
            if (i < source.size() && source[i] == ']') out += source[i++];
            continue;
        }
        if (in_class && c == ']') in_class = false;
        out += c;
        ++i;
    }
    return out;
}

// ---- compiled patterns ---------------------------------------------------------------------

namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* p) const noexcept { pcre2_match_data_free(p); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* p) const noexcept { pcre2_match_context_free(p); }
};
struct JitStackDeleter {
    void operator()(pcre2_jit_stack* p) const noexcept { pcre2_jit_stack_free(p); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;
using MatchContextPtr = std::unique_ptr<pcre2_match_context, MatchContextDeleter>;
using JitStackPtr = std::unique_ptr<pcre2_jit_stack, JitStackDeleter>;

// JIT stacks are reserved address space that is committed as it is used,
// so a generous per-thread limit costs nothing until a match needs it.
constexpr std::size_t kJitStackStart = 64 * 1024;
constexpr std::size_t kJitStackMax = 8 * 1024 * 1024;
constexpr std::size_t kJitStackRetryMax = 1024 * 1024 * 1024;
// Interpreter heap limit in KiB (4 GiB).
constexpr std::uint32_t kInterpreterHeapLimitKiB = 4u * 1024u * 1024u;

[[noreturn]] void engine_failure(const char* what, int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + reinterpret_cast<const char*>(buf));
}

MatchContextPtr new_match_context() {
    MatchContextPtr ctx(pcre2_match_context_create(nullptr));
    if (!ctx) throw std::bad_alloc();
    // A match must never stop early and be taken for "no match".
    pcre2_set_match_limit(ctx.get(), UINT32_MAX);
    pcre2_set_depth_limit(ctx.get(), UINT32_MAX);
    pcre2_set_heap_limit(ctx.get(), kInterpreterHeapLimitKiB);
    return ctx;
}

JitStackPtr new_jit_stack(std::size_t max_size) {
    JitStackPtr stack(pcre2_jit_stack_create(kJitStackStart, max_size, nullptr));
    if (!stack) throw std::bad_alloc();
    return stack;
}

// Per-thread matching scratch, shared by both patterns.
struct MatchScratch {
    MatchDataPtr data;
    MatchContextPtr context;
    JitStackPtr stack;

    MatchScratch() : data(pcre2_match_data_create(1, nullptr)), context(new_match_context()),
                     stack(new_jit_stack(kJitStackMax)) {
        if (!data) throw std::bad_alloc();
        pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }
};

MatchScratch& scratch() {
    thread_local MatchScratch s;
    return s;
}

}  // namespace

class PretokPattern {
public:
    // `without_email`, when given, is the same pattern without the e-mail
    // alternative (the full pattern only).
    explicit PretokPattern(std::string source, const std::string& without_email = {})
        : source_(std::move(source)) {
        code_ = compile(source_, jit_);
        if (!without_email.empty()) code_no_email_ = compile(without_email, jit_no_email_);
    }
    PretokPattern(const PretokPattern&) = delete;
    PretokPattern& operator=(const PretokPattern&) = delete;
    ~PretokPattern() {
        pcre2_code_free(code_);
        pcre2_code_free(code_no_email_);
    }

    const std::string& source() const noexcept { return source_; }
    bool uses_jit() const noexcept { return jit_; }
    bool has_email_alternative() const noexcept { return code_no_email_ != nullptr; }

    // The leftmost-first match starting at or after `start`; false when none.
    // `skip_email` matches with the form without the e-mail alternative.
    bool next_match(std::string_view text, std::size_t start, ByteRange& out, bool skip_email = false) const {
        const bool alt = skip_email && code_no_email_ != nullptr;
        pcre2_code* code = alt ? code_no_email_ : code_;
        const bool jit = alt ? jit_no_email_ : jit_;
        MatchScratch& s = scratch();
        auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        int rc = PCRE2_ERROR_NOMATCH;
        bool done = false;
        if (jit) {
            rc = pcre2_jit_match(code, subject, text.size(), start, 0, s.data.get(), s.context.get());
            if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
                // Deep backtracking on a long input: retry once with a much
                // larger stack that is released right afterwards. Should that
                // address space be refused, the interpreter below takes over.
                JitStackPtr stack(pcre2_jit_stack_create(kJitStackStart, kJitStackRetryMax, nullptr));
                if (stack) {
                    MatchContextPtr big = new_match_context();
                    pcre2_jit_stack_assign(big.get(), nullptr, stack.get());
                    rc = pcre2_jit_match(code, subject, text.size(), start, 0, s.data.get(), big.get());
                }
            }
            done = rc >= 0 || rc == PCRE2_ERROR_NOMATCH;
        }
        if (!done) {
            rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, s.data.get(),
                             s.context.get());
        }
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) engine_failure("pre-tokenizer match failed", rc);
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data.get());
        out = ByteRange(ov[0], ov[1]);
        return true;
    }

private:
    static pcre2_code* compile(const std::string& source, bool& jit) {
        std::string engine = engine_pattern_text(source);
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine.data()), engine.size(),
                                             PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
        if (compiled == nullptr) engine_failure("pre-tokenizer pattern does not compile", code);
        // Without JIT (not built in, or executable memory refused) every
        // match runs on the interpreter; results are the same.
        jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
        return compiled;
    }

    std::string source_;
    pcre2_code* code_ = nullptr;
    pcre2_code* code_no_email_ = nullptr;
    bool jit_ = false;
    bool jit_no_email_ = false;
};

// Function-local statics: built on first use, thread-safe, never freed.
const PretokPattern& get_pretok_regex() {
    static const PretokPattern* pattern = new PretokPattern(build_simple_source());
    return *pattern;
}

const PretokPattern& get_full_pretok_regex() {
    static const PretokPattern* pattern = new PretokPattern(build_full_source(), build_full_source(false));
    return *pattern;
}

const std::string& pretok_regex_source() { return get_pretok_regex().source(); }
const std::string& full_pretok_regex_source() { return get_full_pretok_regex().source(); }

bool pattern_uses_jit(const PretokPattern& pattern) { return pattern.uses_jit(); }

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool email_local_char(unsigned char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-'; }
bool email_domain_char(unsigned char c) { return ascii_alnum(c) || c == '-'; }

// Whether the e-mail alternative "[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+"
// can match at `pos`. '@' is not a local-part character, so the local part
// is always the whole run of such characters from `pos`, and the outcome is
// the same for every start inside one run. The engine would rescan the run
// from each start (quadratic on a megabyte of "a.a.a."); here each run is
// scanned once and its outcome kept in `run_end` / `run_ok`.
bool email_may_match(std::string_view text, std::size_t pos, std::size_t& run_end, bool& run_ok) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (!email_local_char(at(pos))) return false;
    if (pos < run_end) return run_ok;
    std::size_t q = pos;
    while (q < text.size() && email_local_char(at(q))) ++q;
    run_end = q;
    run_ok = false;
    if (q < text.size() && at(q) == '@') {
        std::size_t r = q + 1;
        while (r < text.size() && email_domain_char(at(r))) ++r;
        run_ok = r > q + 1 && r + 1 < text.size() && at(r) == '.' &&
                 (email_domain_char(at(r + 1)) || at(r + 1) == '.');
    }
    return run_ok;
}

}  // namespace

// The full pattern runs on the hand-written scanner (the same matches, see
// pretok_scanner.hpp); the engine stays the reference for both patterns.
void find_all(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out) {
    if (&pattern == &get_full_pretok_regex()) {
        scan_full_pattern(text, out);
        return;
    }
    find_all_with_engine(pattern, text, out);
}

void find_all_with_engine(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out) {
    out.clear();
    std::size_t pos = 0;
    ByteRange m;
    std::size_t run_end = 0;
    bool run_ok = false;
    auto skip_email = [&] {
        return pattern.has_email_alternative() && !email_may_match(text, pos, run_end, run_ok);
    };
    while (pos < text.size() && pattern.next_match(text, pos, m, skip_email())) {
        if (m.second > m.first) {
            out.push_back(m);
            pos = m.second;
        } else {
            // No alternative of the fixed patterns matches empty; should one
            // ever do, step over one character instead of looping.
            if (m.first >= text.size()) break;
            pos = m.first + utf8_seq_len(static_cast<unsigned char>(text[m.first]));
        }
    }
}

// ---- grapheme snapping -----------------------------------------------------------------

namespace {

bool ascii64(const unsigned char* p) noexcept {
    std::uint64_t acc = 0;
    for (int k = 0; k < 8; ++k) {
        std::uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        acc |= w;
    }
    return (acc & 0x8080808080808080ULL) == 0;
}

// Per-thread scratch is kept between texts to save allocations, but not
// the room a very long text needed: that would stay with the thread.
constexpr std::size_t kScratchKeepBytes = std::size_t{1} << 20;

template <typename Vector>
void release_if_large(Vector& v) noexcept {
    if (v.capacity() * sizeof(typename Vector::value_type) > kScratchKeepBytes) Vector().swap(v);
}

bool crlf_split(std::string_view text, std::size_t p) noexcept {
    return p > 0 && p < text.size() && text[p - 1] == '\r' && text[p] == '\n';
}

// Grapheme cluster starts plus the text length, as a bitmap over byte offsets.
class BoundarySet {
public:
    void build(std::string_view text, std::vector<std::size_t>& starts) {
        n_ = text.size();
        bits_.assign(n_ / 64 + 1, 0);
        grapheme_starts(text, starts);
        for (std::size_t p : starts) set(p);
        set(n_);
    }
    bool contains(std::size_t p) const noexcept { return p <= n_ && ((bits_[p >> 6] >> (p & 63)) & 1u); }
    void release_if_large() noexcept { quillstem::release_if_large(bits_); }

private:
    void set(std::size_t p) noexcept { bits_[p >> 6] |= std::uint64_t{1} << (p & 63); }
    std::vector<std::uint64_t> bits_;
    std::size_t n_ = 0;
};

void snap_full(std::string_view text, const std::vector<ByteRange>& matches, std::vector<ByteRange>& pieces) {
    thread_local std::vector<std::size_t> starts;
    thread_local BoundarySet boundary;
    boundary.build(text, starts);
    const std::size_t n = text.size();

    auto snap = [&](std::size_t& e) {
        while (e < n && !boundary.contains(e)) e += utf8_seq_len(static_cast<unsigned char>(text[e]));
    };
    std::size_t v = 0;
    auto absorb = [&](std::size_t& e) {
        while (v < matches.size() && matches[v].first < e) {
            if (matches[v].second > e) {
                e = matches[v].second;
                snap(e);
            }
            ++v;
        }
    };

    pieces.clear();
    while (v < matches.size()) {
        auto [s, e] = matches[v];
        ++v;
        if (boundary.contains(s) || pieces.empty()) {
            snap(e);
            absorb(e);
            if (pieces.empty() && s < e && v < matches.size()) {
                std::size_t p = s;
                if (is_mark(decode_at(text, p))) {
                    // A text that opens with a combining mark: the mark's
                    // cluster stands alone, so take the next match with it.
                    e = std::max(e, matches[v].second);
                    snap(e);
                    ++v;
                    absorb(e);
                }
            }
            pieces.emplace_back(s, e);
        } else {
            std::size_t& last = pieces.back().second;
            last = std::max(last, e);
            snap(last);
            absorb(last);
        }
    }
    release_if_large(starts);
    boundary.release_if_large();
}

}  // namespace

bool needs_grapheme_snapping(std::string_view text) noexcept {
    static const BmpBits<may_extend_cluster> extenders;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 64 && ascii64(p + i)) {
            i += 64;
            continue;
        }
        const std::size_t block_end = std::min(n, i + 64);
        while (i < block_end) {
            if (std::endian::native == std::endian::little && block_end - i >= 8) {
                // Eight bytes at a time: skip them if all are ASCII, else go
                // straight to the first byte with its top bit set.
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                const std::uint64_t high = w & 0x8080808080808080ULL;
                if (high == 0) {
                    i += 8;
                    continue;
                }
                i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
            } else if (p[i] < 0x80) {
                ++i;
                continue;
            }
            // The metaspace, in every gap of normalized text, never extends a cluster.
            if (p[i] == 0xE2 && n - i >= 3 && p[i + 1] == 0x96 && p[i + 2] == 0x81) {
                i += 3;
                continue;
            }
            const char32_t c = decode_at(text, i);
            if (c < 0x10000 ? extenders.test(c) : may_extend_cluster(c)) return true;
        }
    }
    return false;
}

void snapped_pretoken_ranges(std::string_view text, const PretokPattern& pattern, std::vector<ByteRange>& out) {
    bool full;
    if (&pattern == &get_full_pretok_regex()) {
        full = scan_full_pattern(text, out);  // the scanner runs the pre-filter on its way
    } else {
        find_all_with_engine(pattern, text, out);
        full = !out.empty() && needs_grapheme_snapping(text);
    }
    if (out.empty()) return;
    if (!full && text.find("\r\n") != std::string_view::npos) {
        // CR LF is one cluster even in ASCII text.
        for (const ByteRange& m : out) {
            if (crlf_split(text, m.first) || crlf_split(text, m.second)) {
                full = true;
                break;
            }
        }
    }
    if (!full) return;
    thread_local std::vector<ByteRange> matches;
    matches.swap(out);
    snap_full(text, matches, out);
    release_if_large(matches);
}

std::vector<std::string> snapped_pretokens(std::string_view text, const PretokPattern& pattern) {
    std::vector<ByteRange> ranges;
    snapped_pretoken_ranges(text, pattern, ranges);
    std::vector<std::string> out;
    out.reserve(ranges.size());
    for (auto [s, e] : ranges) out.emplace_back(text.substr(s, e - s));
    return out;
}

// ---- security gate and fused encoders ------------------------------------------------------

namespace {

// The gate's two tests, given the text's NFKC form (the text itself when it is in NFKC).
Status gate_on_form(std::string_view text, std::string_view nfkc_form) {
    if (text.find("\uE000") != std::string_view::npos || text.find("\uE001") != std::string_view::npos)
        return fail("text contains private-use metaspace escape characters; use the Python pipeline");
    // Compatibility forms (full-width < and |, ...) become "<|" under NFKC.
    if (nfkc_form.find("<|") != std::string_view::npos)
        return fail("text contains control-token syntax after NFKC; use the Python pipeline");
    return {};
}

// The text's NFKC form: the text itself, or `buffer` holding the form.
std::string_view nfkc_form(std::string_view text, std::string& buffer) {
    return !is_ascii(text) && nfkc_if_changed(text, buffer) ? std::string_view(buffer) : text;
}

}  // namespace

Status native_security_gate(std::string_view text) {
    std::string buffer;
    return gate_on_form(text, nfkc_form(text, buffer));
}

namespace {

// Gate, normalize and cut one text; calls `emit` with each decoded segment
// list. The gate needs the text's NFKC form, and NFKC is normalization's
// first step, so normalization goes on from that form instead of taking it
// again.
template <typename Emit>
Status run_native(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback,
                  const NormalizeOptions& options, Emit&& emit) {
    ScratchUse scratch;
    const std::string_view form = nfkc_form(text, scratch->nfkc);
    if (Status gate = gate_on_form(text, form); !gate) return gate;
    NormalizeOptions rest = options;
    if (options.normalize_unicode) rest.normalize_unicode = false;
    if (Status st = normalize_into(options.normalize_unicode ? form : text, rest, scratch->normalized); !st) return st;
    const std::string_view normalized = scratch->normalized;
    std::vector<ByteRange>& pieces = scratch->words;
    snapped_pretoken_ranges(normalized, get_full_pretok_regex(), pieces);
    return for_each_cached_word(
        normalized, pieces, trie, byte_fallback, [&](const CachedWord& word) { return emit(word, pieces.size()); },
        [](std::string_view, CoreError&& e) -> Status { return std::unexpected(std::move(e)); });
}

}  // namespace

Result<std::vector<std::string>> encode_text_native_inner(std::string_view text, const FastPrefixTrie& trie,
                                                          bool byte_fallback, const NormalizeOptions& options) {
    std::vector<std::string> out;
    Status st = run_native(text, trie, byte_fallback, options, [&](const CachedWord& word, std::size_t pieces) {
        if (out.empty()) out.reserve(pieces * 2);
        word.append_tokens(out);
        return Status{};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

Result<std::vector<std::uint32_t>> encode_text_native_ids_inner(std::string_view text,
                                                                const FastPrefixTrie& trie, bool byte_fallback,
                                                                const NormalizeOptions& options) {
    std::vector<std::uint32_t> out;
    Status st = run_native(text, trie, byte_fallback, options, [&](const CachedWord& word, std::size_t pieces) {
        if (!word.has_all_ids())
            return Status(fail("fast_encode_text_native_ids: decoded token " +
                               quote_token(word.token(word.first_without_id())) + " has no integer ID"));
        if (out.empty()) out.reserve(pieces * 2);
        word.append_ids(out);
        return Status{};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
}

namespace {

bool is_batch_space(char32_t c) noexcept {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string batch_normalize(std::string_view text, char32_t space_char) {
    std::string nf = nfkc(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::string space;
    append_utf8(space, space_char);
    const auto* p = reinterpret_cast<const unsigned char*>(nf.data());
    for (std::size_t i = 0; i < nf.size();) {
        if (p[i] < 0x80) {
            if (p[i] == ' ')
                out += space;
            else
                out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t c = decode_at(nf, i);
        if (is_batch_space(c))
            out += space;
        else
            out.append(nf, start, i - start);
    }
    return out;
}

Result<std::vector<std::uint32_t>> encode_text_batch_one(std::string_view text, std::size_t index,
                                                         const FastPrefixTrie& trie, bool byte_fallback,
                                                         char32_t space_char) {
    const std::string normalized = batch_normalize(text, space_char);
    std::vector<ByteRange> pieces;
    snapped_pretoken_ranges(normalized, get_pretok_regex(), pieces);
    std::vector<std::uint32_t> ids;
    ids.reserve(pieces.size() * 2);
    Status st = for_each_cached_word(
        normalized, pieces, trie, byte_fallback,
        [&](const CachedWord& word) -> Status {
            if (!word.has_all_ids())
                return fail("fast_encode_text_batch: decoded token " +
                            quote_token(word.token(word.first_without_id())) + " has no integer ID");
            word.append_ids(ids);
            return {};
        },
        [&](std::string_view chunk, CoreError&& e) -> Status {
            return fail("fast_encode_text_batch: Viterbi decode failed for input #" + std::to_string(index) +
                        " (chunk " + quote_token(chunk) + "): " + e.message);
        });
    if (!st) return std::unexpected(std::move(st.error()));
    return ids;
}

}  // namespace quillstem
