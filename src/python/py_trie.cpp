// The FastPrefixTrie class.
#include <new>

#include "id_objects.hpp"
#include "model/id_index.hpp"
#include "registry.hpp"

namespace quillstem::py {
namespace {

// Every instance is allocated with basicsize sizeof(TrieObject) from kTypeDef, so this cast is how
// each method reaches the borrow counter and the trie pointer.
TrieObject* self_of(PyObject* self) { return reinterpret_cast<TrieObject*>(self); }

// Creates an instance with an optional max_subword_len; the type's own tp_alloc slot is used so a
// subclass is allocated through its own slot.
PyObject* trie_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        Args a("FastPrefixTrie", {"max_subword_len"}, 0, args, kwargs);
        auto limit = opt_usize_arg(a, 0);
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        Ref obj = own(alloc(type, 0));
        auto* t = self_of(obj.get());
        // tp_alloc returns raw memory, so the BorrowCounter must be constructed in place before
        // any borrow is taken on it.
        new (&t->borrow) BorrowCounter();
        // The heap FastPrefixTrie is owned through the trie field and released by dealloc_owner
        // when the object is freed.
        t->trie = new FastPrefixTrie(FastPrefixTrie::make(limit));
        return obj.release();
    });
}

PyObject* trie_insert(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Insertion changes the trie, so it runs under an exclusive borrow; token_id must be passed
    // but may be None.
    return exclusive_method(self_of(self), "FastPrefixTrie.insert", {"token", "log_p", "token_id"}, 3, args, kwargs,
                            [&](const Args& a, auto* t) -> PyObject* {
                                std::string_view token = to_text(a[0], "token");
                                double log_p = to_real(a[1], "log_p");
                                std::optional<std::uint32_t> id;
                                // None leaves the id empty; any other value must fit in 32 bits.
                                if (!a.is_none(2)) id = to_u32(a[2], "token_id");
                                unwrap(t->trie->insert_token(token, id, log_p));
                                return none();
                            });
}

PyObject* trie_contains(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Read-only lookups run under a shared borrow, so several may hold the trie at once.
    return shared_method(self_of(self), "FastPrefixTrie.contains", {"token"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             std::string_view token = to_text(a[0], "token");
                             return PyBool_FromLong(t->trie->exact_metadata(token).has_value());
                         });
}

PyObject* trie_common_prefix_search(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(self_of(self), "FastPrefixTrie.common_prefix_search", {"text"}, 1, args, kwargs,
                         [&](const Args& a, auto* t) -> PyObject* {
                             std::string_view text = to_text(a[0], "text");
                             std::vector<PrefixMatch> found = t->trie->common_prefix_search_utf8(text);
                             // Each match becomes (token, token_id or None, log_p, char_length),
                             // in the order the core returns them.
                             return list_of(found,
                                            [](const PrefixMatch& m) {
                                                return tuple_of(new_str(m.token), new_opt_id(m.token_id),
                                                                new_float(m.log_p), new_int(m.char_length));
                                            })
                                 .release();
                         });
}

PyObject* trie_clear_seg_cache(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Runs through shared_method like the queries, not under the exclusive borrow that insert
    // takes.
    return shared_method(self_of(self), "FastPrefixTrie.clear_seg_cache", {}, 0, args, kwargs,
                         [&](const Args&, auto* t) -> PyObject* {
                             t->trie->clear_seg_cache();
                             return none();
                         });
}

PyObject* trie_seg_cache_len(PyObject* self, PyObject* args, PyObject* kwargs) {
    return shared_method(
        self_of(self), "FastPrefixTrie.seg_cache_len", {}, 0, args, kwargs,
        [&](const Args&, auto* t) -> PyObject* { return new_int(t->trie->seg_cache_len()).release(); });
}

// Getter for max_subword_len: None when the trie has no limit, otherwise the limit as an int.
PyObject* get_max_subword_len(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        auto* t = self_of(self);
        SharedBorrow borrow(t->borrow);
        auto v = t->trie->max_subword_len();
        return v ? new_int(*v).release() : none();
    });
}

int set_max_subword_len(PyObject* self, PyObject* value, void*) {
    return guarded_int([&]() -> int {
        // A null value means the attribute is being deleted, which is refused.
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute 'max_subword_len'");
        std::optional<std::size_t> limit;
        // The value is converted before the borrow is taken, so no borrow is held while
        // Python-side conversion runs; None removes the limit.
        if (value != Py_None) limit = to_usize(value, "val");
        auto* t = self_of(self);
        // Changing the limit needs the exclusive borrow, which is released when this scope ends.
        ExclusiveBorrow borrow(t->borrow);
        t->trie->set_max_subword_len(limit);
        return 0;
    });
}

// ---- pickling ----------------------------------------------------------------------

