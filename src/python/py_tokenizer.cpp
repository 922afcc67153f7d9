// The FastTokenizer class and the batch diagnostics.
#include "registry.hpp"
namespace quillstem::py {
static PyObject* fast_diagnostic_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_diagnostic_batch is not built yet"); });
}
PyMethodDef fast_diagnostic_batch_def = function_def("fast_diagnostic_batch", fast_diagnostic_batch_impl, "fast_diagnostic_batch(texts, trie, byte_fallback)\n--\n\n");
namespace {
PyType_Slot kTokSlots[] = {
    {Py_tp_doc, const_cast<char*>("FastTokenizer(vocab=None, space_char='\\u2581', byte_fallback=True)\n--\n\n")},
    {0, nullptr}};
PyType_Spec kTokSpec = {"builtins.FastTokenizer", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, kTokSlots};
}  // namespace
PyTypeObject* tokenizer_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTokSpec));
    return type;
}
}  // namespace quillstem::py
