/*
 * Builds, copies and reads back CachedWord records. make checks a decoder span list against its
 * word and feeds it to a Builder, which lays out header, ids, word bytes and packed steps in one
 * zeroed allocation at offsets from steps_offset and cell_offset; finish hands that record to a
 * SharedSegments. copy_in clones a record into a thread's WordPool with a stamp and a StampCell
 * pointer placed after the steps, and stale compares the two. release frees a shared record when
 * its last reference goes, while destroy_in frees copies. token, append_tokens and spans rebuild
 * token texts and character offsets from the stored word and steps.
 */
#include "cache/cached_word.hpp"

#include <limits>
#include <new>
#include <stdexcept>

#include "cache/record_blocks.hpp"
#include "cache/word_pool.hpp"
#include "model/byte_token.hpp"

namespace quillstem {

namespace {

// A lead byte is an ASCII byte or the first byte of a UTF-8 sequence; continuation bytes have the
// form 10xxxxxx.
bool is_lead(unsigned char b) noexcept { return (b & 0xC0) != 0x80; }

// Counts the characters in s as its lead bytes, so a 2-byte character followed by an ASCII one
// gives 2.
std::size_t lead_bytes(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s) n += is_lead(c);
    return n;
}

bool is_byte_token_of(std::string_view token, unsigned char b) noexcept { return byte_of_token(token) == b; }

[[noreturn]] void mismatch() { throw std::logic_error("segment does not match the word it was decoded from"); }

}  // namespace

SharedSegments CachedWord::make(bool byte_fallback, std::string_view word, const std::vector<ViterbiSpan>& spans) {
    Builder out(byte_fallback, word, spans.size());
    const auto* text = reinterpret_cast<const unsigned char*>(word.data());
    std::size_t pos = 0;    // bytes of the word the segments so far cover
    std::size_t chars = 0;  // characters begun in word[0, pos)
    for (const ViterbiSpan& s : spans) {
        // A one-character span whose token is the byte token for the word's next byte is read as
        // byte fallback; any other span must be a vocabulary token that matches the word's text.
        if (s.end == s.start + 1 && pos < word.size() && is_byte_token_of(s.token, text[pos])) {
            // A byte token: one of the bytes of the character at s.start.
            const bool lead = is_lead(text[pos]);
            // Every byte of a character carries the character's index: a lead byte starts
            // character chars, and a continuation byte belongs to chars - 1, which its lead
            // already counted. For a 2-byte character at index 3, both byte spans must start at 3.
            if (s.start != (lead ? chars : chars - 1)) mismatch();
            chars += lead;
            pos += 1;
            out.add_byte(s.token_id);
            continue;
        }
        const std::size_t len = s.token.size();
        // A vocabulary token must be non-empty, fit in the bytes that remain, equal the word at
        // pos, start on a lead byte, and end at the word's end or before a lead byte, so it never
        // splits a character.
        if (len == 0 || len > word.size() - pos || word.compare(pos, len, s.token) != 0 || !is_lead(text[pos]) ||
            (pos + len < word.size() && !is_lead(text[pos + len])) || s.start != chars)
            mismatch();
        chars += lead_bytes(s.token);
        // Its end must equal its start plus the number of characters it holds.
        if (s.end != chars) mismatch();
        pos += len;
        out.add_token(len, s.token_id);
    }
    return out.finish();
}

CachedWord::Builder::Builder(bool byte_fallback, std::string_view word, std::size_t count) {
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Count and size are stored in 32-bit fields, so larger values are refused before any
    // allocation.
    if (count > kMax || word.size() > kMax) throw std::length_error("word too long for a segment record");
    const std::size_t bytes = cell_offset(count, word.size());  // a shared record has no cell
    void* raw = allocate_record(bytes);
    // Zeroed, padding too, so that records compare with one memcmp.
    std::memset(raw, 0, bytes);
    w_ = new (raw)
        CachedWord(byte_fallback, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(word.size()), 0, false);
    // The word's bytes go after the count id slots; add fills the ids and steps.
    if (!word.empty()) std::memcpy(reinterpret_cast<std::uint32_t*>(w_ + 1) + count, word.data(), word.size());
    steps_ = static_cast<char*>(raw) + steps_offset(count, word.size());
}

CachedWord::Builder::~Builder() {
    // A Builder dropped before finish, for example when make throws on a mismatch, releases the
    // half-built record.
    if (w_ != nullptr) w_->release();
}

// pos_ is the running end in bytes; each segment stores its id (0 when it has none) and a step
// that packs that end with the byte-token and no-id flags.
void CachedWord::Builder::add(std::size_t bytes, bool byte, std::optional<std::uint32_t> id) noexcept {
    pos_ += bytes;
    reinterpret_cast<std::uint32_t*>(w_ + 1)[i_] = id.value_or(0);
    // first_without_id_ starts at count_, so only the first segment without an id sets it.
    if (!id && w_->first_without_id_ == w_->count_) w_->first_without_id_ = static_cast<std::uint32_t>(i_);
    if (narrow(w_->word_size_)) {
        // The narrow form keeps the end in the low 14 bits and the flags in the top two: end 5 as
        // a byte token without an id gives 0xC005.
        const auto step = static_cast<std::uint16_t>(pos_ | (byte ? kNarrowByte : 0) | (id ? 0 : kNarrowNoId));
        std::memcpy(steps_ + 2 * i_, &step, 2);
    } else {
        const std::uint64_t step = pos_ | (byte ? kByte : 0) | (id ? 0 : kNoId);
        std::memcpy(steps_ + 8 * i_, &step, 8);
    }
    ++i_;
}

