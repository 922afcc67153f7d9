// read_sentencepiece_model on arbitrary bytes. A refusal must name a byte
// offset within the input, its end included (or be the unigram-only
// refusal); a success must hold only valid UTF-8 strings, no more string
// bytes and pieces than the input can encode, types in range, and must read
// back the same from the model written out again by the small
// protocol-buffer writer below.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_util.hpp"
#include "vocab/sentencepiece_model.hpp"

namespace {

using namespace quillstem::vocab;

// Writes v as a protocol-buffer varint: seven bits per byte, lowest group first, high bit set
// while more groups follow. The do-while still emits one byte for zero, and 300 becomes 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v != 0);
}
// A field key is the field number shifted left three bits, ORed with the wire type. Wire type 0 is
// a varint, 2 is length-delimited and 5 is four fixed bytes, so field 1 with wire type 2 gives the
// key byte 0x0A.
void put_tag(std::string& out, std::uint32_t number, int wire) { put_varint(out, (std::uint64_t{number} << 3) | wire); }
// A negative value is cast to its 64-bit two's-complement pattern, so -1 takes the full ten varint
// bytes.
void put_int(std::string& out, std::uint32_t number, std::int64_t v) {
    put_tag(out, number, 0);
    put_varint(out, static_cast<std::uint64_t>(v));
}
void put_bytes(std::string& out, std::uint32_t number, std::string_view b) {
    put_tag(out, number, 2);
    put_varint(out, b.size());
    out.append(b);
}
// The float's bits are written lowest byte first through shifts, so the output is little-endian
// whatever the host's byte order.
void put_float(std::string& out, std::uint32_t number, float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_tag(out, number, 5);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

// Every field is written, even an empty string or a false flag, so the reader sees each value
// explicitly.
std::string write_spec(const SentencePieceNormalizerSpec& n) {
    std::string s;
    put_bytes(s, 1, n.name);
    put_bytes(s, 2, n.precompiled_charsmap);
    put_int(s, 3, n.add_dummy_prefix);
    put_int(s, 4, n.remove_extra_whitespaces);
    put_int(s, 5, n.escape_whitespaces);
    put_bytes(s, 6, n.normalization_rule_tsv);
    return s;
}

// Each piece becomes a nested message under field 1 and the trainer one under field 2. The
// normalizer goes under 3 and the denormalizer under 5, and only when present. The trainer fields
// written are the ones same compares, in ascending field number.
std::string write_model(const SentencePieceModel& m) {
    std::string out;
    for (const auto& p : m.pieces) {
        std::string s;
        put_bytes(s, 1, p.piece);
        put_float(s, 2, p.score);
        put_int(s, 3, static_cast<int>(p.type));
        put_bytes(out, 1, s);
    }
    const auto& t = m.trainer;
    std::string s;
    put_int(s, 3, static_cast<int>(t.model_type));
    put_int(s, 4, t.vocab_size);
    put_int(s, 20, t.max_sentencepiece_length);
    put_int(s, 21, t.split_by_unicode_script);
    put_int(s, 22, t.split_by_whitespace);
    put_int(s, 23, t.split_by_number);
    put_int(s, 24, t.treat_whitespace_as_suffix);
    put_int(s, 25, t.split_digits);
    put_int(s, 26, t.allow_whitespace_only_pieces);
    for (const auto& c : t.control_symbols) put_bytes(s, 30, c);
    for (const auto& u : t.user_defined_symbols) put_bytes(s, 31, u);
    put_int(s, 35, t.byte_fallback);
    put_int(s, 40, t.unk_id);
    put_int(s, 41, t.bos_id);
    put_int(s, 42, t.eos_id);
    put_int(s, 43, t.pad_id);
    put_bytes(s, 44, t.unk_surface);
    put_bytes(s, 45, t.unk_piece);
    put_bytes(s, 46, t.bos_piece);
    put_bytes(s, 47, t.eos_piece);
    put_bytes(s, 48, t.pad_piece);
    put_bytes(out, 2, s);
    // The present flag is not written itself; a spec shows as present to the reader only through
    // its field appearing at all.
    if (m.normalizer.present) put_bytes(out, 3, write_spec(m.normalizer));
    if (m.denormalizer.present) put_bytes(out, 5, write_spec(m.denormalizer));
    return out;
}

bool same_spec(const SentencePieceNormalizerSpec& a, const SentencePieceNormalizerSpec& b) {
    return a.present == b.present && a.name == b.name && a.precompiled_charsmap == b.precompiled_charsmap &&
           a.add_dummy_prefix == b.add_dummy_prefix && a.remove_extra_whitespaces == b.remove_extra_whitespaces &&
           a.escape_whitespaces == b.escape_whitespaces && a.normalization_rule_tsv == b.normalization_rule_tsv;
}

// Compares every field that write_model writes, piece by piece in order, so a reordered or dropped
// piece counts as a difference.
bool same(const SentencePieceModel& a, const SentencePieceModel& b) {
    if (a.pieces.size() != b.pieces.size()) return false;
    for (std::size_t i = 0; i < a.pieces.size(); ++i) {
        const auto &p = a.pieces[i], &q = b.pieces[i];
        // bitwise, so that NaN scores compare too
        if (p.piece != q.piece || p.type != q.type || std::memcmp(&p.score, &q.score, 4) != 0) return false;
    }
    const auto &s = a.trainer, &t = b.trainer;
    return s.model_type == t.model_type && s.vocab_size == t.vocab_size &&
           s.max_sentencepiece_length == t.max_sentencepiece_length &&
           s.split_by_unicode_script == t.split_by_unicode_script && s.split_by_number == t.split_by_number &&
           s.split_by_whitespace == t.split_by_whitespace &&
           s.treat_whitespace_as_suffix == t.treat_whitespace_as_suffix &&
           s.allow_whitespace_only_pieces == t.allow_whitespace_only_pieces && s.split_digits == t.split_digits &&
           s.byte_fallback == t.byte_fallback && s.control_symbols == t.control_symbols &&
           s.user_defined_symbols == t.user_defined_symbols && s.unk_id == t.unk_id && s.bos_id == t.bos_id &&
           s.eos_id == t.eos_id && s.pad_id == t.pad_id && s.unk_piece == t.unk_piece &&
           s.bos_piece == t.bos_piece && s.eos_piece == t.eos_piece && s.pad_piece == t.pad_piece &&
           s.unk_surface == t.unk_surface && same_spec(a.normalizer, b.normalizer) &&
           same_spec(a.denormalizer, b.denormalizer);
}

// Uses the fuzz helper's own strict decoder rather than the library's validator; an empty string
// passes.
bool utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = fuzz::valid_seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto m = read_sentencepiece_model(input);
    // The three unigram-only refusals are accepted as they are. Every other refusal must start
    // with "model: " and carry a byte offset.
    if (!m) {
        const std::string& msg = m.error().message;
        if (msg == "model is a BPE model; only unigram models are supported" ||
            msg == "model is a word model; only unigram models are supported" ||
            msg == "model is a char model; only unigram models are supported")
            return 0;
        const std::string marker = " at byte offset ";
        // rfind takes the last occurrence of the marker, so the offset read is the one that ends
        // the message.
        const auto at = msg.rfind(marker);
        FUZZ_CHECK(msg.rfind("model: ", 0) == 0 && at != std::string::npos, "unexpected message: %s", msg.c_str());
        // stoul reads the decimal digits after the marker and stops at the first non-digit.
        const unsigned long offset = std::stoul(msg.substr(at + marker.size()));
        // An offset equal to size is allowed: a refusal may point at the end of the input, as when
        // a field is cut short.
        FUZZ_CHECK(offset <= size, "offset %lu beyond %zu bytes: %s", offset, size, msg.c_str());
        return 0;
    }
    FUZZ_CHECK(m->trainer.model_type == SentencePieceModelType::unigram, "a non-unigram model was accepted");
    // Each piece needs at least a key byte and a length byte in the outer message, so an input of
    // 10 bytes yields at most 5 pieces.
    FUZZ_CHECK(m->pieces.size() <= size / 2, "%zu pieces from %zu bytes", m->pieces.size(), size);
    std::size_t owned = 0;
    for (const auto& p : m->pieces) {
        FUZZ_CHECK(utf8(p.piece), "a piece is not UTF-8");
        const int t = static_cast<int>(p.type);
        // Piece types must fall within 1 to 6.
        FUZZ_CHECK(t >= 1 && t <= 6, "piece type %d", t);
        owned += p.piece.size();
    }
    // The precompiled charsmaps are left out of the UTF-8 check because they are binary, but their
    // bytes are still counted below.
    for (const auto& s : {m->trainer.unk_piece, m->trainer.bos_piece, m->trainer.eos_piece, m->trainer.pad_piece,
                          m->trainer.unk_surface, m->normalizer.name, m->normalizer.normalization_rule_tsv,
                          m->denormalizer.name, m->denormalizer.normalization_rule_tsv})
        FUZZ_CHECK(utf8(s), "a string field is not UTF-8");
    owned += m->normalizer.precompiled_charsmap.size() + m->denormalizer.precompiled_charsmap.size();
    // Pieces and charsmaps together cannot hold more string bytes than the input has.
    FUZZ_CHECK(owned <= size, "%zu string bytes from %zu input bytes", owned, size);
    // Round trip: the accepted model is written out again, read back, and must compare equal field
    // by field.
    auto again = read_sentencepiece_model(write_model(*m));
    FUZZ_CHECK(again, "the model written out again is refused: %s", again.error().message.c_str());
    FUZZ_CHECK(same(*m, *again), "the model written out again reads differently");
    return 0;
}
