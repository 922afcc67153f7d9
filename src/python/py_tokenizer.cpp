// The FastTokenizer class and the batch diagnostics.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "batch_input.hpp"
#include "batch_lists.hpp"
#include "clock.hpp"
#include "fast_tokenizer.hpp"
#include "id_arena.hpp"
#include "id_objects.hpp"
#include "registry.hpp"
#include "worker_pool.hpp"

namespace quillstem::py {
namespace {

struct TokenizerObject {
    PyObject_HEAD
    BorrowCounter borrow;
    TokenizerCore* core;
    IdObjects* ids;
};

TokenizerObject* self_of(PyObject* self) { return reinterpret_cast<TokenizerObject*>(self); }

// ---- vocabulary conversion ------------------------------------------------------

std::string type_name_of(PyObject* o) {
    Ref n(PyType_GetName(Py_TYPE(o)));
    Py_ssize_t len = 0;
    const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), &len) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return std::string(s, static_cast<std::size_t>(len));
}

[[noreturn]] void vocab_error(PyObject* type, const std::string& message, const char* name) {
    PyErr_SetString(type, message.c_str());
    add_processing_note(name);
    throw PythonError{};
}

[[noreturn]] void vocab_pending_error(const char* name) {
    add_processing_note(name);
    throw PythonError{};
}

// One (token, log_p, token_id) tuple.
VocabEntry to_vocab_entry(PyObject* item, const char* name) {
    if (!PyTuple_Check(item))
        vocab_error(PyExc_TypeError, "'" + type_name_of(item) + "' object is not an instance of 'tuple'", name);
    Py_ssize_t n = PyTuple_Size(item);
    if (n != 3)
        vocab_error(PyExc_ValueError,
                    "expected tuple of length 3, but got tuple of length " + std::to_string(n), name);
    VocabEntry e;
    e.token = std::string(to_text(PyTuple_GetItem(item, 0), name));
    e.log_p = to_real(PyTuple_GetItem(item, 1), name);
    e.token_id = to_u32(PyTuple_GetItem(item, 2), name);
    return e;
}

// A sequence (never a str) of vocabulary tuples, read from start to end. The
// token texts are copied: items of a lazy sequence may die as soon as read.
std::vector<VocabEntry> to_vocab(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) vocab_error(PyExc_TypeError, "a string cannot be taken as a sequence", name);
    if (!PySequence_Check(o))
        vocab_error(PyExc_TypeError, "'" + type_name_of(o) + "' object is not an instance of 'Sequence'", name);
    std::vector<VocabEntry> out;
    // The size of a list or tuple is known without calling into Python.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) out.reserve(static_cast<std::size_t>(PyObject_Size(o)));
    Ref it(PyObject_GetIter(o));
    if (!it) vocab_pending_error(name);
    for (;;) {
        Ref item(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) vocab_pending_error(name);
            break;
        }
        out.push_back(to_vocab_entry(item.get(), name));
    }
    return out;
}

// ---- construction and lifetime ---------------------------------------------------

PyObject* tok_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("FastTokenizer", {"vocab", "space_char", "byte_fallback"}, 0, args, kwargs);
        std::vector<VocabEntry> vocab;
        if (!a.is_none(0)) vocab = to_vocab(a[0], a.name(0));
        auto core = std::make_unique<TokenizerCore>();
        auto ids = std::make_unique<IdObjects>();
        core->space_char = char_arg(a, 1, kMetaspace);
        core->byte_fallback = flag_arg(a, 2, true);
        // A reserved space_char is accepted here; every encode refuses it.
        unwrap(core->load_vocab(vocab));
        ids->prefill(vocab);

        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref obj = own(alloc(type, 0));
        auto* t = self_of(obj.get());
        new (&t->borrow) BorrowCounter();
        t->core = core.release();
        t->ids = ids.release();
        return obj.release();
    });
}

