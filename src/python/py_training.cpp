// Training statistics entry points: forward-backward expectations and
// n-gram mining. Both keep the interpreter lock for the whole call.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "registry.hpp"
#include "train/forward_backward.hpp"
#include "train/ngram_mining.hpp"

namespace quillstem::py {
namespace {

void dict_set(PyObject* dict, std::string_view key, Ref value) {
    Ref k = new_str(key);
    if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw PythonError{};
}

}  // namespace

static PyObject* fast_forward_backward_expectations_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_forward_backward_expectations", {"text", "trie", "freq"}, 3, args, kwargs);
        std::string_view text = to_text(a[0], "text");
        TrieArg trie = to_trie(a[1], "trie");
        double freq = to_real(a[2], "freq");
        ForwardBackward fb = unwrap(forward_backward(text, *trie.trie, freq));
        Ref expected = own(PyDict_New());
        for (const auto& [token, count] : fb.expected) dict_set(expected.get(), token, new_float(count));
        Ref result = new_tuple(2);
        tuple_set(result.get(), 0, std::move(expected));
        tuple_set(result.get(), 1, new_float(fb.weighted_log_z));
        return result.release();
    });
}
PyMethodDef fast_forward_backward_expectations_def =
    function_def("fast_forward_backward_expectations", fast_forward_backward_expectations_impl,
                 "fast_forward_backward_expectations(text, trie, freq)\n--\n\n"
                 "Forward-backward statistics for text fully covered by the supplied trie.");

static PyObject* fast_mine_ngrams_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_mine_ngrams", {"chunk_counts", "max_ngram_length", "special_tokens"}, 2, args, kwargs);

        PyObject* counts_arg = a[0];
        if (!PyDict_Check(counts_arg))
            raise_with_note(PyExc_TypeError, "'" + type_name(counts_arg) + "' object is not an instance of 'dict'",
                            "chunk_counts");
        // Walk a private snapshot: converting a count may run Python code
        // (an index method) that mutates the caller's dict, and the snapshot
        // keeps every key alive while the core reads views of their UTF-8.
        // A subclass is read through its stored entries (PyDict_Items), not
        // through the keys() or __iter__ it may override, as copying would.
        std::vector<std::pair<std::string_view, std::uint64_t>> chunks;
        chunks.reserve(static_cast<std::size_t>(PyDict_Size(counts_arg)));
        auto read_entry = [&](PyObject* key, PyObject* value) {
            std::string_view chunk = to_text(key, "chunk_counts");
            chunks.emplace_back(chunk, to_u64(value, "chunk_counts"));
        };
        Ref snapshot;
        if (PyDict_CheckExact(counts_arg)) {
            snapshot = own(PyDict_Copy(counts_arg));
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(snapshot.get(), &pos, &key, &value)) read_entry(key, value);
        } else {
            snapshot = own(PyDict_Items(counts_arg));
            const Py_ssize_t n = PyList_Size(snapshot.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyList_GetItem(snapshot.get(), i);
                read_entry(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1));
            }
        }

        std::uint64_t max_len = to_u64(a[1], "max_ngram_length");

        std::vector<Ref> special_items;  // keeps every element's UTF-8 alive
        std::unordered_set<std::string_view> special;
        if (!a.is_none(2)) {
            PyObject* s = a[2];
            if (!PySet_Check(s) && !PyFrozenSet_Check(s))
                raise_with_note(PyExc_TypeError,
                                "'" + type_name(s) + "' object is not an instance of 'set' or 'frozenset'",
                                "special_tokens");
            PyObject* it_raw = PyObject_GetIter(s);
            if (it_raw == nullptr) raise_pending("special_tokens");
            Ref it(it_raw);
            for (;;) {
                PyObject* item = PyIter_Next(it.get());
                if (item == nullptr) {
                    if (PyErr_Occurred()) raise_pending("special_tokens");
                    break;
                }
                special_items.emplace_back(item);
                special.insert(to_text(item, "special_tokens"));
            }
        }

        CandidateCounts mined = mine_ngrams(chunks, max_len, special);
        Ref result = own(PyDict_New());
        mined.for_each([&](std::string_view candidate, std::uint64_t count) {
            dict_set(result.get(), candidate, new_int(count));
        });
        return result.release();
    });
}
PyMethodDef fast_mine_ngrams_def =
    function_def("fast_mine_ngrams", fast_mine_ngrams_impl,
                 "fast_mine_ngrams(chunk_counts, max_ngram_length, special_tokens=None)\n--\n\n");

}  // namespace quillstem::py
