#include "batch_input.hpp"

#include <algorithm>

namespace quillstem::py {

namespace {

// collections.abc.Sequence, looked up once per process and kept (see
// keep_first: the import may let another thread in).
PyObject* sequence_abc() {
    static PyObject* cls = nullptr;
    if (cls != nullptr) return cls;
    Ref mod(PyImport_ImportModule("collections.abc"));
    return keep_first(cls, mod ? PyObject_GetAttrString(mod.get(), "Sequence") : nullptr);
}

// Room reserved up front for a sequence's items: a lazy sequence may report
// a length far beyond what it can deliver (range(10**12) fails on its first
// item), so its length is a hint, not an allocation size.
constexpr Py_ssize_t kMaxReservedItems = 1 << 16;

// Appends one item (a new reference) as a borrowed view, or reports why not.
Status take_item(BorrowedBatch& batch, Ref item) {
    if (!PyUnicode_Check(item.get())) {
        Ref name(PyType_GetName(Py_TYPE(item.get())));
        Py_ssize_t n = 0;
        const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
        std::string tname = s ? std::string(s, static_cast<std::size_t>(n)) : "?";
        if (!s) PyErr_Clear();
        return fail("batch elements must be strings: TypeError: '" + tname + "' object is not an instance of 'str'");
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(item.get(), &n);
    if (s == nullptr) return fail("batch elements must be strings: " + take_exception_display());
    batch.views.emplace_back(s, static_cast<std::size_t>(n));
    batch.owners.push_back(std::move(item));
    return {};
}

}  // namespace

Result<BorrowedBatch> extract_borrowed_strings(PyObject* texts) {
    BorrowedBatch batch;
    if (PyUnicode_Check(texts) || PyBytes_Check(texts))
        return fail("batch input must be a list or sequence of strings, not a single string/bytes object");

    // `room`: items to reserve; lists and tuples hold theirs already.
    auto read_indexed = [&](Py_ssize_t len, Py_ssize_t room, auto get) -> Result<BorrowedBatch> {
        batch.owners.reserve(static_cast<std::size_t>(room));
        batch.views.reserve(static_cast<std::size_t>(room));
        for (Py_ssize_t i = 0; i < len; ++i) {
            PyObject* item = get(i);
            if (item == nullptr) return fail(take_exception_display());
            if (auto st = take_item(batch, Ref(item)); !st) return std::unexpected(st.error());
        }
        return std::move(batch);
    };

    if (PyList_Check(texts)) {
        const Py_ssize_t len = PyList_Size(texts);
        return read_indexed(len, len, [&](Py_ssize_t i) -> PyObject* {
            // The list may not shrink while we hold the interpreter lock, but be safe.
            if (i >= PyList_Size(texts)) {
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return nullptr;
            }
            PyObject* o = PyList_GetItem(texts, i);
            Py_XINCREF(o);
            return o;
        });
    }
    if (PyTuple_Check(texts)) {
        const Py_ssize_t len = PyTuple_Size(texts);
        return read_indexed(len, len, [&](Py_ssize_t i) -> PyObject* {
            PyObject* o = PyTuple_GetItem(texts, i);
            Py_XINCREF(o);
            return o;
        });
    }

    int is_sequence = 0;
    if (PyObject* abc = sequence_abc()) {
        is_sequence = PyObject_IsInstance(texts, abc);
        if (is_sequence < 0) {
            PyErr_WriteUnraisable(texts);
            is_sequence = 0;
        }
    } else {
        PyErr_WriteUnraisable(texts);
    }
    if (is_sequence) {
        Py_ssize_t len = PySequence_Size(texts);
        if (len < 0) return fail(take_exception_display());
        return read_indexed(len, std::min(len, kMaxReservedItems),
                            [&](Py_ssize_t i) { return PySequence_GetItem(texts, i); });
    }

    Ref it(PyObject_GetIter(texts));
    if (!it) {
        PyErr_Clear();
        return fail("batch input must be a list, tuple, or sequence of strings");
    }
    for (;;) {
        PyObject* item = PyIter_Next(it.get());
        if (item == nullptr) {
            if (PyErr_Occurred()) return fail(take_exception_display());
            break;
        }
        if (auto st = take_item(batch, Ref(item)); !st) return std::unexpected(st.error());
    }
    return batch;
}

}  // namespace quillstem::py
