// Lattice decode entry points and the ViterbiSpan class.
#include <new>

#include "batch_input.hpp"
#include "batch_lists.hpp"
#include "cache/cached_decode.hpp"
#include "id_objects.hpp"
#include "model/viterbi.hpp"
#include "registry.hpp"
#include "text/unicode.hpp"
#include "train/diagnostics.hpp"
#include "worker_pool.hpp"

namespace quillstem::py {
namespace {

// ---- ViterbiSpan ----------------------------------------------------------------

struct SpanObject {
    // Every getter holds a SharedBorrow on this counter while it reads `span`.
    PyObject_HEAD BorrowCounter borrow;
    // Built with placement new in new_span and destroyed by hand in span_dealloc, because the
    // object's memory comes raw from tp_alloc.
    ViterbiSpan span;
};

SpanObject* span_of(PyObject* self) { return reinterpret_cast<SpanObject*>(self); }

// Instances come only from here: the type refuses construction from Python.
template <typename S>
Ref new_span(S&& span) {
    PyTypeObject* type = span_type();
    // Looked up once, on the first call. Every later call reuses the allocator from the type
    // returned at that point.
    static auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj = own(alloc(type, 0));
    auto* s = span_of(obj.get());
    // Constructed in field order; span_dealloc destroys them in the reverse order.
    new (&s->borrow) BorrowCounter();
    new (&s->span) ViterbiSpan(std::forward<S>(span));
    return obj;
}

// No C++ destructor runs on its own for this struct, so both members are destroyed explicitly
// before the memory is freed.
void span_dealloc(PyObject* self) {
    dealloc_object(self, [](PyObject* o) {
        auto* s = span_of(o);
        s->span.~ViterbiSpan();
        s->borrow.~BorrowCounter();
    });
}

// Shared body of the four read-only getters. `build` returns a Ref, and release() hands that new
// reference to the interpreter as the getter's result. A thrown error becomes a null return
// through guarded.
template <typename F>
PyObject* span_getter(PyObject* self, F&& build) {
    return guarded([&]() -> PyObject* {
        auto* s = span_of(self);
        SharedBorrow borrow(s->borrow);
        return build(s->span).release();
    });
}

PyObject* get_token(PyObject* self, void*) {
    return span_getter(self, [](const ViterbiSpan& s) { return new_str(s.token); });
}
PyObject* get_token_id(PyObject* self, void*) {
    // The id is optional in ViterbiSpan, so it goes through new_opt_id rather than new_int.
    return span_getter(self, [](const ViterbiSpan& s) { return new_opt_id(s.token_id); });
}
PyObject* get_start(PyObject* self, void*) {
    return span_getter(self, [](const ViterbiSpan& s) { return new_int(s.start); });
}
PyObject* get_end(PyObject* self, void*) {
    return span_getter(self, [](const ViterbiSpan& s) { return new_int(s.end); });
}

// Every setter is null, so all four attributes are read-only. The all-null row ends the table.
PyGetSetDef kSpanGetSet[] = {
    {"token", get_token, nullptr, nullptr, nullptr}, {"token_id", get_token_id, nullptr, nullptr, nullptr},
    {"start", get_start, nullptr, nullptr, nullptr}, {"end", get_end, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassSlots kSpanSlots = class_slots(nullptr, span_dealloc, nullptr, kSpanGetSet, "");

// The type cannot be called from Python; new_span is the only constructor.
PyType_Spec kSpanTypeDef = {"builtins.ViterbiSpan", sizeof(SpanObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSpanSlots.data()};

// ---- the per-text operation ---------------------------------------------------------

// One text's segmentation: the cache's shared record, or the spans of a
// pruned decode (which never enters the cache).
struct Decoded {
    // Null when the decode was bounded; in that case `direct` holds the result. build_list may
    // also fill `direct` from `cached` when spans are requested.
    SharedSegments cached;
    std::vector<ViterbiSpan> direct;
};

// With no bound, the result comes from decode_cached as a shared record. With a bound,
// viterbi_decode runs every time and its spans go only into `direct`.
Result<Decoded> decode_one(std::string_view text, const FastPrefixTrie& trie, bool byte_fallback,
                           std::optional<std::size_t> max_edges_per_node) {
    if (!max_edges_per_node) {
        auto list = decode_cached(text, trie, byte_fallback);
        if (!list) return std::unexpected(std::move(list.error()));
        return Decoded{std::move(*list), {}};
    }
    auto spans = viterbi_decode(text, trie, byte_fallback, max_edges_per_node);
    if (!spans) return std::unexpected(std::move(spans.error()));
    return Decoded{nullptr, std::move(*spans)};
}

// The first span without an id, in text order, fails the text.
Status require_ids(const Decoded& d) {
    // For a cached record, one call answers whether every token has an id. first_without_id then
    // names the token used in the error message.
    if (d.cached) {
        if (d.cached->has_all_ids()) return {};
        return fail(token_without_id_message("", d.cached->token(d.cached->first_without_id())));
    }
    // For a direct result, the spans are scanned in text order, so the earliest span without an id
    // is the one reported.
    for (const ViterbiSpan& s : d.direct)
        if (!s.token_id) return fail(token_without_id_message("", s.token));
    return {};
}

// Chooses what each list item is: a ViterbiSpan object, a token string, or an id int.
enum class Output { spans, tokens, ids };

// `ids` gives the ints of ids (Output::ids only).
Ref build_list(Decoded&& d, Output out, IdObjects* ids) {
    // The cache keeps no spans: they are built from its record when asked for.
    if (d.cached && out == Output::spans) d.direct = d.cached->spans();
    // Null for spans, because the spans were just copied into `direct`. For tokens and ids, a
    // cached result is read straight from its record without building spans.
    const CachedWord* c = out == Output::spans ? nullptr : d.cached.get();
    // The length comes from the source actually read, either the cached record or the direct
    // spans.
    const std::size_t n = c != nullptr ? c->size() : d.direct.size();
    Ref list = new_list(n);
    for (std::size_t i = 0; i < n; ++i) {
        switch (out) {
            // Spans are moved out of `direct`, which is why build_list takes `d` as an rvalue and
            // consumes it.
            case Output::spans: list_set(list.get(), i, new_span(std::move(d.direct[i]))); break;
            case Output::tokens:
                list_set(list.get(), i, new_str(c != nullptr ? c->token(i) : d.direct[i].token));
                break;
            case Output::ids:
                // The optional id is dereferenced without a check. Every Output::ids caller ran
                // require_ids first, which guarantees every span has an id.
                list_set(list.get(), i, ids->get(c != nullptr ? c->ids()[i] : *d.direct[i].token_id));
                break;
        }
    }
    return list;
}

// An omitted bound gives nullopt, which selects the cached, unbounded decode. Zero raises a
// ValueError. A value such as 4 selects the direct decode with that limit.
std::optional<std::size_t> edge_bound(const Args& a, std::size_t i) {
    auto k = opt_usize_arg(a, i);
    if (k && *k == 0) raise(PyExc_ValueError, "max_edges_per_node must be greater than zero");
    return k;
}

PyObject* decode_batch(const char* fname, Output out, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // The first three parameters are required; max_edges_per_node may be omitted.
        Args a(fname, {"texts", "trie", "byte_fallback", "max_edges_per_node"}, 3, args, kwargs);
        TrieArg trie = to_trie(a[1], "trie");
        bool byte_fallback = to_flag(a[2], "byte_fallback");
        auto k = edge_bound(a, 3);  // checked before the texts are looked at
        // These are views into the caller's strings. `batch` must stay alive until every text has
        // been decoded.
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
        const std::size_t n = batch.views.size();
        // Returns a Result instead of raising and touches only native data. That lets batch_lists
        // run it on worker threads.
        auto per_text = [&](std::size_t i) -> Result<Decoded> {
            auto d = decode_one(batch.views[i], *trie.trie, byte_fallback, k);
            if (d && out == Output::ids) {
                // For ids, a text that contains a token without an id becomes a failed result, not
                // a list.
                if (auto ok = require_ids(*d); !ok) return std::unexpected(std::move(ok.error()));
            }
            return d;
        };
        // The trie's id objects are fetched once, before any list is built, and shared by every
        // text.
        IdObjects* ids = out == Output::ids ? &trie_ids(trie) : nullptr;
        auto to_item = [out, ids](Decoded& d) { return build_list(std::move(d), out, ids); };
        // Batches of kParallelBatchMin texts or more go to batch_lists. Smaller batches are
        // decoded one by one on this thread.
        if (n >= kParallelBatchMin) return batch_lists(n, per_text, to_item).release();
        std::vector<Decoded> results;
        results.reserve(n);
        // unwrap throws on the first failed text. The texts after it are never decoded, and no
        // list is returned.
        for (std::size_t i = 0; i < n; ++i) results.push_back(unwrap(per_text(i)));
        // Garbage collection is held off while the nested lists are allocated.
        GcPause no_collections;
        Ref outer = new_list(n);
        for (std::size_t i = 0; i < n; ++i) list_set(outer.get(), i, to_item(results[i]));
        return outer.release();
    });
}

PyObject* fast_viterbi_decode_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_viterbi_decode", {"text", "trie", "byte_fallback", "max_edges_per_node"}, 3, args, kwargs);
        std::string_view text = to_text(a[0], "text");
        TrieArg trie = to_trie(a[1], "trie");
        bool byte_fallback = to_flag(a[2], "byte_fallback");
        auto k = edge_bound(a, 3);
        // A single text always yields ViterbiSpan objects, so require_ids is not needed here.
        return build_list(unwrap(decode_one(text, *trie.trie, byte_fallback, k)), Output::spans, nullptr).release();
    });
}

