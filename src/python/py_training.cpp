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

// Builds a str key from the view and stores the pair in the dict; PyDict_SetItem takes its own
// references, so the key and value Refs release theirs when this returns, and a failed insert
// becomes a PythonError.
void dict_set(PyObject* dict, std::string_view key, Ref value) {
    Ref k = new_str(key);
    if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw PythonError{};
}

}  // namespace

// Parses text, trie and freq (all required), runs forward_backward on the trie's core object and
// returns a 2-tuple: a dict mapping each token to its expected count as a float, then
// weighted_log_z.
static PyObject* fast_forward_backward_expectations_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_forward_backward_expectations", {"text", "trie", "freq"}, 3, args, kwargs);
        // The view points into the argument's UTF-8, which stays valid because the argument object
        // outlives this call.
        std::string_view text = to_text(a[0], "text");
        TrieArg trie = to_trie(a[1], "trie");
        double freq = to_real(a[2], "freq");
        // The core result goes through unwrap before any Python objects are built, so the dict
        // below is only made for a usable result.
        ForwardBackward fb = unwrap(forward_backward(text, *trie.trie, freq));
        Ref expected = own(PyDict_New());
        // If fb.expected held the same token twice, the later count would replace the earlier one
        // in the dict.
        for (const auto& [token, count] : fb.expected) dict_set(expected.get(), token, new_float(count));
        Ref result = new_tuple(2);
        tuple_set(result.get(), 0, std::move(expected));
        tuple_set(result.get(), 1, new_float(fb.weighted_log_z));
        // Ownership of the tuple passes to the caller; the Refs dropped on an exception path free
        // anything built so far.
        return result.release();
    });
}
PyMethodDef fast_forward_backward_expectations_def =
    function_def("fast_forward_backward_expectations", fast_forward_backward_expectations_impl,
                 "fast_forward_backward_expectations(text, trie, freq)\n--\n\n"
                 "Forward-backward statistics for text fully covered by the supplied trie.");

// The special_tokens argument (None, a set or a frozenset of str) at position `at`.
static void read_special_tokens(const Args& a, int at, std::vector<Ref>& items, std::unordered_set<std::string_view>& out) {
    // None leaves both outputs untouched, which the callers treat as having no special tokens.
    if (!a.is_none(at)) {
        PyObject* s = a[at];
        // PySet_Check and PyFrozenSet_Check also accept subclasses of set and frozenset; anything
        // else raises TypeError with a special_tokens note.
        if (!PySet_Check(s) && !PyFrozenSet_Check(s))
            raise_with_note(PyExc_TypeError,
                            "'" + type_name(s) + "' object is not an instance of 'set' or 'frozenset'",
                            "special_tokens");
        PyObject* it_raw = PyObject_GetIter(s);
        if (it_raw == nullptr) raise_pending("special_tokens");
        Ref it(it_raw);
        for (;;) {
            // PyIter_Next returns a new reference, or null both at the end and on an error, so the
            // null case must be told apart by PyErr_Occurred.
            PyObject* item = PyIter_Next(it.get());
            if (item == nullptr) {
                if (PyErr_Occurred()) raise_pending("special_tokens");
                break;
            }
            // The element is stored before it is converted so a failing to_text cannot leak it,
            // and so the view added to out stays valid as long as items lives.
            items.emplace_back(item);
            out.insert(to_text(item, "special_tokens"));
        }
    }
}

