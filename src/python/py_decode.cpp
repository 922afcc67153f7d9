// Lattice decode entry points and the ViterbiSpan class.
#include "registry.hpp"
namespace quillstem::py {
static PyObject* fast_viterbi_decode_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_viterbi_decode is not built yet"); });
}
PyMethodDef fast_viterbi_decode_def = function_def("fast_viterbi_decode", fast_viterbi_decode_impl, "fast_viterbi_decode(text, trie, byte_fallback, max_edges_per_node=None)\n--\n\nComputes the most probable segmentation using Python character offsets.");
static PyObject* fast_diagnostic_viterbi_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_diagnostic_viterbi is not built yet"); });
}
PyMethodDef fast_diagnostic_viterbi_def = function_def("fast_diagnostic_viterbi", fast_diagnostic_viterbi_impl, "fast_diagnostic_viterbi(text, trie, byte_fallback)\n--\n\n");
static PyObject* fast_viterbi_decode_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_viterbi_decode_batch is not built yet"); });
}
PyMethodDef fast_viterbi_decode_batch_def = function_def("fast_viterbi_decode_batch", fast_viterbi_decode_batch_impl, "fast_viterbi_decode_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n");
static PyObject* fast_encode_tokens_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_tokens_batch is not built yet"); });
}
PyMethodDef fast_encode_tokens_batch_def = function_def("fast_encode_tokens_batch", fast_encode_tokens_batch_impl, "fast_encode_tokens_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n");
static PyObject* fast_encode_ids_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_ids_batch is not built yet"); });
}
PyMethodDef fast_encode_ids_batch_def = function_def("fast_encode_ids_batch", fast_encode_ids_batch_impl, "fast_encode_ids_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n");
namespace {
PyType_Slot kSpanSlots[] = {{Py_tp_doc, const_cast<char*>("")}, {0, nullptr}};
PyType_Spec kSpanSpec = {"builtins.ViterbiSpan", sizeof(PyObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSpanSlots};
}  // namespace
PyTypeObject* span_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kSpanSpec));
    return type;
}
}  // namespace quillstem::py