void tok_dealloc(PyObject* self) {
    guarded_dealloc(self, [](PyObject* s) {
        auto* t = self_of(s);
        delete t->core;
        t->core = nullptr;
        delete t->ids;
        t->ids = nullptr;
        t->borrow.~BorrowCounter();
    });
    PyTypeObject* tp = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* tok_from_vocab(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("FastTokenizer.from_vocab", {"vocab"}, 1, args, kwargs);
        auto* t = self_of(self);
        ExclusiveBorrow borrow(t->borrow);
        // None is refused like any other non-sequence; the old trie stays.
        std::vector<VocabEntry> vocab = to_vocab(a[0], a.name(0));
        unwrap(t->core->load_vocab(vocab));
        t->ids->prefill(vocab);
        return none();
    });
}

// ---- encoding --------------------------------------------------------------------------

using Tokens = std::vector<std::string>;
using Ids = std::vector<std::uint32_t>;
using IdSpan = std::span<const std::uint32_t>;

// What a text's encode gives the list maker, per kind: tokens as their own
// vector; ids in a buffer lent to the call (one text) or in the batch's
// arena (a whole batch).
Result<Tokens> tokens_of(const TokenizerCore& core, std::string_view text, IdArena*) { return core.encode(text); }

// A buffer for one text's ids, taken from the calling thread for as long as
// this object lives and given back afterwards: the thread keeps one buffer
// between texts, so that a text costs no allocation. Making the result list
// can run Python code (the collector, finalizers) that encodes again on this
// thread; that call finds the thread's slot empty and gets a buffer of its
// own, so the ids read here are never cleared or moved underneath.
class LentIds {
public:
    LentIds() noexcept : ids_(std::exchange(slot(), Ids())) {}
    LentIds(LentIds&& o) noexcept : ids_(std::move(o.ids_)) { o.ids_ = Ids(); }
    LentIds& operator=(LentIds&&) = delete;
    ~LentIds() {
        // A long text's buffer is let go; an empty one (moved from) has
        // nothing to give back.
        if (ids_.capacity() == 0 || ids_.capacity() > kKeptIds) return;
        ids_.clear();
        if (slot().capacity() < ids_.capacity()) slot().swap(ids_);
    }
    Ids& ids() noexcept { return ids_; }
    const Ids& ids() const noexcept { return ids_; }

private:
    static constexpr std::size_t kKeptIds = std::size_t{1} << 16;
    static Ids& slot() noexcept {
        thread_local Ids buffer;
        return buffer;
    }
    Ids ids_;
};

Result<LentIds> ids_of_text(const TokenizerCore& core, std::string_view text, IdArena*) {
    LentIds lent;
    if (Status st = core.encode_ids_into(text, lent.ids()); !st) return std::unexpected(std::move(st.error()));
    return lent;
}

Result<IdSpan> ids_into_arena(const TokenizerCore& core, std::string_view text, IdArena* arena) {
    LentIds lent;
    if (Status st = core.encode_ids_into(text, lent.ids()); !st) return std::unexpected(std::move(st.error()));
    return arena->add(lent.ids());
}

Ref tokens_to_list(TokenizerObject*, const Tokens& tokens) { return str_list(tokens); }
Ref lent_ids_to_list(TokenizerObject* t, const LentIds& lent) { return t->ids->list(lent.ids()); }
Ref arena_ids_to_list(TokenizerObject* t, IdSpan ids) { return t->ids->list(ids); }

// encode / encode_ids: on the calling thread with the interpreter lock held.
// A METH_FASTCALL method: the call most often made, once per text, builds
// no argument tuple.
template <auto Encode, auto ToList>
PyObject* encode_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* fname) {
    return guarded([&]() -> PyObject* {
        Args a(fname, {"text"}, 1, args, nargs, kwnames);
        auto* t = self_of(self);
        SharedBorrow borrow(t->borrow);
        std::string_view text = to_text(a[0], a.name(0));
        auto result = unwrap(Encode(*t->core, text, nullptr));
        return ToList(t, result).release();
    });
}

