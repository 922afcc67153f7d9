// Pre-tokenization and fused encode entry points.
#include "batch_input.hpp"
#include "batch_lists.hpp"
#include "encode/pipeline.hpp"
#include "id_objects.hpp"
#include "normalize_args.hpp"
#include "registry.hpp"
#include "worker_pool.hpp"

namespace quillstem::py {
namespace {

// Arguments 1..9 of every fused native encoder: trie, byte_fallback and the
// seven normalization options, converted in parameter order.
struct NativeArgs {
    // The trie is converted first, so a bad trie is reported before any option.
    TrieArg trie;
    // The default matters only for a default-built NativeArgs; native_args always sets the field.
    bool byte_fallback = true;
    NormalizeOptions options;
};

// Position 1 is the trie, 2 is byte_fallback (default true), and 3..9 are the normalization
// options.
NativeArgs native_args(const Args& a) {
    // Braced initialization runs left to right: conversions in parameter order.
    return NativeArgs{to_trie(a[1], "trie"), flag_arg(a, 2, true), normalize_options_arg(a, 3)};
}

// Two required parameters, the text or texts and the trie. The name order here must match the
// positions that native_args reads.
Args native_intake(const char* fname, const char* first, PyObject* args, PyObject* kwargs) {
    return Args(fname,
                {first, "trie", "byte_fallback", kNormalizeParams[0], kNormalizeParams[1], kNormalizeParams[2],
                 kNormalizeParams[3], kNormalizeParams[4], kNormalizeParams[5], kNormalizeParams[6]},
                2, args, kwargs);
}

using Tokens = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;

// Makes the result lists of a call on `trie`: ids as the trie's shared ints.
struct TrieLists {
    // This is a reference to the trie's shared id ints, so a TrieLists is used only while its trie
    // argument is alive.
    IdObjects& ids;
    explicit TrieLists(const TrieArg& trie) : ids(trie_ids(trie)) {}
    // Overload resolution on the result type picks the list kind: strings for Tokens, ints for
    // Ids.
    Ref operator()(const Tokens& v) { return str_list(v); }
    Ref operator()(const Ids& v) { return ids.list(v); }
};

template <typename T>
Ref nested_list(const std::vector<T>& per_text, TrieLists& lists) {
    // Collections are held off while the outer list and every inner list are created.
    GcPause no_collections;
    Ref outer = new_list(per_text.size());
    for (std::size_t i = 0; i < per_text.size(); ++i) list_set(outer.get(), i, lists(per_text[i]));
    return outer;
}

// Inner is a template argument, so each encoder gets its own instantiation. T fixes the result
// shape, and with it the TrieLists overload used.
template <typename T, Result<T> (*Inner)(std::string_view, const FastPrefixTrie&, bool, const NormalizeOptions&)>
PyObject* native_one(const char* fname, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a = native_intake(fname, "text", args, kwargs);
        std::string_view text = to_text(a[0], "text");
        NativeArgs n = native_args(a);
        // A rejected text is raised here, before any Python list is made.
        T result = unwrap(Inner(text, *n.trie.trie, n.byte_fallback, n.options));
        return TrieLists(n.trie)(result).release();
    });
}

template <typename T, Result<T> (*Inner)(std::string_view, const FastPrefixTrie&, bool, const NormalizeOptions&)>
PyObject* native_batch(const char* fname, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a = native_intake(fname, "texts", args, kwargs);
        // All non-text arguments are converted before the texts are extracted, so their errors
        // come first.
        NativeArgs n = native_args(a);
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
        const FastPrefixTrie& trie = *n.trie.trie;
        const std::size_t count = batch.views.size();
        TrieLists lists(n.trie);
        // Below the threshold, texts are encoded serially. The first rejected text raises through
        // unwrap, and the texts after it are skipped.
        if (count < kParallelBatchMin) {
            std::vector<T> results;
            results.reserve(count);
            for (std::string_view text : batch.views)
                results.push_back(unwrap(Inner(text, trie, n.byte_fallback, n.options)));
            return nested_list(results, lists).release();
        }
        // At or above the threshold, batch_lists spreads the texts over the worker pool. Results
        // are converted through the same TrieLists as the serial path.
        return batch_lists(
                   count, [&](std::size_t i) { return Inner(batch.views[i], trie, n.byte_fallback, n.options); }, lists)
            .release();
    });
}

