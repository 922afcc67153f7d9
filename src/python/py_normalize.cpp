// Normalization entry points.
#include "normalize_args.hpp"
#include "registry.hpp"

namespace quillstem::py {

// Reads seven consecutive positions starting at `first`, in the order of kNormalizeParams. convert
// passes 1 and reads arguments 1..7; native_args passes 3 and reads 3..9. These defaults must
// agree with QUILLSTEM_NORMALIZE_SIGNATURE, which the doc strings show.
NormalizeOptions normalize_options_arg(const Args& a, std::size_t first) {
    NormalizeOptions o;
    // kMetaspace is used when space_char is not given.
    o.space_char = char_arg(a, first, kMetaspace);
    o.normalize_unicode = flag_arg(a, first + 1, true);
    o.normalize_unicode_spaces = flag_arg(a, first + 2, true);
    o.normalize_punctuation = flag_arg(a, first + 3, false);
    o.lowercase = flag_arg(a, first + 4, false);
    o.collapse_whitespaces = flag_arg(a, first + 5, false);
    o.strip_whitespace = flag_arg(a, first + 6, false);
    return o;
}
namespace {

// The text, then the seven options.
constexpr std::initializer_list<const char*> kParams = {"text",
                                                        kNormalizeParams[0],
                                                        kNormalizeParams[1],
                                                        kNormalizeParams[2],
                                                        kNormalizeParams[3],
                                                        kNormalizeParams[4],
                                                        kNormalizeParams[5],
                                                        kNormalizeParams[6]};

// `text` is a view into the Python string argument, so it is used only while the call's arguments
// are alive.
struct NormalizeCall {
    std::string_view text;
    NormalizeOptions options;
};

NormalizeCall convert(const char* fname, PyObject* args, PyObject* kwargs) {
    // Only `text` is required; every option may be omitted.
    Args a(fname, kParams, 1, args, kwargs);
    NormalizeCall call;
    call.text = to_text(a[0], a.name(0));
    call.options = normalize_options_arg(a, 1);
    return call;
}

}  // namespace

static PyObject* fast_normalize_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        NormalizeCall call = convert("fast_normalize", args, kwargs);
        // A failed normalization is raised by unwrap before any string object is made.
        std::string out = unwrap(normalize_inner(call.text, call.options));
        return new_str(out).release();
    });
}
PyMethodDef fast_normalize_def = function_def("fast_normalize", fast_normalize_impl,
                                              "fast_normalize(text, " QUILLSTEM_NORMALIZE_SIGNATURE ")\n--\n\n");

static PyObject* fast_normalize_with_alignment_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        NormalizeCall call = convert("fast_normalize_with_alignment", args, kwargs);
        // Each entry of `ranges` becomes one (first, second) int pair, in order, alongside the
        // normalized text.
        AlignedText out = unwrap(normalize_with_alignment(call.text, call.options));
        Ref ranges = new_list(out.ranges.size());
        for (std::size_t i = 0; i < out.ranges.size(); ++i) {
            Ref pair = new_tuple(2);
            tuple_set(pair.get(), 0, new_int(out.ranges[i].first));
            tuple_set(pair.get(), 1, new_int(out.ranges[i].second));
            // The list takes ownership of the pair.
            list_set(ranges.get(), i, std::move(pair));
        }
        Ref result = new_tuple(2);
        tuple_set(result.get(), 0, new_str(out.text));
        // The result is the tuple (normalized text, list of pairs).
        tuple_set(result.get(), 1, std::move(ranges));
        return result.release();
    });
}
PyMethodDef fast_normalize_with_alignment_def =
    function_def("fast_normalize_with_alignment", fast_normalize_with_alignment_impl,
                 "fast_normalize_with_alignment(text, " QUILLSTEM_NORMALIZE_SIGNATURE ")\n--\n\n");

}  // namespace quillstem::py