SharedSegments CachedWord::Builder::finish() {
    // Segments that do not cover the word exactly would rebuild texts from
    // outside it.
    if (i_ != w_->count_ || (i_ != 0 && pos_ != w_->word_size_)) mismatch();
    // The reference passes to the SharedSegments; nulling w_ stops the destructor from releasing
    // it.
    return SharedSegments(std::exchange(w_, nullptr));
}

CachedWord* CachedWord::copy_in(WordPool& pool, const CachedWord& from, std::uint64_t stamp, const StampCell* cell) {
    const std::size_t at = cell_offset(from.count_, from.word_size_);
    void* raw = pool.allocate(copy_bytes(from.count_, from.word_size_));
    auto* w = new (raw) CachedWord(from.byte_fallback_, from.count_, from.word_size_, stamp, true);
    w->first_without_id_ = from.first_without_id_;
    // Ids, word and steps lie in one contiguous run from the header up to cell_offset, so a single
    // copy moves them; the header is rebuilt with the stamp and has_cell set.
    std::memcpy(static_cast<void*>(w + 1), &from + 1, at - sizeof(CachedWord));  // ids, word, steps
    // The cell pointer goes into the extra slot that copy_bytes reserves after cell_offset.
    std::memcpy(static_cast<char*>(raw) + at, &cell, sizeof cell);
    return w;
}

void CachedWord::destroy_in(WordPool& pool, CachedWord* w) noexcept {
    if (w == nullptr) return;
    // The size is read before the destructor runs, since it comes from the header.
    const std::size_t bytes = copy_bytes(w->count_, w->word_size_);
    w->~CachedWord();
    pool.deallocate(w, bytes);
}

void CachedWord::release() const noexcept {
    // fetch_sub returns the count before the decrement, so only the holder that drops it from 1
    // frees the record, and acq_rel orders other holders' reads before the free.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    const std::size_t bytes = cell_offset(count_, word_size_);  // as the Builder allocated it
    this->~CachedWord();
    free_record(const_cast<CachedWord*>(this), bytes);
}

bool CachedWord::stale() const noexcept {
    const StampCell* c = cell();
    // A shared record has no cell and is never stale; a copy becomes stale once its cell's value
    // differs from the stamp it was copied with.
    return c != nullptr && c->value.load(std::memory_order_relaxed) != stamp_;
}

bool CachedWord::same_segments(const CachedWord& other) const noexcept {
    if (count_ != other.count_ || word_size_ != other.word_size_ || byte_fallback_ != other.byte_fallback_)
        return false;
    // Ids, word and steps; ids of segments without one are 0 in both.
    const std::size_t ids_and_word = count_ * sizeof(std::uint32_t) + word_size_;
    const std::size_t steps = count_ * (narrow(word_size_) ? 2 : 8);
    const std::size_t off = steps_offset(count_, word_size_);
    // Two compares skip the header, where stamp and reference count may differ, and skip the
    // padding between the word and the steps.
    return std::memcmp(this + 1, &other + 1, ids_and_word) == 0 && std::memcmp(at(off), other.at(off), steps) == 0;
}

std::string CachedWord::token(std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : byte_end(i - 1);
    const std::size_t end = byte_end(i);
    // A byte token's text is rebuilt from its single byte, the last one before its end.
    if (is_byte_token(i)) return byte_token(static_cast<unsigned char>(word()[end - 1]));
    return std::string(word().substr(start, end - start));
}

void CachedWord::append_tokens(std::vector<std::string>& out) const {
    for_each_token([&](std::size_t, std::string_view text) { out.emplace_back(text); });
}

std::vector<ViterbiSpan> CachedWord::spans() const {
    std::vector<ViterbiSpan> out(count_);
    const std::string_view w = word();
    std::size_t start = 0;
    std::size_t chars = 0;  // characters begun in w[0, start)
    for (std::size_t i = 0; i < count_; ++i) {
        const std::uint64_t s = step(i);
        const std::size_t end = s & kEndMask;
        ViterbiSpan& span = out[i];
        if (s & kByte) {
            const auto b = static_cast<unsigned char>(w[start]);
            const bool lead = is_lead(b);
            span.token.resize(kByteTokenSize);
            write_byte_token(b, span.token.data());
            // These offsets mirror make's rule: a continuation byte belongs to the character
            // counted before it.
            span.start = lead ? chars : chars - 1;
            span.end = span.start + 1;
            chars += lead;
        } else {
            span.token.assign(w.substr(start, end - start));
            span.start = chars;
            chars += lead_bytes(span.token);
            span.end = chars;
        }
        // token_id is left unset for a step flagged as having no id.
        if (!(s & kNoId)) span.token_id = ids()[i];
        start = end;
    }
    return out;
}

}  // namespace quillstem