// Takes chunk_counts (a dict of str to non-negative int) and max_ngram_length, plus optional
// special_tokens, and returns the mined candidates as a dict of str to int.
static PyObject* fast_mine_ngrams_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_mine_ngrams", {"chunk_counts", "max_ngram_length", "special_tokens"}, 2, args, kwargs);

        PyObject* counts_arg = a[0];
        // PyDict_Check accepts dict subclasses too; those take the PyDict_Items path below.
        if (!PyDict_Check(counts_arg))
            raise_with_note(PyExc_TypeError, "'" + type_name(counts_arg) + "' object is not an instance of 'dict'",
                            "chunk_counts");
        // Walk a private snapshot: converting a count may run Python code
        // (an index method) that mutates the caller's dict, and the snapshot
        // keeps every key alive while the core reads views of their UTF-8.
        // A subclass is read through its stored entries (PyDict_Items), not
        // through the keys() or __iter__ it may override, as copying would.
        std::vector<std::pair<std::string_view, std::uint64_t>> chunks;
        // The reserve is only a size hint; the snapshot, not this size, decides how many entries
        // are read.
        chunks.reserve(static_cast<std::size_t>(PyDict_Size(counts_arg)));
        auto read_entry = [&](PyObject* key, PyObject* value) {
            // The key is converted before its value, so a non-str key is reported even when its
            // count is also bad.
            std::string_view chunk = to_text(key, "chunk_counts");
            chunks.emplace_back(chunk, to_u64(value, "chunk_counts"));
        };
        Ref snapshot;
        if (PyDict_CheckExact(counts_arg)) {
            // PyDict_Copy of an exact dict gives a private copy, so PyDict_Next's borrowed keys
            // and values stay alive for the walk.
            snapshot = own(PyDict_Copy(counts_arg));
            Py_ssize_t pos = 0;
            PyObject *key = nullptr, *value = nullptr;
            while (PyDict_Next(snapshot.get(), &pos, &key, &value)) read_entry(key, value);
        } else {
            // PyDict_Items returns a new list of (key, value) tuples that nothing else holds, so
            // its length is fixed and the borrowed items remain valid.
            snapshot = own(PyDict_Items(counts_arg));
            const Py_ssize_t n = PyList_Size(snapshot.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = PyList_GetItem(snapshot.get(), i);
                read_entry(PyTuple_GetItem(item, 0), PyTuple_GetItem(item, 1));
            }
        }

        // Converted only after all chunks, so a bad chunk_counts is reported ahead of a bad
        // max_ngram_length.
        std::uint64_t max_len = to_u64(a[1], "max_ngram_length");

        std::vector<Ref> special_items;  // keeps every element's UTF-8 alive
        std::unordered_set<std::string_view> special;
        read_special_tokens(a, 2, special_items, special);

        // chunks and special hold views into the snapshot and special_items, both still alive
        // here.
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

// One window of one chunk (mine_chunk): what seeding uses for a chunk too long to mine at once.
static PyObject* mine_ngrams_window_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    // All six arguments are required, special_tokens included, though it may be None.
    return guarded([&]() -> PyObject* {
        Args a("_mine_ngrams_window", {"chunk", "count", "max_ngram_length", "special_tokens", "first", "last"}, 6,
               args, kwargs);
        const std::string_view chunk = to_text(a[0], "chunk");
        const std::uint64_t count = to_u64(a[1], "count");
        const std::uint64_t max_len = to_u64(a[2], "max_ngram_length");
        std::vector<Ref> special_items;
        std::unordered_set<std::string_view> special;
        read_special_tokens(a, 3, special_items, special);
        const std::uint64_t first = to_u64(a[4], "first");
        const std::uint64_t last = to_u64(a[5], "last");
        // Both mined and starts are filled by mine_chunk; starts is scratch space and is not
        // returned.
        CandidateCounts mined;
        std::vector<std::size_t> starts;
        const std::size_t clusters = mine_chunk(chunk, count, max_len, special, static_cast<std::size_t>(first),
                                                static_cast<std::size_t>(std::min<std::uint64_t>(last, SIZE_MAX)),
                                                starts, mined);
        Ref result = own(PyDict_New());
        mined.for_each([&](std::string_view candidate, std::uint64_t c) {
            dict_set(result.get(), candidate, new_int(c));
        });
        // The clusters count comes back alongside the dict, so a caller can know the chunk's
        // length in clusters from the same call.
        return tuple_of(std::move(result), new_int(clusters)).release();
    });
}
PyMethodDef mine_ngrams_window_def =
    function_def("_mine_ngrams_window", mine_ngrams_window_impl,
                 "_mine_ngrams_window(chunk, count, max_ngram_length, special_tokens, first, last)\n--\n\n"
                 "The candidates fast_mine_ngrams({chunk: count}, ...) gives that start at the chunk's\n"
                 "grapheme clusters first..last-1, and the chunk's number of clusters (0 when it gives\n"
                 "none), as (dict, clusters).");

}  // namespace quillstem::py