// (rebuild, (max_subword_len, entries)) with the entries as (token, log_p,
// token_id or None) in (id, token) order, so the same contents give the same
// bytes. A subclass's instance also names its class and carries its
// __dict__. The word cache stays behind.
PyObject* trie_reduce(PyObject* self, PyObject* args, PyObject* kwargs) {
    // Builds the pickle tuple under a shared borrow; the module is imported on each call to fetch
    // the rebuild function.
    return shared_method(self_of(self), "FastPrefixTrie.__reduce__", {}, 0, args, kwargs,
                         [&](const Args&, auto* t) -> PyObject* {
                             Ref module = own(PyImport_ImportModule("quillstem_core"));
                             Ref rebuild = own(PyObject_GetAttrString(module.get(), "_rebuild_fast_prefix_trie"));
                             // order holds indices into tokens(), so each entry below is looked up
                             // through it rather than taken in storage order.
                             const std::vector<std::uint32_t> order = vocab_order(*t->trie);
                             const std::span<const TrieToken> tokens = t->trie->tokens();
                             Ref entries = new_list(order.size());
                             for (std::size_t i = 0; i < order.size(); ++i) {
                                 const TrieToken& token = tokens[order[i]];
                                 Ref tup = new_tuple(3);
                                 tuple_set(tup.get(), 0, new_str(token.text));
                                 tuple_set(tup.get(), 1, new_float(token.log_p));
                                 tuple_set(tup.get(), 2, new_opt_id(token.token_id));
                                 list_set(entries.get(), i, std::move(tup));
                             }
                             // Only the exact FastPrefixTrie counts as non-subclass; the class is
                             // then added as a third state item, matching rebuild's cls parameter.
                             const bool subclass = Py_TYPE(self) != trie_type();
                             auto limit = t->trie->max_subword_len();
                             Ref state = new_tuple(subclass ? 3 : 2);
                             tuple_set(state.get(), 0, limit ? new_int(*limit) : Ref(none()));
                             tuple_set(state.get(), 1, std::move(entries));
                             Ref dict;
                             if (subclass) {
                                 // The extra reference is taken because the Ref handed to
                                 // tuple_set adopts one.
                                 Py_INCREF(reinterpret_cast<PyObject*>(Py_TYPE(self)));
                                 tuple_set(state.get(), 2, Ref(reinterpret_cast<PyObject*>(Py_TYPE(self))));
                                 // A missing __dict__ leaves dict null; only an AttributeError is
                                 // expected and cleared, and any other error propagates.
                                 dict = Ref(PyObject_GetAttrString(self, "__dict__"));
                                 if (!dict) {
                                     if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
                                     PyErr_Clear();  // a subclass with __slots__ only
                                 }
                             }
                             // An empty __dict__ is left out, so the result is a 2-tuple unless
                             // there is instance state to restore.
                             const bool with_dict = dict && PyObject_Length(dict.get()) > 0;
                             // With a third item, pickle restores that dict onto the rebuilt
                             // object after calling rebuild.
                             Ref result = new_tuple(with_dict ? 3 : 2);
                             tuple_set(result.get(), 0, std::move(rebuild));
                             tuple_set(result.get(), 1, std::move(state));
                             if (with_dict) tuple_set(result.get(), 2, std::move(dict));
                             return result.release();
                         });
}

PyObject* rebuild_fast_prefix_trie_impl(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // max_subword_len and entries are required; cls defaults to None, which rebuilds a plain
        // FastPrefixTrie.
        Args a("_rebuild_fast_prefix_trie", {"max_subword_len", "entries", "cls"}, 2, args, kwargs);
        auto limit = opt_usize_arg(a, 0);
        PyTypeObject* type = trie_type();
        if (!a.is_none(2)) {
            PyObject* cls = a[2];
            // cls must be a type object and FastPrefixTrie or a subtype of it, so the allocated
            // memory is laid out as a TrieObject.
            if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), type))
                raise(PyExc_TypeError, "_rebuild_fast_prefix_trie: cls must be FastPrefixTrie or a subclass of it");
            type = reinterpret_cast<PyTypeObject*>(cls);
        }
        PyObject* entries = a[1];
        // PyList_Check also accepts list subclasses.
        if (!PyList_Check(entries)) raise(PyExc_TypeError, "_rebuild_fast_prefix_trie: entries must be a list");
        // The new object's own trie is filled before anyone else can see it.
        auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
        // Built the same way as trie_new: tp_alloc of the chosen type, then the in-place
        // BorrowCounter and a fresh trie.
        Ref obj = own(alloc(type, 0));
        auto* t = self_of(obj.get());
        new (&t->borrow) BorrowCounter();
        t->trie = new FastPrefixTrie(FastPrefixTrie::make(limit));
        // The size is read again each time: converting an entry can run code
        // that changes the list.
        for (Py_ssize_t i = 0; i < PyList_Size(entries); ++i) {
            // A strong reference keeps the entry alive even if the list drops it while the entry
            // is converted.
            Ref item(Py_NewRef(check(PyList_GetItem(entries, i))));
            // Tuple subclasses pass PyTuple_Check; any length other than exactly 3 is rejected.
            if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 3)
                raise(PyExc_TypeError, "_rebuild_fast_prefix_trie: each entry must be a tuple of 3");
            // The token text is copied into an owned std::string before log_p and token_id are
            // converted.
            std::string token(to_text(PyTuple_GetItem(item.get(), 0), "token"));
            double log_p = to_real(PyTuple_GetItem(item.get(), 1), "log_p");
            PyObject* id_obj = PyTuple_GetItem(item.get(), 2);
            std::optional<std::uint32_t> id;
            if (id_obj != Py_None) id = to_u32(id_obj, "token_id");
            // Tokens are inserted in list order; an error from the core stops the rebuild and the
            // half-filled object is freed with obj.
            unwrap(t->trie->insert_token(token, id, log_p));
        }
        return obj.release();
    });
}

