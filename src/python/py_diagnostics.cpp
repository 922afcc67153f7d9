// The timing diagnostics: one lattice decode, and a whole batch through the
// tokenizer's stages. Both take (text or texts, trie, byte_fallback).
#include "batch_input.hpp"
#include "clock.hpp"
#include "encode/diagnostics.hpp"
#include "registry.hpp"
#include "train/diagnostics.hpp"

namespace quillstem::py {
namespace {

// Returns a 4-tuple in this order: search seconds, forward seconds, edge count, node count.
PyObject* fast_diagnostic_viterbi_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_diagnostic_viterbi", {"text", "trie", "byte_fallback"}, 3, args, kwargs);
        std::string_view text = to_text(a[0], "text");
        TrieArg trie = to_trie(a[1], "trie");
        bool byte_fallback = to_flag(a[2], "byte_fallback");
        ViterbiDiagnostics d = diagnostic_viterbi(text, *trie.trie, byte_fallback);
        return tuple_of(new_float(d.search_seconds), new_float(d.forward_seconds), new_int(d.edges), new_int(d.nodes))
            .release();
    });
}

PyObject* fast_diagnostic_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_diagnostic_batch", {"texts", "trie", "byte_fallback"}, 3, args, kwargs);
        // Error messages use the names that Args holds for these positions.
        TrieArg trie = to_trie(a[1], a.name(1));
        bool byte_fallback = to_flag(a[2], a.name(2));
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));

        // Declared outside the block so the result outlives the lock release. It is unwrapped only
        // after the lock is back, since raising needs it.
        Result<BatchDiagnostics> result;
        // The clock starts before the lock is released, so `total` includes the time spent
        // releasing and reacquiring it.
        auto start = Clock::now();
        {
            // Inside this scope only native data is used: the views borrowed from `batch`, and the
            // trie.
            GilRelease release;
            result = diagnostic_batch(batch.views, *trie.trie, byte_fallback);
        }
        auto end = Clock::now();
        BatchDiagnostics d = unwrap(std::move(result));
        // Whatever `total` diagnostic_batch produced is replaced here with the wall time measured
        // around the call.
        d.total = seconds_between(start, end);

        Ref dict = own(PyDict_New());
        // The counts are converted to double so every dictionary value is a float. For example, 12
        // chunks is stored as 12.0.
        const std::pair<const char*, double> entries[] = {
            {"total", d.total},
            {"norm", d.norm},
            {"pre", d.pre},
            {"viterbi", d.viterbi},
            {"alloc", d.alloc},
            {"chunks", static_cast<double>(d.chunks)},
            {"tokens", static_cast<double>(d.tokens)},
            {"edges", static_cast<double>(d.edges)},
            {"states", static_cast<double>(d.states)},
        };
        for (const auto& [key, value] : entries) {
            Ref v = new_float(value);
            // The dictionary takes its own reference, so `v` is released at the end of each
            // iteration.
            if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw PythonError{};
        }
        return dict.release();
    });
}

}  // namespace

PyMethodDef fast_diagnostic_viterbi_def = function_def("fast_diagnostic_viterbi", fast_diagnostic_viterbi_impl,
                                                       "fast_diagnostic_viterbi(text, trie, byte_fallback)\n--\n\n");
PyMethodDef fast_diagnostic_batch_def = function_def("fast_diagnostic_batch", fast_diagnostic_batch_impl,
                                                     "fast_diagnostic_batch(texts, trie, byte_fallback)\n--\n\n");

}  // namespace quillstem::py
