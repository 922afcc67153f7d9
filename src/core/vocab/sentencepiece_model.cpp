// The protocol-buffer wire format, as far as a ModelProto needs it: every
// field is a tag varint (number << 3 | wire type) followed by a varint (0),
// 8 bytes (1), a varint length and that many bytes (2) or 4 bytes (5).
// Offsets are absolute in the file so that errors can point at the byte.
#include "vocab/sentencepiece_model.hpp"

#include <cstring>
#include <utility>

#include "text/utf8.hpp"

namespace quillstem::vocab {
namespace {

// Wire-type numbers as they appear in the low three bits of a tag; 3 and 4 (groups) are refused by
// Reader::next.
enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

struct Field {
    std::uint64_t number = 0;
    std::uint8_t wire = 0;
    // Position of the field's first byte, reported in every error about the field.
    std::size_t offset = 0;   // of the tag
    std::uint64_t value = 0;  // varint, fixed32 or fixed64 payload
    // Set only for kBytes fields; absolute offsets into the whole input, so a nested Reader over
    // [begin, end) can be made directly.
    std::size_t begin = 0;    // length-delimited payload [begin, end)
    std::size_t end = 0;
};

const char* wire_name(std::uint8_t wire) {
    switch (wire) {
        case kVarint: return "varint";
        case kFixed64: return "fixed64";
        case kBytes: return "length-delimited";
        case kFixed32: return "fixed32";
        default: return "invalid";
    }
}

// "<name>: <what> at byte offset <offset>": every refusal of damage says where.
std::unexpected<CoreError> located(std::string_view name, std::size_t offset, const std::string& what) {
    return fail(std::string(name) + ": " + what + " at byte offset " + std::to_string(offset));
}

// Reads the fields of one message, data[begin, end), in order.
class Reader {
public:
    // pos_ starts at begin and never passes end_, so end_ - pos_ never underflows.
    Reader(std::string_view data, std::string_view name, std::size_t begin, std::size_t end)
        : data_(data), name_(name), pos_(begin), end_(end) {}

    bool done() const { return pos_ >= end_; }

    // Reads one tag and its payload, advancing pos_ past the field. A kBytes payload is not read,
    // only located, so unknown fields cost nothing beyond their tag and length.
    Result<Field> next() {
        Field f;
        f.offset = pos_;
        auto tag = varint("field tag");
        if (!tag) return std::unexpected(tag.error());
        f.number = *tag >> 3;
        f.wire = static_cast<std::uint8_t>(*tag & 7);
        // Protocol buffers allow field numbers 1 to 2^29 - 1; anything else is damage.
        if (f.number == 0 || f.number > 0x1FFFFFFF)
            return error(f.offset, "invalid field number " + std::to_string(f.number));
        switch (f.wire) {
            case kVarint: {
                auto v = varint("varint field");
                if (!v) return std::unexpected(v.error());
                f.value = *v;
                break;
            }
            case kFixed64:
            case kFixed32: {
                const std::size_t n = f.wire == kFixed64 ? 8 : 4;
                // Compared as a remaining count instead of pos_ + n, which cannot overflow.
                if (end_ - pos_ < n) return error(pos_, std::string("truncated ") + wire_name(f.wire) + " field");
                for (std::size_t i = 0; i < n; ++i)
                    f.value |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
                pos_ += n;
                break;
            }
            case kBytes: {
                // The error points at the length varint, not at the tag.
                const std::size_t at = pos_;
                auto len = varint("length");
                if (!len) return std::unexpected(len.error());
                // Checked before anything is allocated for it.
                if (*len > end_ - pos_)
                    return error(at, "declared length " + std::to_string(*len) + " exceeds the " +
                                         std::to_string(end_ - pos_) + " bytes that remain");
                f.begin = pos_;
                f.end = pos_ + static_cast<std::size_t>(*len);
                pos_ = f.end;
                break;
            }
            case 3:
            case 4: return error(f.offset, "groups are not supported (field " + std::to_string(f.number) + ")");
            default: return error(f.offset, "invalid wire type " + std::to_string(f.wire));
        }
        return f;
    }

