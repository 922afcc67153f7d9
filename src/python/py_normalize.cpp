// Normalization entry points.
#include "registry.hpp"
namespace quillstem::py {
static PyObject* fast_normalize_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_normalize is not built yet"); });
}
PyMethodDef fast_normalize_def = function_def("fast_normalize", fast_normalize_impl, "fast_normalize(text, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
static PyObject* fast_normalize_with_alignment_impl(PyObject*, PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { raise(PyExc_NotImplementedError, "fast_normalize_with_alignment is not built yet"); });
}
PyMethodDef fast_normalize_with_alignment_def = function_def("fast_normalize_with_alignment", fast_normalize_with_alignment_impl, "fast_normalize_with_alignment(text, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");
}  // namespace quillstem::py