PyObject* fast_encode_text_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // Only space_char is accepted here, not the other normalization options.
        Args a("fast_encode_text_batch", {"texts", "trie", "byte_fallback", "space_char"}, 2, args, kwargs);
        TrieArg trie = to_trie(a[1], "trie");
        // byte_fallback defaults to true when omitted, matching the doc string below.
        bool byte_fallback = flag_arg(a, 2, true);
        char32_t space_char = char_arg(a, 3, U' ');
        // The check runs only when space_char was actually passed, so the default space is never
        // tested against the reserved escape characters.
        if (a[3] && (space_char == kEscapeLead || space_char == kEscapeSpace))
            raise_core(CoreError{"space_char conflicts with reserved metaspace escape characters"});
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
        TrieLists lists(trie);
        // Unlike native_batch, this always goes through batch_lists, whatever the batch size.
        return batch_lists(
                   batch.views.size(),
                   [&](std::size_t i) {
                       // The text's index in the batch is passed along with the text.
                       return encode_text_batch_one(batch.views[i], i, *trie.trie, byte_fallback, space_char);
                   },
                   lists)
            .release();
    });
}

PyObject* fast_encode_text_native_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return native_one<Tokens, encode_text_native_inner>("fast_encode_text_native", args, kwargs);
}

PyObject* fast_encode_text_native_ids_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return native_one<Ids, encode_text_native_ids_inner>("fast_encode_text_native_ids", args, kwargs);
}

PyObject* fast_encode_text_native_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return native_batch<Tokens, encode_text_native_inner>("fast_encode_text_native_batch", args, kwargs);
}

PyObject* fast_encode_text_native_ids_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return native_batch<Ids, encode_text_native_ids_inner>("fast_encode_text_native_ids_batch", args, kwargs);
}

PyObject* fast_pre_tokenize_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_pre_tokenize", {"text"}, 1, args, kwargs);
        std::string_view text = to_text(a[0], "text");
        // Filled by snapped_pretoken_ranges with (start, end) byte offsets into `text`.
        std::vector<ByteRange> pieces;
        snapped_pretoken_ranges(text, get_full_pretok_regex(), pieces);
        Ref list = new_list(pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i)
            list_set(list.get(), i, new_str(text.substr(pieces[i].first, pieces[i].second - pieces[i].first)));
        return list.release();
    });
}

}  // namespace

PyMethodDef fast_encode_text_batch_def = function_def(
    "fast_encode_text_batch", fast_encode_text_batch_impl,
    "fast_encode_text_batch(texts, trie, byte_fallback=True, space_char=' ')\n--\n\n"
    "Native end-to-end pipeline: raw texts -> normalize -> regex pre-tokenize -> Viterbi DAG -> token IDs.\n"
    "Executes completely in parallel across all CPU cores with the Python GIL released.");

PyMethodDef fast_encode_text_native_def = function_def(
    "fast_encode_text_native", fast_encode_text_native_impl,
    "fast_encode_text_native(text, trie, byte_fallback=True, " QUILLSTEM_NORMALIZE_SIGNATURE
    ")\n--\n\n"
    "Fused single-text encode: normalization, the full pre-tokenizer pattern and Viterbi decoding in one call\n"
    "into the native core, returning the token strings. It matches the Python pipeline only when the caller\n"
    "gates on the same configuration the Python path would use, and it also refuses texts that would need\n"
    "security-shield escaping (metaspace escape characters, control-token syntax after NFKC).");

PyMethodDef fast_encode_text_native_ids_def = function_def(
    "fast_encode_text_native_ids", fast_encode_text_native_ids_impl,
    "fast_encode_text_native_ids(text, trie, byte_fallback=True, " QUILLSTEM_NORMALIZE_SIGNATURE
    ")\n--\n\n"
    "Fused single-text encode to token ids: normalization, the full pre-tokenizer pattern and Viterbi decoding\n"
    "to unsigned 32-bit ids in one call into the native core.");

PyMethodDef fast_encode_text_native_batch_def = function_def(
    "fast_encode_text_native_batch", fast_encode_text_native_batch_impl,
    "fast_encode_text_native_batch(texts, trie, byte_fallback=True, " QUILLSTEM_NORMALIZE_SIGNATURE
    ")\n--\n\n"
    "Fused batch encode to token strings in one call into the native core, with the texts spread over the\n"
    "worker pool. Any per-text rejection (control-token syntax, for example) fails the whole batch, so that\n"
    "the caller can fall back to the Python pipeline for the whole batch.");

PyMethodDef fast_encode_text_native_ids_batch_def = function_def(
    "fast_encode_text_native_ids_batch", fast_encode_text_native_ids_batch_impl,
    "fast_encode_text_native_ids_batch(texts, trie, byte_fallback=True, " QUILLSTEM_NORMALIZE_SIGNATURE
    ")\n--\n\n"
    "Fused batch encode to token ids in one call into the native core, with the texts spread over the worker\n"
    "pool; returns one list of unsigned 32-bit ids per text.");

PyMethodDef fast_pre_tokenize_def =
    function_def("fast_pre_tokenize", fast_pre_tokenize_impl, "fast_pre_tokenize(text)\n--\n\n");

}  // namespace quillstem::py