    std::unexpected<CoreError> error(std::size_t offset, const std::string& what) const {
        return located(name_, offset, what);
    }

private:
    // Little-endian base-128: each byte gives seven bits, lowest first, and a clear top bit ends
    // the value. Errors point at the varint's first byte.
    Result<std::uint64_t> varint(const char* what) {
        const std::size_t at = pos_;
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (pos_ >= end_) return error(at, std::string("truncated ") + what);
            const auto b = static_cast<unsigned char>(data_[pos_++]);
            // At shift 63 only bit 63 remains, so the tenth byte may be only 0 or 1; anything else
            // (including a set continuation bit) overflows. The largest value, 2^64 - 1, is nine
            // 0xFF bytes followed by 0x01.
            if (shift == 63 && b > 1) return error(at, std::string("malformed ") + what + " (over 64 bits)");
            v |= std::uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;  // the tenth byte has ended the loop above or here
        }
    }

    std::string_view data_;
    std::string_view name_;
    std::size_t pos_;
    std::size_t end_;
};

// Typed reads into the destination: a known field of the wrong wire type is
// damage, not an unknown field. Each returns the error or nothing.
class Decoder {
public:
    Decoder(std::string_view data, std::string_view name) : data_(data), name_(name) {}

    Reader reader(std::size_t begin, std::size_t end) const { return Reader(data_, name_, begin, end); }

    // Success when the wire type matches; otherwise an error naming both wire types at the field's
    // offset.
    Status expect(const Field& f, std::uint8_t wire, const std::string& field) const {
        if (f.wire == wire) return {};
        return located(name_, f.offset,
                       field + " has wire type " + wire_name(f.wire) + ", expected " + wire_name(wire));
    }
    Status get(const Field& f, const std::string& field, std::int32_t& out) const {
        auto s = expect(f, kVarint, field);
        // Negative int32 values are written as sign-extended 64-bit varints; keeping the low 32
        // bits recovers them, e.g. -1 arrives as 2^64 - 1, whose low word 0xFFFFFFFF casts to -1.
        if (s) out = static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));  // low 32 bits, as protobuf
        return s;
    }
    Status get(const Field& f, const std::string& field, bool& out) const {
        auto s = expect(f, kVarint, field);
        if (s) out = f.value != 0;
        return s;
    }
    Status get(const Field& f, const std::string& field, float& out) const {
        auto s = expect(f, kFixed32, field);
        if (!s) return s;
        const auto bits = static_cast<std::uint32_t>(f.value);
        // Reinterprets the fixed32 payload's bits as a float.
        std::memcpy(&out, &bits, sizeof out);
        return s;
    }
    // Any bytes.
    Status get_bytes(const Field& f, const std::string& field, std::string& out) const {
        auto s = expect(f, kBytes, field);
        // Binary payload: copied without any UTF-8 check.
        if (s) out.assign(data_.substr(f.begin, f.end - f.begin));
        return s;
    }
    // A string field: UTF-8 only.
    Status get(const Field& f, const std::string& field, std::string& out) const {
        if (auto s = expect(f, kBytes, field); !s) return s;
        const std::string_view b = data_.substr(f.begin, f.end - f.begin);
        if (!is_valid_utf8(b)) return located(name_, f.offset, field + " is not valid UTF-8");
        out.assign(b);
        return {};
    }
    Status append(const Field& f, const std::string& field, std::vector<std::string>& out) const {
        std::string s;
        auto r = get(f, field, s);
        if (r) out.push_back(std::move(s));
        return r;
    }

    Status piece(const Field& outer, std::size_t index, SentencePieceEntry& out) const;
    Status trainer(const Field& outer, SentencePieceTrainerOptions& out) const;
    Status normalizer(const Field& outer, const std::string& field, SentencePieceNormalizerSpec& out) const;

private:
    std::string_view data_;
    std::string_view name_;
};