PyObject* fast_viterbi_decode_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return decode_batch("fast_viterbi_decode_batch", Output::spans, args, kwargs);
}
PyObject* fast_encode_tokens_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return decode_batch("fast_encode_tokens_batch", Output::tokens, args, kwargs);
}
PyObject* fast_encode_ids_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return decode_batch("fast_encode_ids_batch", Output::ids, args, kwargs);
}

}  // namespace

// The text before "\n--\n\n" is what the interpreter exposes as the function's signature; the text
// after it is the docstring.
PyMethodDef fast_viterbi_decode_def =
    function_def("fast_viterbi_decode", fast_viterbi_decode_impl,
                 "fast_viterbi_decode(text, trie, byte_fallback, max_edges_per_node=None)\n--\n\n"
                 "Computes the most probable segmentation using Python character offsets.");
PyMethodDef fast_viterbi_decode_batch_def =
    function_def("fast_viterbi_decode_batch", fast_viterbi_decode_batch_impl,
                 "fast_viterbi_decode_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n"
                 "Computes the most probable segmentations of a batch of strings concurrently on the worker pool,\n"
                 "releasing the interpreter lock.");
PyMethodDef fast_encode_tokens_batch_def =
    function_def("fast_encode_tokens_batch", fast_encode_tokens_batch_impl,
                 "fast_encode_tokens_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n"
                 "Encodes a batch of strings to token strings, without the ViterbiSpan wrapper,\n"
                 "in a single native call with minimal conversion.");
PyMethodDef fast_encode_ids_batch_def =
    function_def("fast_encode_ids_batch", fast_encode_ids_batch_impl,
                 "fast_encode_ids_batch(texts, trie, byte_fallback, max_edges_per_node=None)\n--\n\n"
                 "Encodes a batch of strings directly to integer token ids on parallel workers,\n"
                 "releasing the interpreter lock.");

PyTypeObject* span_type() { return kept_type<kSpanTypeDef>(); }

}  // namespace quillstem::py