// encode_batch / encode_ids_batch: always on the pool, lock released.
template <auto Encode, auto ToList>
PyObject* encode_many(PyObject* self, PyObject* args, PyObject* kwargs, const char* fname) {
    return guarded([&]() -> PyObject* {
        Args a(fname, {"texts"}, 1, args, kwargs);
        auto* t = self_of(self);
        SharedBorrow borrow(t->borrow);
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));
        const TokenizerCore& core = *t->core;
        IdArena arena;
        return batch_lists(
                   batch.views.size(), [&](std::size_t i) { return Encode(core, batch.views[i], &arena); },
                   [&](auto& result) { return ToList(t, result); })
            .release();
    });
}

PyObject* tok_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encode_one<tokens_of, tokens_to_list>(self, args, nargs, kwnames, "FastTokenizer.encode");
}
PyObject* tok_encode_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return encode_one<ids_of_text, lent_ids_to_list>(self, args, nargs, kwnames, "FastTokenizer.encode_ids");
}
PyObject* tok_encode_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return encode_many<tokens_of, tokens_to_list>(self, args, kwargs, "FastTokenizer.encode_batch");
}
PyObject* tok_encode_ids_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
    return encode_many<ids_into_arena, arena_ids_to_list>(self, args, kwargs, "FastTokenizer.encode_ids_batch");
}

#define KW_METHOD(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, doc}
#define FAST_KW_METHOD(name, fn, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef kMethods[] = {
    KW_METHOD("from_vocab", tok_from_vocab, "from_vocab($self, vocab)\n--\n\n"),
    FAST_KW_METHOD("encode", tok_encode, "encode($self, text)\n--\n\n"),
    KW_METHOD("encode_batch", tok_encode_batch, "encode_batch($self, texts)\n--\n\n"),
    FAST_KW_METHOD("encode_ids", tok_encode_ids, "encode_ids($self, text)\n--\n\n"),
    KW_METHOD("encode_ids_batch", tok_encode_ids_batch, "encode_ids_batch($self, texts)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kTokSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(tok_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tok_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("FastTokenizer(vocab=None, space_char='\\u2581', byte_fallback=True)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec kTokSpec = {"builtins.FastTokenizer", sizeof(TokenizerObject), 0, Py_TPFLAGS_DEFAULT, kTokSlots};

// ---- batch diagnostics -------------------------------------------------------------

PyObject* fast_diagnostic_batch_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("fast_diagnostic_batch", {"texts", "trie", "byte_fallback"}, 3, args, kwargs);
        TrieArg trie = to_trie(a[1], a.name(1));
        bool byte_fallback = to_flag(a[2], a.name(2));
        BorrowedBatch batch = unwrap(extract_borrowed_strings(a[0]));

        Result<BatchDiagnostics> result;
        auto start = Clock::now();
        {
            GilRelease release;
            result = diagnostic_batch(batch.views, *trie.trie, byte_fallback);
        }
        auto end = Clock::now();
        BatchDiagnostics d = unwrap(std::move(result));
        d.total = seconds_between(start, end);

        Ref dict = own(PyDict_New());
        auto put = [&](const char* key, double value) {
            Ref v = new_float(value);
            if (PyDict_SetItemString(dict.get(), key, v.get()) < 0) throw PythonError{};
        };
        put("total", d.total);
        put("norm", d.norm);
        put("pre", d.pre);
        put("viterbi", d.viterbi);
        put("alloc", d.alloc);
        put("chunks", static_cast<double>(d.chunks));
        put("tokens", static_cast<double>(d.tokens));
        put("edges", static_cast<double>(d.edges));
        put("states", static_cast<double>(d.states));
        return dict.release();
    });
}

}  // namespace

PyMethodDef fast_diagnostic_batch_def = function_def("fast_diagnostic_batch", fast_diagnostic_batch_impl,
                                                     "fast_diagnostic_batch(texts, trie, byte_fallback)\n--\n\n");

PyTypeObject* tokenizer_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kTokSpec));
    return type;
}

}  // namespace quillstem::py