// Decodes one piece record into out; index is only used in the error message. A field repeated
// within the record overwrites the earlier value.
Status Decoder::piece(const Field& outer, std::size_t index, SentencePieceEntry& out) const {
    Reader r = reader(outer.begin, outer.end);
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(std::move(f.error()));
        Status s;
        switch (f->number) {
            case 1: s = get(*f, "pieces.piece", out.piece); break;
            case 2: s = get(*f, "pieces.score", out.score); break;
            case 3: {
                std::int32_t t = 0;
                s = get(*f, "pieces.type", t);
                if (!s) break;
                // Only the six values PieceType defines are accepted, so the cast below always
                // names an enumerator.
                if (t < 1 || t > 6)
                    return r.error(f->offset, "piece " + std::to_string(index) + " has unknown type " +
                                                  std::to_string(t));
                out.type = static_cast<PieceType>(t);
                break;
            }
            default: break;  // unknown fields are skipped
        }
        if (!s) return s;
    }
    return {};
}

// Writes into out without resetting it, so a second trainer_spec overwrites scalars and appends to
// the symbol lists, the protocol-buffer merge.
Status Decoder::trainer(const Field& outer, SentencePieceTrainerOptions& out) const {
    Reader r = reader(outer.begin, outer.end);
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(std::move(f.error()));
        Status s;
        switch (f->number) {
            case 3: {
                std::int32_t t = 0;
                s = get(*f, "trainer_spec.model_type", t);
                if (!s) break;
                // Accepts only the four SentencePieceModelType values; read_sentencepiece_model
                // refuses all but unigram afterwards.
                if (t < 1 || t > 4) return r.error(f->offset, "unknown model type " + std::to_string(t));
                out.model_type = static_cast<SentencePieceModelType>(t);
                break;
            }
            case 4: s = get(*f, "trainer_spec.vocab_size", out.vocab_size); break;
            case 20: s = get(*f, "trainer_spec.max_sentencepiece_length", out.max_sentencepiece_length); break;
            case 21: s = get(*f, "trainer_spec.split_by_unicode_script", out.split_by_unicode_script); break;
            case 22: s = get(*f, "trainer_spec.split_by_whitespace", out.split_by_whitespace); break;
            case 23: s = get(*f, "trainer_spec.split_by_number", out.split_by_number); break;
            case 24: s = get(*f, "trainer_spec.treat_whitespace_as_suffix", out.treat_whitespace_as_suffix); break;
            case 25: s = get(*f, "trainer_spec.split_digits", out.split_digits); break;
            case 26:
                s = get(*f, "trainer_spec.allow_whitespace_only_pieces", out.allow_whitespace_only_pieces);
                break;
            case 30: s = append(*f, "trainer_spec.control_symbols", out.control_symbols); break;
            case 31: s = append(*f, "trainer_spec.user_defined_symbols", out.user_defined_symbols); break;
            case 35: s = get(*f, "trainer_spec.byte_fallback", out.byte_fallback); break;
            case 40: s = get(*f, "trainer_spec.unk_id", out.unk_id); break;
            case 41: s = get(*f, "trainer_spec.bos_id", out.bos_id); break;
            case 42: s = get(*f, "trainer_spec.eos_id", out.eos_id); break;
            case 43: s = get(*f, "trainer_spec.pad_id", out.pad_id); break;
            case 44: s = get(*f, "trainer_spec.unk_surface", out.unk_surface); break;
            case 45: s = get(*f, "trainer_spec.unk_piece", out.unk_piece); break;
            case 46: s = get(*f, "trainer_spec.bos_piece", out.bos_piece); break;
            case 47: s = get(*f, "trainer_spec.eos_piece", out.eos_piece); break;
            case 48: s = get(*f, "trainer_spec.pad_piece", out.pad_piece); break;
            default: break;
        }
        if (!s) return s;
    }
    return {};
}

