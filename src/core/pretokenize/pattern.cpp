// The fixed patterns: their text (read from patterns.txt), its translation for PCRE2, the compiled forms and
// find-all.
#include "pretokenize/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "pretokenize/ascii_alternatives.hpp"
#include "pretokenize/patterns_file.hpp"  // generated from patterns.txt: kPatternsFile
#include "pretokenize/scanner.hpp"
#include "text/utf8.hpp"

namespace quillstem {

// ---- pattern texts -------------------------------------------------------------------------

namespace {

struct Sources {
    std::string simple;
    std::string full;
    std::string full_without_email;  // the full pattern without the e-mail alternative
};

// Reads the lines of patterns.txt (its format is described at its top).
Sources parse_patterns_file(std::string_view file) {
    Sources s;
    std::vector<std::string> alternatives;
    bool have_simple = false;
    while (!file.empty()) {
        const std::size_t eol = file.find('\n');
        std::string_view line = file.substr(0, eol);
        file = eol == std::string_view::npos ? std::string_view() : file.substr(eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.starts_with("simple: ")) {
            s.simple = line.substr(8);
            have_simple = true;
        } else if (line.starts_with("full: ")) {
            alternatives.emplace_back(line.substr(6));
        } else if (line.starts_with("full+: ") && !alternatives.empty()) {
            alternatives.back() += line.substr(7);
        } else {
            throw std::logic_error("patterns.txt: a line that is neither a comment nor a pattern");
        }
    }
    bool have_email = false;
    auto join = [&](bool with_email) {
        std::string out;
        for (const std::string& alt : alternatives) {
            if (alt == kEmailAlternative) {
                have_email = true;
                if (!with_email) continue;
            }
            if (!out.empty()) out += '|';
            out += "(?:";
            out += alt;
            out += ')';
        }
        return out;
    };
    s.full = join(true);
    s.full_without_email = join(false);
    // The engine's find-all skips the e-mail alternative where EmailMatcher says it fails, so the full pattern
    // must hold exactly the matcher's alternative.
    if (!have_simple || !have_email)
        throw std::logic_error("patterns.txt: the simple pattern or the e-mail alternative is missing");
    return s;
}

const Sources& sources() {
    static const Sources* s = new Sources(parse_patterns_file(kPatternsFile));  // never freed
    return *s;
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

const std::string& pattern_source(PatternKind kind) {
    return kind == PatternKind::kFull ? sources().full : sources().simple;
}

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

    MatchScratch()
        : data(pcre2_match_data_create(1, nullptr)), context(new_match_context()), stack(new_jit_stack(kJitStackMax)) {
        if (!data) throw std::bad_alloc();
        pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
    }
};

MatchScratch& scratch() {
    thread_local MatchScratch s;
    return s;
}

[[nodiscard]] pcre2_code* compile(const std::string& source, bool& jit) {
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

}  // namespace

struct PretokPattern::Compiled {
    pcre2_code* code = nullptr;
    pcre2_code* code_no_email = nullptr;  // the full pattern only
    bool jit = false;
    bool jit_no_email = false;
    ~Compiled() {
        pcre2_code_free(code);
        pcre2_code_free(code_no_email);
    }
};

PretokPattern::PretokPattern(PatternKind kind) noexcept : kind_(kind) {}
PretokPattern::~PretokPattern() = default;

const PretokPattern::Compiled& PretokPattern::compiled() const {
    std::call_once(once_, [this] {
        auto c = std::make_unique<Compiled>();
        c->code = compile(source(), c->jit);
        if (kind_ == PatternKind::kFull) c->code_no_email = compile(sources().full_without_email, c->jit_no_email);
        compiled_ = std::move(c);
    });
    return *compiled_;
}

bool PretokPattern::uses_jit() const { return compiled().jit; }

bool PretokPattern::next_match(std::string_view text, std::size_t start, ByteRange& out, bool skip_email) const {
    const Compiled& c = compiled();
    const bool alt = skip_email && c.code_no_email != nullptr;
    pcre2_code* code = alt ? c.code_no_email : c.code;
    const bool jit = alt ? c.jit_no_email : c.jit;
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

// Function-local statics: built on first use, thread-safe, never freed.
const PretokPattern& compiled_pattern(PatternKind kind) {
    static const PretokPattern* simple = new PretokPattern(PatternKind::kSimple);
    static const PretokPattern* full = new PretokPattern(PatternKind::kFull);
    return kind == PatternKind::kFull ? *full : *simple;
}

// ---- find-all ------------------------------------------------------------------------------

void find_all(PatternKind kind, std::string_view text, std::vector<ByteRange>& out) {
    if (kind == PatternKind::kFull) {
        scan_full_pattern(text, out);
        return;
    }
    find_all_with_engine(compiled_pattern(kind), text, out);
}

void find_all_with_engine(const PretokPattern& pattern, std::string_view text, std::vector<ByteRange>& out) {
    out.clear();
    std::size_t pos = 0;
    ByteRange m;
    // The e-mail alternative is skipped where the matcher says it fails: the engine would otherwise rescan
    // a long run of e-mail characters from every start inside it.
    EmailMatcher email(text);
    const bool full = pattern.kind() == PatternKind::kFull;
    auto skip_email = [&] { return full && email.match_end(pos) == 0; };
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

}  // namespace quillstem
