#include "batch_input.hpp"

#include <algorithm>

namespace quillstem::py {

namespace {

// collections.abc.Sequence and the element encode error, made when the module
// loads (load_batch_input_types): importing inside a batch call could let
// another thread in while a small batch must keep the interpreter lock.
PyObject* g_sequence_abc = nullptr;
PyObject* g_element_encode_error = nullptr;

// str() of the element encode error: the batch message before the
// interpreter's own encoding-error text.
PyObject* element_encode_error_str(PyObject* self) {
    auto base_str = reinterpret_cast<reprfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError), Py_tp_str));
    PyObject* text = base_str(self);
    if (text == nullptr) return nullptr;
    PyObject* out = PyUnicode_FromFormat("batch elements must be strings: UnicodeEncodeError: %U", text);
    Py_DECREF(text);
    return out;
}

PyType_Slot kElementEncodeErrorSlots[] = {
    {Py_tp_str, reinterpret_cast<void*>(element_encode_error_str)},
    {Py_tp_doc, const_cast<char*>("A batch element the interpreter cannot encode as UTF-8 (a lone surrogate): a\n"
                                  "UnicodeEncodeError, so a ValueError, with the encoding error's fields, whose\n"
                                  "text says which batch rule it broke.")},
    {0, nullptr},
};
PyType_Spec kElementEncodeErrorSpec = {"quillstem_core._BatchElementEncodeError", 0, 0,
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kElementEncodeErrorSlots};

// Errors that stay themselves instead of becoming a batch message: running out
// of memory, and a string the interpreter cannot encode (raised as the element
// encode error, a UnicodeEncodeError whose text is the batch message).
[[noreturn]] void raise_as_itself() {
    if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError) && g_element_encode_error != nullptr) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        Ref t(type), v(value), b(tb);
        Ref args(value ? PyObject_GetAttrString(value, "args") : nullptr);
        if (!args) throw PythonError{};
        PyObject* e = PyObject_Call(g_element_encode_error, args.get(), nullptr);
        if (e == nullptr) throw PythonError{};
        PyErr_SetObject(g_element_encode_error, e);
        Py_DECREF(e);
    }
    throw PythonError{};
}

bool keeps_itself() {
    return PyErr_ExceptionMatches(PyExc_MemoryError) || PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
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
    if (s == nullptr) {
        if (keeps_itself()) raise_as_itself();
        return fail("batch elements must be strings: " + take_exception_display());
    }
    batch.views.emplace_back(s, static_cast<std::size_t>(n));
    batch.owners.push_back(std::move(item));
    return {};
}

// The display text of a failure to read the batch; memory exhaustion is raised as itself.
std::string pending_display() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) throw PythonError{};
    return take_exception_display();
}

}  // namespace

bool load_batch_input_types(PyObject* module) {
    if (g_sequence_abc == nullptr) {
        Ref mod(PyImport_ImportModule("collections.abc"));
        if (!mod) return false;
        PyObject* cls = PyObject_GetAttrString(mod.get(), "Sequence");
        if (cls == nullptr) return false;
        keep_first(g_sequence_abc, cls);
    }
    if (g_element_encode_error == nullptr) {
        PyObject* type = PyType_FromSpecWithBases(&kElementEncodeErrorSpec, PyExc_UnicodeEncodeError);
        if (type == nullptr) return false;
        keep_first(g_element_encode_error, type);
    }
    // Pickle finds the error class by its module attribute.
    return PyObject_SetAttrString(module, "_BatchElementEncodeError", g_element_encode_error) == 0;
}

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
            if (item == nullptr) return fail(pending_display());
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

    int is_sequence = PyObject_IsInstance(texts, g_sequence_abc);  // set when the module loaded
    if (is_sequence < 0) {
        PyErr_WriteUnraisable(texts);
        is_sequence = 0;
    }
    if (is_sequence) {
        Py_ssize_t len = PySequence_Size(texts);
        if (len < 0) return fail(pending_display());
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
            if (PyErr_Occurred()) return fail(pending_display());
            break;
        }
        if (auto st = take_item(batch, Ref(item)); !st) return std::unexpected(st.error());
    }
    return batch;
}

}  // namespace quillstem::py