Status Decoder::normalizer(const Field& outer, const std::string& field, SentencePieceNormalizerSpec& out) const {
    // Set before decoding, so even an empty message counts as present; like trainer, fields absent
    // from this occurrence keep their earlier or default values.
    out.present = true;
    Reader r = reader(outer.begin, outer.end);
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(std::move(f.error()));
        Status s;
        switch (f->number) {
            case 1: s = get(*f, field + ".name", out.name); break;
            case 2: s = get_bytes(*f, field + ".precompiled_charsmap", out.precompiled_charsmap); break;
            case 3: s = get(*f, field + ".add_dummy_prefix", out.add_dummy_prefix); break;
            case 4: s = get(*f, field + ".remove_extra_whitespaces", out.remove_extra_whitespaces); break;
            case 5: s = get(*f, field + ".escape_whitespaces", out.escape_whitespaces); break;
            case 6: s = get(*f, field + ".normalization_rule_tsv", out.normalization_rule_tsv); break;
            default: break;
        }
        if (!s) return s;
    }
    return {};
}

// The number of top-level piece records, so that the piece vector is allocated once.
std::size_t count_pieces(std::string_view data) {
    // The name is never shown, since errors stop the count and are not reported.
    Reader r(data, "", 0, data.size());
    std::size_t n = 0;
    while (!r.done()) {
        auto f = r.next();
        // A malformed field ends the count early; the number is only a reserve hint, and the full
        // decode reports the damage.
        if (!f) break;  // the decode reports it
        if (f->number == 1 && f->wire == kBytes) ++n;
    }
    return n;
}

// Returns the phrase with its article, for the "<name> is a BPE model" refusal; unigram is the
// default case.
const char* model_type_name(SentencePieceModelType t) {
    switch (t) {
        case SentencePieceModelType::bpe: return "a BPE";
        case SentencePieceModelType::word: return "a word";
        case SentencePieceModelType::character: return "a char";
        default: return "a unigram";
    }
}

}  // namespace

// Decodes top-level fields 1 (pieces), 2 (trainer_spec), 3 (normalizer_spec) and 5
// (denormalizer_spec) and skips the rest. The first error, from any depth, ends the decode and is
// returned unchanged.
Result<SentencePieceModel> read_sentencepiece_model(std::string_view bytes, std::string_view name) {
    const Decoder d(bytes, name);
    SentencePieceModel model;
    // The reserve keeps entry references from emplace_back stable while pieces are added, and
    // avoids regrowth.
    model.pieces.reserve(count_pieces(bytes));
    // Repeated occurrences of a message field merge into one, as protocol buffers define.
    Reader r = d.reader(0, bytes.size());
    while (!r.done()) {
        auto f = r.next();
        if (!f) return std::unexpected(std::move(f.error()));
        Status s;
        switch (f->number) {
            case 1:
                s = d.expect(*f, kBytes, "pieces");
                if (s) {
                    // Each occurrence is a new piece, and its position in the vector is its id.
                    SentencePieceEntry& entry = model.pieces.emplace_back();
                    s = d.piece(*f, model.pieces.size() - 1, entry);
                }
                break;
            case 2:
                s = d.expect(*f, kBytes, "trainer_spec");
                if (s) s = d.trainer(*f, model.trainer);
                break;
            case 3:
                s = d.expect(*f, kBytes, "normalizer_spec");
                if (s) s = d.normalizer(*f, "normalizer_spec", model.normalizer);
                break;
            case 5:
                s = d.expect(*f, kBytes, "denormalizer_spec");
                if (s) s = d.normalizer(*f, "denormalizer_spec", model.denormalizer);
                break;
            default: break;
        }
        if (!s) return std::unexpected(std::move(s.error()));
    }
    // Checked after the whole file, since trainer_spec may appear anywhere or not at all; without
    // it the default, unigram, passes.
    if (model.trainer.model_type != SentencePieceModelType::unigram)
        return fail(std::string(name) + " is " + model_type_name(model.trainer.model_type) +
                    " model; only unigram models are supported");
    return model;
}

}  // namespace quillstem::vocab
