// Pre-tokenization and fused encode entry points.
#include "registry.hpp"
namespace quillstem::py {
static PyObject* fast_encode_text_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_text_batch is not built yet"); });
}
PyMethodDef fast_encode_text_batch_def = function_def("fast_encode_text_batch", fast_encode_text_batch_impl, "fast_encode_text_batch(texts, trie, byte_fallback=True, space_char=' ')\n--\n\n");
static PyObject* fast_encode_text_native_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_text_native is not built yet"); });
}
PyMethodDef fast_encode_text_native_def = function_def("fast_encode_text_native", fast_encode_text_native_impl, "fast_encode_text_native(text, trie, byte_fallback=True, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
static PyObject* fast_encode_text_native_ids_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_text_native_ids is not built yet"); });
}
PyMethodDef fast_encode_text_native_ids_def = function_def("fast_encode_text_native_ids", fast_encode_text_native_ids_impl, "fast_encode_text_native_ids(text, trie, byte_fallback=True, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
static PyObject* fast_encode_text_native_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_text_native_batch is not built yet"); });
}
PyMethodDef fast_encode_text_native_batch_def = function_def("fast_encode_text_native_batch", fast_encode_text_native_batch_impl, "fast_encode_text_native_batch(texts, trie, byte_fallback=True, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
static PyObject* fast_encode_text_native_ids_batch_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_encode_text_native_ids_batch is not built yet"); });
}
PyMethodDef fast_encode_text_native_ids_batch_def = function_def("fast_encode_text_native_ids_batch", fast_encode_text_native_ids_batch_impl, "fast_encode_text_native_ids_batch(texts, trie, byte_fallback=True, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
static PyObject* fast_pre_tokenize_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_pre_tokenize is not built yet"); });
}
PyMethodDef fast_pre_tokenize_def = function_def("fast_pre_tokenize", fast_pre_tokenize_impl, "fast_pre_tokenize(text)\n--\n\n");
}  // namespace quillstem::py