// The table ends with the all-null sentinel entry that CPython uses to find its end.
PyMethodDef kMethods[] = {
    function_def("insert", trie_insert,
                 "insert($self, token, log_p, token_id)\n--\n\n"
                 "Inserts a non-empty subword with a finite log probability."),
    function_def("common_prefix_search", trie_common_prefix_search,
                 "common_prefix_search($self, text)\n--\n\n"
                 "Finds all matching prefixes for a slice of text starting at position 0.\n"
                 "Returns tuples of (token, token_id, log_p, char_length)."),
    function_def("contains", trie_contains,
                 "contains($self, token)\n--\n\nChecks whether the exact token exists in the Trie."),
    function_def("clear_seg_cache", trie_clear_seg_cache,
                 "clear_seg_cache($self)\n--\n\nClears the shared word-level segmentation memoization cache."),
    function_def("seg_cache_len", trie_seg_cache_len,
                 "seg_cache_len($self)\n--\n\nReturns the number of cached segmentations."),
    // ---- pickling and copying
    function_def("__reduce__", trie_reduce,
                 "__reduce__($self)\n--\n\n"
                 "Pickles the tokens with their log probabilities and ids, and max_subword_len (not\n"
                 "the word cache); the same contents always give the same bytes."),
    {nullptr, nullptr, 0, nullptr},
};

// FastPrefixTrie(tokens=8000, max_subword_len=None), under the class's own name.
PyObject* trie_repr(PyObject* self) {
    // Formats as Name(tokens=N, max_subword_len=L), e.g. FastPrefixTrie(tokens=3,
    // max_subword_len=None).
    return guarded([&]() -> PyObject* {
        auto* t = self_of(self);
        std::size_t tokens = 0;
        std::optional<std::size_t> limit;
        {
            SharedBorrow borrow(t->borrow);
            tokens = t->trie->tokens().size();
            limit = t->trie->max_subword_len();
        }
        // Py_TYPE(self) is used, so a subclass instance shows its own class name.
        Ref name = own(PyType_GetName(Py_TYPE(self)));
        Ref limit_obj = limit ? new_int(*limit) : Ref(none());
        // %U takes the name object, %zu the size_t count and %R the repr of the limit object.
        return PyUnicode_FromFormat("%U(tokens=%zu, max_subword_len=%R)", name.get(), tokens, limit_obj.get());
    });
}

// One get/set pair, max_subword_len, then the null sentinel entry.
PyGetSetDef kGetSet[] = {
    {"max_subword_len", get_max_subword_len, set_max_subword_len, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// dealloc_owner is given &TrieObject::trie so deallocation frees the heap FastPrefixTrie that
// trie_new and rebuild allocate.
ClassSlots kSlots = class_slots(trie_new, dealloc_owner<TrieObject, &TrieObject::trie>, kMethods, kGetSet,
                                "FastPrefixTrie(max_subword_len=None)\n--\n\n", trie_repr);

// Py_TPFLAGS_BASETYPE allows Python subclasses, which trie_reduce and the rebuild function handle
// through cls and __dict__.
PyType_Spec kTypeDef = {"builtins.FastPrefixTrie", sizeof(TrieObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        kSlots.data()};

}  // namespace

// Defined outside the anonymous namespace so other translation units can refer to it; trie_reduce
// looks the function up by this name on quillstem_core.
PyMethodDef rebuild_fast_prefix_trie_def =
    function_def("_rebuild_fast_prefix_trie", rebuild_fast_prefix_trie_impl,
                 "_rebuild_fast_prefix_trie(max_subword_len, entries, cls=None)\n--\n\n"
                 "Rebuilds a pickled FastPrefixTrie (or subclass instance) from its tokens.");

// The type object that trie_reduce compares against to detect subclasses and that the rebuild
// function checks cls against and allocates from by default.
PyTypeObject* trie_type() { return kept_type<kTypeDef>(); }

}  // namespace quillstem::py
