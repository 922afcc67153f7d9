// Normalization entry points.
#include "normalize/normalizer.hpp"
#include "registry.hpp"

namespace quillstem::py {
namespace {

// The eight parameters shared by both functions, converted in list order.
constexpr std::initializer_list<const char*> kParams = {
    "text", "space_char", "normalize_unicode", "normalize_unicode_spaces", "normalize_punctuation",
    "lowercase", "collapse_whitespaces", "strip_whitespace"};

struct NormalizeCall {
    std::string_view text;
    NormalizeOptions options;
};

NormalizeCall convert(const char* fname, PyObject* args, PyObject* kwargs) {
    Args a(fname, kParams, 1, args, kwargs);
    NormalizeCall call;
    call.text = to_text(a[0], a.name(0));
    NormalizeOptions& o = call.options;
    o.space_char = char_arg(a, 1, kMetaspace);
    o.normalize_unicode = flag_arg(a, 2, true);
    o.normalize_unicode_spaces = flag_arg(a, 3, true);
    o.normalize_punctuation = flag_arg(a, 4, false);
    o.lowercase = flag_arg(a, 5, false);
    o.collapse_whitespaces = flag_arg(a, 6, false);
    o.strip_whitespace = flag_arg(a, 7, false);
    return call;
}

}  // namespace

static PyObject* fast_normalize_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        NormalizeCall call = convert("fast_normalize", args, kwargs);
        std::string out = unwrap(normalize_inner(call.text, call.options));
        return new_str(out).release();
    });
}
PyMethodDef fast_normalize_def = function_def("fast_normalize", fast_normalize_impl, "fast_normalize(text, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");

static PyObject* fast_normalize_with_alignment_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        NormalizeCall call = convert("fast_normalize_with_alignment", args, kwargs);
        AlignedText out = unwrap(normalize_with_alignment(call.text, call.options));
        Ref ranges = new_list(out.ranges.size());
        for (std::size_t i = 0; i < out.ranges.size(); ++i) {
            Ref pair = new_tuple(2);
            tuple_set(pair.get(), 0, new_int(out.ranges[i].first));
            tuple_set(pair.get(), 1, new_int(out.ranges[i].second));
            list_set(ranges.get(), i, std::move(pair));
        }
        Ref result = new_tuple(2);
        tuple_set(result.get(), 0, new_str(out.text));
        tuple_set(result.get(), 1, std::move(ranges));
        return result.release();
    });
}
PyMethodDef fast_normalize_with_alignment_def = function_def("fast_normalize_with_alignment", fast_normalize_with_alignment_impl, "fast_normalize_with_alignment(text, space_char='\\u2581', normalize_unicode=True, normalize_unicode_spaces=True, normalize_punctuation=False, lowercase=False, collapse_whitespaces=False, strip_whitespace=False)\n--\n\n");

}  // namespace quillstem::py
