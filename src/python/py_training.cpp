// Training statistics entry points.
#include "registry.hpp"
namespace quillstem::py {
static PyObject* fast_forward_backward_expectations_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_forward_backward_expectations is not built yet"); });
}
PyMethodDef fast_forward_backward_expectations_def = function_def("fast_forward_backward_expectations", fast_forward_backward_expectations_impl, "fast_forward_backward_expectations(text, trie, freq)\n--\n\nForward-backward statistics for text fully covered by the supplied trie.");
static PyObject* fast_mine_ngrams_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_mine_ngrams is not built yet"); });
}
PyMethodDef fast_mine_ngrams_def = function_def("fast_mine_ngrams", fast_mine_ngrams_impl, "fast_mine_ngrams(chunk_counts, max_ngram_length, special_tokens=None)\n--\n\n");
}  // namespace quillstem::py
