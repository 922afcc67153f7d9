// _read_sentencepiece_model: the core's SentencePiece model reader as plain
// Python values, for tests that compare it with other readers.
#include <cstdint>
#include <string>
#include <string_view>

#include "registry.hpp"
#include "vocab/sentencepiece_model.hpp"

namespace quillstem::py {
namespace {

using vocab::SentencePieceModel;
using vocab::SentencePieceNormalizerSpec;

// PyDict_SetItemString adds its own reference to the value, so the Ref taken by value still drops
// its reference when this returns. A failed insert leaves Python's error set and leaves through
// PythonError.
void set_item(PyObject* dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict, key, value.get()) < 0) throw PythonError{};
}
// Python ints carry the sign, so negative ids such as an unset bos_id of -1 come through as -1.
Ref new_signed(std::int64_t v) { return own(PyLong_FromLongLong(v)); }
Ref new_bool(bool v) { return own(PyBool_FromLong(v ? 1 : 0)); }
// The size is passed explicitly, so bytes with embedded zeros, as a precompiled charsmap can hold,
// are kept whole.
Ref new_bytes(std::string_view b) {
    return own(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// An absent spec becomes None rather than a dict of defaults, so a caller can tell a missing spec
// from one whose fields all hold default values.
Ref normalizer_dict(const SentencePieceNormalizerSpec& n) {
    if (!n.present) return own(none());
    Ref d = own(PyDict_New());
    set_item(d.get(), "name", new_str(n.name));
    set_item(d.get(), "precompiled_charsmap", new_bytes(n.precompiled_charsmap));
    set_item(d.get(), "add_dummy_prefix", new_bool(n.add_dummy_prefix));
    set_item(d.get(), "remove_extra_whitespaces", new_bool(n.remove_extra_whitespaces));
    set_item(d.get(), "escape_whitespaces", new_bool(n.escape_whitespaces));
    set_item(d.get(), "normalization_rule_tsv", new_str(n.normalization_rule_tsv));
    return d;
}

// Built from the parsed model only: the input's bytes are not looked at
// again once Python objects are being made.
Ref model_dict(const SentencePieceModel& m) {
    // The list is created at full length and each slot is filled exactly once below.
    // PyList_SetItem steals the item's reference, hence release().
    Ref pieces = new_list(m.pieces.size());
    for (std::size_t i = 0; i < m.pieces.size(); ++i) {
        const auto& p = m.pieces[i];
        // The piece type is handed over as the enum's integer value, not its name, so comparing
        // readers compare plain numbers.
        Ref item = tuple_of(new_str(p.piece), new_float(p.score), new_signed(static_cast<int>(p.type)));
        PyList_SetItem(pieces.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    const auto& t = m.trainer;
    Ref trainer = own(PyDict_New());
    // model_type goes out as the enum's integer value, like the piece types above.
    set_item(trainer.get(), "model_type", new_signed(static_cast<int>(t.model_type)));
    set_item(trainer.get(), "vocab_size", new_signed(t.vocab_size));
    set_item(trainer.get(), "max_sentencepiece_length", new_signed(t.max_sentencepiece_length));
    set_item(trainer.get(), "split_by_unicode_script", new_bool(t.split_by_unicode_script));
    set_item(trainer.get(), "split_by_number", new_bool(t.split_by_number));
    set_item(trainer.get(), "split_by_whitespace", new_bool(t.split_by_whitespace));
    set_item(trainer.get(), "treat_whitespace_as_suffix", new_bool(t.treat_whitespace_as_suffix));
    set_item(trainer.get(), "allow_whitespace_only_pieces", new_bool(t.allow_whitespace_only_pieces));
    set_item(trainer.get(), "split_digits", new_bool(t.split_digits));
    set_item(trainer.get(), "byte_fallback", new_bool(t.byte_fallback));
    set_item(trainer.get(), "control_symbols", str_list(t.control_symbols));
    set_item(trainer.get(), "user_defined_symbols", str_list(t.user_defined_symbols));
    set_item(trainer.get(), "unk_id", new_signed(t.unk_id));
    set_item(trainer.get(), "bos_id", new_signed(t.bos_id));
    set_item(trainer.get(), "eos_id", new_signed(t.eos_id));
    set_item(trainer.get(), "pad_id", new_signed(t.pad_id));
    set_item(trainer.get(), "unk_piece", new_str(t.unk_piece));
    set_item(trainer.get(), "bos_piece", new_str(t.bos_piece));
    set_item(trainer.get(), "eos_piece", new_str(t.eos_piece));
    set_item(trainer.get(), "pad_piece", new_str(t.pad_piece));
    set_item(trainer.get(), "unk_surface", new_str(t.unk_surface));
    // The top-level dict is built last, from the already finished pieces list and trainer dict,
    // which are moved in.
    Ref d = own(PyDict_New());
    set_item(d.get(), "pieces", std::move(pieces));
    set_item(d.get(), "trainer_spec", std::move(trainer));
    // The normalizer and the denormalizer go through the same converter, so either becomes None
    // independently when absent.
    set_item(d.get(), "normalizer_spec", normalizer_dict(m.normalizer));
    set_item(d.get(), "denormalizer_spec", normalizer_dict(m.denormalizer));
    return d;
}

// The bytes argument is read through a view of its own buffer, with no copy. The argument stays
// held for the whole call, so the view stays valid while the model is parsed.
PyObject* read_sentencepiece_model_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("_read_sentencepiece_model", {"data"}, 1, args, kwargs);
        // PyBytes_Check also accepts bytes subclasses. bytearray, memoryview and str are refused
        // with a TypeError naming the argument.
        if (!PyBytes_Check(a[0]))
            raise_with_note(PyExc_TypeError, "expected bytes, got " + type_name(a[0]), "data");
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(a[0], &data, &size) < 0) throw PythonError{};
        // The model is parsed and unwrapped before any Python object is made, so damaged input
        // raises before any part of the result dict exists.
        auto model = unwrap(vocab::read_sentencepiece_model(std::string_view(data, static_cast<std::size_t>(size))));
        return model_dict(model).release();
    });
}

}  // namespace

// A module-level function under a leading-underscore name, with its docstring carrying the text
// signature.
PyMethodDef read_sentencepiece_model_def =
    function_def("_read_sentencepiece_model", read_sentencepiece_model_impl,
                 "_read_sentencepiece_model(data)\n--\n\n"
                 "The fields of a SentencePiece unigram .model file (bytes) that the core reads, as a dict:\n"
                 "pieces [(piece, score, type)], trainer_spec, normalizer_spec and denormalizer_spec\n"
                 "(None when absent). ValueError names what is damaged and where.");

}  // namespace quillstem::py
