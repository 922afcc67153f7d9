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

enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

struct Field {
    std::uint64_t number = 0;
    std::uint8_t wire = 0;
    std::size_t offset = 0;   // of the tag
    std::uint64_t value = 0;  // varint, fixed32 or fixed64 payload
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

// Reads the fields of one message, data[begin, end), in order.
class Reader {
public:
    Reader(std::string_view data, std::string_view name, std::size_t begin, std::size_t end)
        : data_(data), name_(name), pos_(begin), end_(end) {}

    bool done() const { return pos_ >= end_; }

    Result<Field> next() {
        Field f;
        f.offset = pos_;
        auto tag = varint("field tag");
        if (!tag) return std::unexpected(tag.error());
        f.number = *tag >> 3;
        f.wire = static_cast<std::uint8_t>(*tag & 7);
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
                if (end_ - pos_ < n) return error(pos_, std::string("truncated ") + wire_name(f.wire) + " field");
                for (std::size_t i = 0; i < n; ++i)
                    f.value |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
                pos_ += n;
                break;
            }
            case kBytes: {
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

    CoreError make_error(std::size_t offset, const std::string& what) const {
        return CoreError{std::string(name_) + ": " + what + " at byte offset " + std::to_string(offset)};
    }
    std::unexpected<CoreError> error(std::size_t offset, const std::string& what) const {
        return std::unexpected(make_error(offset, what));
    }

private:
    Result<std::uint64_t> varint(const char* what) {
        const std::size_t at = pos_;
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (pos_ >= end_) return error(at, std::string("truncated ") + what);
            const auto b = static_cast<unsigned char>(data_[pos_++]);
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

// Typed accessors: a known field of the wrong wire type is damage, not an unknown field.
class Decoder {
public:
    Decoder(std::string_view data, std::string_view name) : data_(data), name_(name) {}

    Reader reader(std::size_t begin, std::size_t end) const { return Reader(data_, name_, begin, end); }

    Status expect(const Field& f, std::uint8_t wire, const char* field) const {
        if (f.wire == wire) return {};
        return reader(0, 0).error(f.offset, std::string(field) + " has wire type " + wire_name(f.wire) +
                                                ", expected " + wire_name(wire));
    }
    Result<std::int32_t> int32(const Field& f, const char* field) const {
        if (auto s = expect(f, kVarint, field); !s) return std::unexpected(s.error());
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(f.value));  // low 32 bits, as protobuf does
    }
    Result<bool> boolean(const Field& f, const char* field) const {
        if (auto s = expect(f, kVarint, field); !s) return std::unexpected(s.error());
        return f.value != 0;
    }
    Result<float> float32(const Field& f, const char* field) const {
        if (auto s = expect(f, kFixed32, field); !s) return std::unexpected(s.error());
        const auto bits = static_cast<std::uint32_t>(f.value);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    Result<std::string> bytes(const Field& f, const char* field) const {
        if (auto s = expect(f, kBytes, field); !s) return std::unexpected(s.error());
        return std::string(data_.substr(f.begin, f.end - f.begin));
    }
    Result<std::string> text(const Field& f, const char* field) const {
        auto b = bytes(f, field);
        if (b && !is_valid_utf8(*b))
            return reader(0, 0).error(f.offset, std::string(field) + " is not valid UTF-8");
        return b;
    }

    Status piece(const Field& outer, std::size_t index, SentencePieceEntry& out) const;
    Status trainer(const Field& outer, SentencePieceTrainerOptions& out) const;
    Status normalizer(const Field& outer, const char* field, SentencePieceNormalizerSpec& out) const;

private:
    std::string_view data_;
    std::string_view name_;
};

// Assigns a Result's value to `out`, or returns its error from the enclosing function.
#define QS_SET(out, expr)                                             \
    do {                                                              \
        auto qs_r_ = (expr);                                          \
        if (!qs_r_) return std::unexpected(std::move(qs_r_.error())); \
        (out) = std::move(*qs_r_);                                    \
    } while (0)

Status Decoder::piece(const Field& outer, std::size_t index, SentencePieceEntry& out) const {
    Reader r = reader(outer.begin, outer.end);
    while (!r.done()) {
        Field f;
        QS_SET(f, r.next());
        switch (f.number) {
            case 1: QS_SET(out.piece, text(f, "pieces.piece")); break;
            case 2: QS_SET(out.score, float32(f, "pieces.score")); break;
            case 3: {
                std::int32_t t;
                QS_SET(t, int32(f, "pieces.type"));
                if (t < 1 || t > 6)
                    return r.error(f.offset, "piece " + std::to_string(index) + " has unknown type " +
                                                 std::to_string(t));
                out.type = static_cast<PieceType>(t);
                break;
            }
            default: break;  // unknown fields are skipped
        }
    }
    return {};
}

Status Decoder::trainer(const Field& outer, SentencePieceTrainerOptions& out) const {
    Reader r = reader(outer.begin, outer.end);
    while (!r.done()) {
        Field f;
        QS_SET(f, r.next());
        switch (f.number) {
            case 3: {
                std::int32_t t;
                QS_SET(t, int32(f, "trainer_spec.model_type"));
                if (t < 1 || t > 4) return r.error(f.offset, "unknown model type " + std::to_string(t));
                out.model_type = static_cast<SentencePieceModelType>(t);
                break;
            }
            case 4: QS_SET(out.vocab_size, int32(f, "trainer_spec.vocab_size")); break;
            case 20: QS_SET(out.max_sentencepiece_length, int32(f, "trainer_spec.max_sentencepiece_length")); break;
            case 21: QS_SET(out.split_by_unicode_script, boolean(f, "trainer_spec.split_by_unicode_script")); break;
            case 22: QS_SET(out.split_by_whitespace, boolean(f, "trainer_spec.split_by_whitespace")); break;
            case 23: QS_SET(out.split_by_number, boolean(f, "trainer_spec.split_by_number")); break;
            case 24:
                QS_SET(out.treat_whitespace_as_suffix, boolean(f, "trainer_spec.treat_whitespace_as_suffix"));
                break;
            case 25: QS_SET(out.split_digits, boolean(f, "trainer_spec.split_digits")); break;
            case 26:
                QS_SET(out.allow_whitespace_only_pieces, boolean(f, "trainer_spec.allow_whitespace_only_pieces"));
                break;
            case 30: {
                std::string s;
                QS_SET(s, text(f, "trainer_spec.control_symbols"));
                out.control_symbols.push_back(std::move(s));
                break;
            }
            case 31: {
                std::string s;
                QS_SET(s, text(f, "trainer_spec.user_defined_symbols"));
                out.user_defined_symbols.push_back(std::move(s));
                break;
            }
            case 35: QS_SET(out.byte_fallback, boolean(f, "trainer_spec.byte_fallback")); break;
            case 40: QS_SET(out.unk_id, int32(f, "trainer_spec.unk_id")); break;
            case 41: QS_SET(out.bos_id, int32(f, "trainer_spec.bos_id")); break;
            case 42: QS_SET(out.eos_id, int32(f, "trainer_spec.eos_id")); break;
            case 43: QS_SET(out.pad_id, int32(f, "trainer_spec.pad_id")); break;
            case 44: QS_SET(out.unk_surface, text(f, "trainer_spec.unk_surface")); break;
            case 45: QS_SET(out.unk_piece, text(f, "trainer_spec.unk_piece")); break;
            case 46: QS_SET(out.bos_piece, text(f, "trainer_spec.bos_piece")); break;
            case 47: QS_SET(out.eos_piece, text(f, "trainer_spec.eos_piece")); break;
            case 48: QS_SET(out.pad_piece, text(f, "trainer_spec.pad_piece")); break;
            default: break;
        }
    }
    return {};
}

Status Decoder::normalizer(const Field& outer, const char* field, SentencePieceNormalizerSpec& out) const {
    out.present = true;
    Reader r = reader(outer.begin, outer.end);
    const std::string prefix = std::string(field) + ".";
    while (!r.done()) {
        Field f;
        QS_SET(f, r.next());
        switch (f.number) {
            case 1: QS_SET(out.name, text(f, (prefix + "name").c_str())); break;
            case 2: QS_SET(out.precompiled_charsmap, bytes(f, (prefix + "precompiled_charsmap").c_str())); break;
            case 3: QS_SET(out.add_dummy_prefix, boolean(f, (prefix + "add_dummy_prefix").c_str())); break;
            case 4:
                QS_SET(out.remove_extra_whitespaces, boolean(f, (prefix + "remove_extra_whitespaces").c_str()));
                break;
            case 5: QS_SET(out.escape_whitespaces, boolean(f, (prefix + "escape_whitespaces").c_str())); break;
            case 6: QS_SET(out.normalization_rule_tsv, text(f, (prefix + "normalization_rule_tsv").c_str())); break;
            default: break;
        }
    }
    return {};
}

// The number of top-level piece records, so that the piece vector is allocated once.
std::size_t count_pieces(std::string_view data) {
    Reader r(data, "", 0, data.size());
    std::size_t n = 0;
    while (!r.done()) {
        auto f = r.next();
        if (!f) break;  // the decode reports it
        if (f->number == 1 && f->wire == kBytes) ++n;
    }
    return n;
}

const char* model_type_name(SentencePieceModelType t) {
    switch (t) {
        case SentencePieceModelType::bpe: return "a BPE";
        case SentencePieceModelType::word: return "a word";
        case SentencePieceModelType::character: return "a char";
        default: return "a unigram";
    }
}

}  // namespace

Result<SentencePieceModel> read_sentencepiece_model(std::string_view bytes, std::string_view name) {
    const Decoder d(bytes, name);
    SentencePieceModel model;
    model.pieces.reserve(count_pieces(bytes));
    // Repeated occurrences of a message field merge into one, as protocol buffers define.
    Reader r = d.reader(0, bytes.size());
    while (!r.done()) {
        Field f;
        QS_SET(f, r.next());
        Status s;
        switch (f.number) {
            case 1:
                if (s = d.expect(f, kBytes, "pieces"); !s) break;
                model.pieces.emplace_back();
                s = d.piece(f, model.pieces.size() - 1, model.pieces.back());
                break;
            case 2:
                if (s = d.expect(f, kBytes, "trainer_spec"); !s) break;
                s = d.trainer(f, model.trainer);
                break;
            case 3:
                if (s = d.expect(f, kBytes, "normalizer_spec"); !s) break;
                s = d.normalizer(f, "normalizer_spec", model.normalizer);
                break;
            case 5:
                if (s = d.expect(f, kBytes, "denormalizer_spec"); !s) break;
                s = d.normalizer(f, "denormalizer_spec", model.denormalizer);
                break;
            default: break;
        }
        if (!s) return std::unexpected(std::move(s.error()));
    }
    if (model.trainer.model_type != SentencePieceModelType::unigram)
        return fail(std::string(name) + " is " + model_type_name(model.trainer.model_type) +
                    " model; only unigram models are supported");
    return model;
}

#undef QS_SET

}  // namespace quillstem::vocab
